"""The instrument record: attribute store, date fix-ups, time-dependent views and text form."""
import datetime as dt
from types import SimpleNamespace

import pytest
import six

import tavril.environment
import tavril.utils
from tavril.const import INSTRUMENT_TYPE
from tavril.environment import Environment
from tavril.model import instrument
from tavril.model.instrument import Instrument

LISTED = dt.datetime(2010, 3, 15)
DE_LISTED = dt.datetime(2016, 7, 1)


@pytest.fixture(autouse=True)
def no_environment():
    Environment.set_instance(None)
    yield
    Environment.set_instance(None)


def at(trading_dt, calendar_dt=None):
    """Installs an environment whose current bar is at the given times."""
    return Environment(trading_dt=trading_dt,
                       calendar_dt=trading_dt if calendar_dt is None else calendar_dt)


def stock(**changes):
    record = {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
              "listed_date": "2010-03-15", "de_listed_date": "2016-07-01",
              "sector_code": "Financials", "industry_code": "J66"}
    record.update(changes)
    return record


def future(order_book_id="IF1606", maturity_date="2016-06-17"):
    return {"order_book_id": order_book_id, "symbol": "IF1606", "type": "Future",
            "underlying_symbol": "IF", "listed_date": "2015-10-19",
            "de_listed_date": "2016-06-17", "maturity_date": maturity_date, "margin_rate": 0.1}


# -- module and class layout ----------------------------------------------------------------------

def test_module_binds_its_names_in_load_order():
    names = [name for name in vars(instrument) if not name.startswith("__")]
    assert names == ["six", "datetime", "Environment", "instrument_type_str2enum", "Instrument",
                     "SectorCodeItem", "SectorCode", "IndustryCodeItem", "IndustryCode"]
    assert instrument.six is six
    assert instrument.datetime is dt
    assert instrument.Environment is tavril.environment.Environment
    assert instrument.instrument_type_str2enum is tavril.utils.instrument_type_str2enum
    assert not hasattr(instrument, "__all__")


def test_instrument_class_is_a_plain_class_with_its_members_in_order():
    assert type(Instrument) is type and Instrument.__bases__ == (object,)
    assert Instrument.__module__ == "tavril.model.instrument"
    assert Instrument.__qualname__ == "Instrument" and Instrument.__doc__ is None
    assert list(vars(Instrument)) == [
        "__module__", "DEFAULT_LISTED_DATE", "DEFAULT_DE_LISTED_DATE", "_fix_date", "__init__",
        "__repr__", "listing", "days_from_listed", "enum_type", "days_to_expire",
        "__dict__", "__weakref__", "__doc__"]
    members = vars(Instrument)
    assert isinstance(members["_fix_date"], staticmethod)
    for name in ("listing", "enum_type"):
        assert isinstance(members[name], property)
        assert members[name].__doc__ is None and members[name].fset is None
    assert Instrument.DEFAULT_LISTED_DATE == dt.datetime(1990, 1, 1)
    assert Instrument.DEFAULT_DE_LISTED_DATE == dt.datetime(2999, 12, 31)
    assert type(Instrument.DEFAULT_LISTED_DATE) is dt.datetime
    assert Instrument.DEFAULT_LISTED_DATE.tzinfo is None


def test_methods_bind_and_take_the_host_arguments():
    inst = Instrument(stock())
    assert inst.days_from_listed.__self__ is inst
    with pytest.raises(TypeError):
        inst.days_from_listed(1)
    with pytest.raises(TypeError):
        Instrument()
    with pytest.raises(TypeError):
        Instrument({}, {})
    assert Instrument(dic={"symbol": "x"}).symbol == "x"


# -- attribute store ------------------------------------------------------------------------------

def test_the_record_dictionary_is_the_attribute_store_itself():
    record = stock(extra=[1, 2])
    inst = Instrument(record)
    assert inst.__dict__ is record
    assert inst.symbol == "平安银行" and inst.extra is record["extra"]
    inst.note = "seen by every holder"
    assert record["note"] == "seen by every holder"
    record["symbol"] = "renamed"
    assert inst.symbol == "renamed"
    with pytest.raises(AttributeError, match="'Instrument' object has no attribute 'maturity_date'"):
        inst.maturity_date


@pytest.mark.parametrize("value", [[("symbol", "x")], None, "listed_date"])
def test_a_record_that_is_not_a_dictionary_is_refused(value):
    with pytest.raises(TypeError):
        Instrument(value)


def test_instruments_compare_and_hash_by_identity():
    a, b = Instrument({"order_book_id": "A"}), Instrument({"order_book_id": "A"})
    assert a != b and a == a
    assert hash(a) != hash(b) and len({a, b}) == 2


# -- date fix-ups ---------------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("2010-03-15", dt.datetime(2010, 3, 15)),
    ("2010-3-5", dt.datetime(2010, 3, 5)),
    (" 2010 - 03 - 15 ", dt.datetime(2010, 3, 15)),
    ("+2010-+03-15", dt.datetime(2010, 3, 15)),
    ("1990-01-01", dt.datetime(1990, 1, 1)),
    ("2016-02-29", dt.datetime(2016, 2, 29)),
])
def test_fix_date_gives_midnight_of_the_day(text, expected):
    value = Instrument._fix_date(text, None)
    assert value == expected and type(value) is dt.datetime and value.tzinfo is None


@pytest.mark.parametrize("text, message", [
    ("2010-03", r"not enough values to unpack \(expected 3, got 2\)"),
    ("20100315", r"not enough values to unpack \(expected 3, got 1\)"),
    ("2010-03-15-01", r"too many values to unpack \(expected 3\)"),
    ("2010/03/15", "not enough values to unpack"),
    ("", "not enough values to unpack"),
    ("2010-0x-15", "invalid literal for int"),
    ("2010-03-", "invalid literal for int"),
    ("2010-13-01", "month must be in 1..12"),
    ("2015-02-29", "day is out of range for month"),
    ("0000-01-01", "year 0 is out of range"),
    ("0000-00-01", "year 0 is out of range"),
    ("2010-00-00", "month must be in 1..12"),
])
def test_fix_date_refuses_texts_that_name_no_day(text, message):
    with pytest.raises(ValueError, match=message):
        Instrument._fix_date(text, None)


@pytest.mark.parametrize("value, error", [
    (None, AttributeError), (20100315, AttributeError), (dt.datetime(2010, 3, 15), AttributeError),
    (b"2010-03-15", TypeError)])
def test_fix_date_of_a_value_that_is_not_text(value, error):
    with pytest.raises(error):
        Instrument._fix_date(value, None)


def test_fix_date_gives_the_default_object_itself_for_the_missing_date():
    marker = object()
    assert Instrument._fix_date("0000-00-00", marker) is marker
    assert Instrument(stock())._fix_date(ds="0000-00-00", dflt=marker) is marker
    with pytest.raises(TypeError):
        Instrument._fix_date("0000-00-00")


@pytest.mark.parametrize("key, default", [
    ("listed_date", Instrument.DEFAULT_LISTED_DATE),
    ("de_listed_date", Instrument.DEFAULT_DE_LISTED_DATE),
    ("maturity_date", Instrument.DEFAULT_DE_LISTED_DATE),
])
def test_the_missing_date_becomes_the_shared_default(key, default):
    a, b = Instrument({key: "0000-00-00"}), Instrument({key: "0000-00-00"})
    assert getattr(a, key) is default and getattr(b, key) is default


def test_dates_are_converted_in_place_and_absent_keys_stay_absent():
    record = {"order_book_id": "A", "listed_date": "2001-02-03", "symbol": "a",
              "de_listed_date": "0000-00-00"}
    Instrument(record)
    assert list(record) == ["order_book_id", "listed_date", "symbol", "de_listed_date"]
    assert record["listed_date"] == dt.datetime(2001, 2, 3)
    assert record["de_listed_date"] is Instrument.DEFAULT_DE_LISTED_DATE
    assert "maturity_date" not in record


def test_a_failing_date_keeps_the_conversions_already_made():
    record = {"maturity_date": "bad", "de_listed_date": "2001-02-03", "listed_date": "2000-01-01"}
    with pytest.raises(ValueError):
        Instrument(record)
    assert record == {"maturity_date": "bad", "de_listed_date": dt.datetime(2001, 2, 3),
                      "listed_date": dt.datetime(2000, 1, 1)}


def test_a_second_instrument_over_the_same_record_fails_at_its_first_date():
    record = stock()
    Instrument(record)
    with pytest.raises(AttributeError, match="split"):
        Instrument(record)


def test_stored_1990_01_01_and_the_missing_date_are_the_same_listing_date():
    assert Instrument(stock(listed_date="1990-01-01")).listed_date == \
        Instrument(stock(listed_date="0000-00-00")).listed_date


# -- text form ------------------------------------------------------------------------------------

def test_text_form_lists_the_record_in_its_order():
    inst = Instrument({"order_book_id": "000001.XSHE", "listed_date": "1991-04-03",
                       "round_lot": 100.0, "de_listed_date": "0000-00-00"})
    inst.note = None
    assert repr(inst) == str(inst) == (
        "Instrument(order_book_id='000001.XSHE', listed_date=datetime.datetime(1991, 4, 3, 0, 0), "
        "round_lot=100.0, de_listed_date=datetime.datetime(2999, 12, 31, 0, 0), note=None)")


def test_text_form_of_an_empty_record_and_of_a_subclass():
    class Fund(Instrument):
        pass

    assert repr(Instrument({})) == "Instrument()"
    assert repr(Fund({"symbol": "x"})) == "Fund(symbol='x')"


def test_text_form_reports_a_record_changed_while_it_is_written():
    class Grows:
        def __repr__(self):
            record["later"] = 1
            return "grows"

    record = {"a": Grows(), "b": 2}
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        repr(Instrument(record))


# -- listing --------------------------------------------------------------------------------------

@pytest.mark.parametrize("now, expected", [
    (dt.datetime(2010, 3, 14, 23, 59, 59), False),
    (dt.datetime(2010, 3, 15), True),
    (dt.datetime(2010, 3, 15, 9, 31), True),
    (dt.datetime(2016, 7, 1), True),
    (dt.datetime(2016, 7, 1, 0, 0, 1), False),
    (dt.datetime(2016, 7, 2), False),
])
def test_listing_compares_whole_datetimes_with_both_ends_inclusive(now, expected):
    at(dt.datetime(2000, 1, 1), calendar_dt=now)
    assert Instrument(stock()).listing is expected


def test_listing_reads_the_calendar_time_of_the_current_environment():
    inst = Instrument(stock(de_listed_date="0000-00-00"))
    at(dt.datetime(2030, 1, 1), calendar_dt=dt.datetime(2000, 1, 1))
    assert inst.listing is False
    at(dt.datetime(2000, 1, 1), calendar_dt=dt.datetime(2999, 12, 31))
    assert inst.listing is True


def test_listing_before_the_listing_day_never_reads_the_de_listing_date():
    at(dt.datetime(2000, 1, 1))
    inst = Instrument({"listed_date": "2010-03-15"})
    assert inst.listing is False
    at(dt.datetime(2011, 1, 1))
    with pytest.raises(AttributeError, match="de_listed_date"):
        inst.listing


def test_listing_without_a_listing_date_or_an_environment():
    at(dt.datetime(2011, 1, 1))
    with pytest.raises(AttributeError, match="listed_date"):
        Instrument({"symbol": "x"}).listing
    Environment.set_instance(None)
    with pytest.raises(RuntimeError):
        Instrument(stock()).listing


def test_views_look_the_environment_up_through_the_module_name(monkeypatch):
    class Fake:
        calls = 0

        @classmethod
        def get_instance(cls):
            cls.calls += 1
            return type("Env", (), {"calendar_dt": dt.datetime(2011, 1, 1),
                                    "trading_dt": dt.datetime(2010, 3, 20)})()

    monkeypatch.setattr(instrument, "Environment", Fake)
    inst = Instrument(stock())
    assert inst.listing is True and inst.days_from_listed() == 5
    assert Fake.calls == 2


@pytest.mark.parametrize("kind", ["classmethod", "staticmethod", "namespace", "metaclass"])
def test_views_accept_any_object_that_offers_get_instance(monkeypatch, kind):
    env = type("Env", (), {"calendar_dt": dt.datetime(2011, 1, 1),
                           "trading_dt": dt.datetime(2010, 3, 16)})()
    if kind == "classmethod":
        source = type("Source", (), {"get_instance": classmethod(lambda cls: env)})
    elif kind == "staticmethod":
        source = type("Source", (), {"get_instance": staticmethod(lambda: env)})
    elif kind == "namespace":
        source = SimpleNamespace(get_instance=lambda: env)
    else:
        meta = type("Meta", (type,), {"get_instance": lambda cls: env})
        source = meta("Source", (), {})
    monkeypatch.setattr(instrument, "Environment", source)
    inst = Instrument(stock())
    assert inst.listing is True and inst.days_from_listed() == 1


def test_a_class_method_replaced_between_reads_is_the_one_called(monkeypatch):
    class Source:
        @classmethod
        def get_instance(cls):
            return type("Env", (), {"calendar_dt": dt.datetime(2000, 1, 1)})()

    monkeypatch.setattr(instrument, "Environment", Source)
    inst = Instrument(stock())
    assert inst.listing is False
    Source.get_instance = classmethod(lambda cls: type("Env", (), {"calendar_dt": dt.datetime(2011, 1, 1)})())
    assert inst.listing is True
    del Source.get_instance
    with pytest.raises(AttributeError, match="get_instance"):
        inst.listing


def test_views_without_the_environment_name_fail_as_host_code_does(monkeypatch):
    inst = Instrument(stock())
    monkeypatch.delattr(instrument, "Environment")
    with pytest.raises(NameError, match="name 'Environment' is not defined"):
        inst.listing
    monkeypatch.setattr(instrument, "Environment", None, raising=False)
    with pytest.raises(AttributeError, match="get_instance"):
        inst.days_from_listed()


def test_property_getters_take_their_argument_as_host_functions_do():
    at(dt.datetime(2011, 1, 1))
    inst = Instrument(stock())
    fget = vars(Instrument)["listing"].fget
    assert fget(inst) is True and fget(self=inst) is True
    with pytest.raises(TypeError, match=r"listing\(\) missing 1 required positional argument: 'self'"):
        fget()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        fget(inst, inst)
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        fget(inst, other=1)


# -- days_from_listed -----------------------------------------------------------------------------

@pytest.mark.parametrize("trading_dt, expected", [
    (dt.datetime(2010, 3, 14, 15), -1),
    (dt.datetime(2010, 3, 15), 0),
    (dt.datetime(2010, 3, 15, 23, 59), 0),
    (dt.datetime(2010, 3, 16, 9, 31), 1),
    (dt.datetime(2016, 7, 1, 15), 2300),
    (dt.datetime(2016, 7, 2), -1),
])
def test_days_from_listed_counts_whole_days_of_the_trading_date(trading_dt, expected):
    at(trading_dt)
    result = Instrument(stock()).days_from_listed()
    assert result == expected and type(result) is int


@pytest.mark.parametrize("listed_date", ["0000-00-00", "1990-01-01"])
def test_days_from_listed_of_the_default_listing_date_needs_no_environment(listed_date):
    assert Instrument(stock(listed_date=listed_date)).days_from_listed() == -1


def test_days_from_listed_on_the_de_listing_day_still_counts():
    at(dt.datetime(2016, 7, 1, 14, 0), calendar_dt=dt.datetime(2016, 7, 1, 14, 0))
    inst = Instrument(stock())
    assert inst.listing is False
    assert inst.days_from_listed() == (dt.date(2016, 7, 1) - dt.date(2010, 3, 15)).days


# -- enum_type ------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, member", [
    ("CS", INSTRUMENT_TYPE.CS), ("Future", INSTRUMENT_TYPE.FUTURE),
    ("INDX", INSTRUMENT_TYPE.INDX), ("PublicFund", INSTRUMENT_TYPE.PUBLIC_FUND)])
def test_enum_type_maps_the_type_text(text, member):
    assert Instrument({"type": text}).enum_type is member


def test_enum_type_calls_the_module_converter_at_every_read(monkeypatch):
    seen = []
    monkeypatch.setattr(instrument, "instrument_type_str2enum",
                        lambda *args: seen.append(args) or len(seen))
    inst = Instrument({"type": "ETF"})
    assert (inst.enum_type, inst.enum_type) == (1, 2)
    assert seen == [("ETF",), ("ETF",)]
    with pytest.raises(AttributeError, match="type"):
        Instrument({}).enum_type


# -- days_to_expire -------------------------------------------------------------------------------

@pytest.mark.parametrize("trading_dt, expected", [
    (dt.datetime(2016, 6, 1, 9, 31), 16),
    (dt.datetime(2016, 6, 17, 15, 0), 0),
    (dt.datetime(2016, 6, 18), -1),
])
def test_days_to_expire_counts_whole_days_to_maturity(trading_dt, expected):
    at(trading_dt)
    result = Instrument(future()).days_to_expire()
    assert result == expected and type(result) is int


def test_days_to_expire_of_an_unknown_maturity_runs_to_the_default_day():
    at(dt.datetime(2999, 12, 1))
    assert Instrument(future(maturity_date="0000-00-00")).days_to_expire() == 30


@pytest.mark.parametrize("record", [
    future("IF88"), future("IF99"), future("IF1699"), stock(), {"type": "INDX"},
    {"type": "future", "order_book_id": "IF1606", "maturity_date": "2016-06-17"}])
def test_days_to_expire_is_minus_one_for_pseudo_contracts_and_other_kinds(record):
    # no environment is installed: these answers never reach it
    assert Instrument(record).days_to_expire() == -1


def test_days_to_expire_reads_maturity_only_for_real_contracts():
    at(dt.datetime(2016, 6, 1))
    with pytest.raises(AttributeError, match="maturity_date"):
        Instrument({"type": "Future", "order_book_id": "IF1606"}).days_to_expire()
    with pytest.raises(AttributeError, match="type"):
        Instrument({"order_book_id": "IF1606"}).days_to_expire()


# -- sector and industry rows ---------------------------------------------------------------------

SectorCodeItem, SectorCode = instrument.SectorCodeItem, instrument.SectorCode
IndustryCodeItem, IndustryCode = instrument.IndustryCodeItem, instrument.IndustryCode

SECTORS = [
    ("Energy", "能源", "energy"),
    ("Materials", "原材料", "materials"),
    ("ConsumerDiscretionary", "非必需消费品", "consumer discretionary"),
    ("ConsumerStaples", "必需消费品", "consumer staples"),
    ("HealthCare", "医疗保健", "health care"),
    ("Financials", "金融", "financials"),
    ("InformationTechnology", "信息技术", "information technology"),
    ("TelecommunicationServices", "电信服务", "telecommunication services"),
    ("Utilities", "公共服务", "utilities"),
    ("Industrials", "工业", "industrials"),
]

SECTIONS = [("A", 1, 5), ("B", 6, 12), ("C", 13, 43), ("D", 44, 46), ("E", 47, 50), ("F", 51, 52),
            ("G", 53, 60), ("H", 61, 62), ("I", 63, 65), ("J", 66, 69), ("K", 70, 70),
            ("L", 71, 72), ("M", 73, 75), ("N", 76, 78), ("O", 79, 81), ("P", 82, 82),
            ("Q", 83, 84), ("R", 85, 89), ("S", 90, 90)]
CODES = ["{}{:02d}".format(letter, n) for letter, first, last in SECTIONS
         for n in range(first, last + 1)]

GIVEN_NAMES = {
    "A01": "农业",
    "A05": "农、林、牧、渔服务业",
    "B11": "开采辅助活动",
    "C20": "木材加工及木、竹、藤、棕、草制品业",
    "C22": "造纸及纸制品业",
    "C25": "石油加工、炼焦及核燃料加工业",
    "C26": "化学原料及化学制品制造业",
    "C31": "黑色金属冶炼及压延加工业",
    "C32": "有色金属冶炼和压延加工业",
    "C37": "铁路、船舶、航空航天和其它运输设备制造业",
    "C38": "电气机械及器材制造业",
    "C39": "计算机、通信和其他电子设备制造业",
    "I63": "电信、广播电视和卫星传输服务",
    "K70": "房地产业",
    "P82": "教育",
    "S90": "综合",
}

HOST_CLASS_NAMES = ["__module__", "__dict__", "__weakref__", "__doc__"]


def rows(table):
    return [name for name in vars(table) if name not in HOST_CLASS_NAMES]


@pytest.mark.parametrize("cls, members", [
    (SectorCodeItem, ["__module__", "__init__", "cn", "en", "name", "__repr__",
                      "__dict__", "__weakref__", "__doc__"]),
    (IndustryCodeItem, ["__module__", "__init__", "code", "name", "__repr__",
                        "__dict__", "__weakref__", "__doc__"]),
])
def test_row_classes_are_plain_classes_with_read_only_properties(cls, members):
    assert type(cls) is type and cls.__bases__ == (object,) and cls.__doc__ is None
    assert cls.__module__ == "tavril.model.instrument"
    assert list(vars(cls)) == members
    for name in members[2:-4]:
        prop = vars(cls)[name]
        assert isinstance(prop, property) and prop.fset is None and prop.__doc__ is None


def test_sector_row_keeps_its_values_in_private_fields():
    row = SectorCodeItem("能源", "energy", "Energy")
    assert (row.cn, row.en, row.name) == ("能源", "energy", "Energy")
    assert vars(row) == {"_SectorCodeItem__cn": "能源", "_SectorCodeItem__en": "energy",
                         "_SectorCodeItem__name": "Energy"}
    assert repr(row) == str(row) == "Energy: energy, 能源"
    odd = SectorCodeItem(name=None, en=2, cn=[3])
    assert odd.cn == [3] and repr(odd) == "None: 2, [3]"


def test_industry_row_keeps_its_values_in_private_fields():
    row = IndustryCodeItem("A01", "农业")
    assert (row.code, row.name) == ("A01", "农业")
    assert vars(row) == {"_IndustryCodeItem__code": "A01", "_IndustryCodeItem__name": "农业"}
    assert repr(row) == str(row) == "A01:农业"
    assert repr(IndustryCodeItem(name="综合", code="S90")) == "S90:综合"


@pytest.mark.parametrize("make", [
    lambda: SectorCodeItem("a", "b"), lambda: SectorCodeItem("a", "b", "c", "d"),
    lambda: SectorCodeItem("a", "b", nme="c"), lambda: IndustryCodeItem("A01"),
    lambda: IndustryCodeItem("A01", "x", "y"), lambda: IndustryCodeItem(code="A01", name="x", n=1)])
def test_row_constructors_take_exactly_their_arguments(make):
    with pytest.raises(TypeError):
        make()


def test_rows_are_read_only_and_equal_only_themselves():
    a, b = IndustryCodeItem("A01", "农业"), IndustryCodeItem("A01", "农业")
    assert a != b and hash(a) != hash(b)
    for row, name in ((a, "name"), (a, "code"), (SectorCode.Energy, "name")):
        with pytest.raises(AttributeError):
            setattr(row, name, "x")
    assert SectorCode.Energy.name == "Energy"


def test_sector_table_holds_the_ten_sectors_in_order():
    assert type(SectorCode) is type and SectorCode.__bases__ == (object,)
    assert SectorCode.__doc__ is None
    assert list(vars(SectorCode)) == ["__module__"] + [s[0] for s in SECTORS] + HOST_CLASS_NAMES[1:]
    for name, cn, en in SECTORS:
        row = getattr(SectorCode, name)
        assert type(row) is SectorCodeItem
        assert (row.name, row.cn, row.en) == (name, cn, en)
        assert row is getattr(SectorCode, name)
    assert repr(SectorCode.ConsumerStaples) == "ConsumerStaples: consumer staples, 必需消费品"


def test_industry_table_holds_the_ninety_divisions_in_code_order():
    assert type(IndustryCode) is type and IndustryCode.__bases__ == (object,)
    assert IndustryCode.__doc__ is None
    assert len(CODES) == 90
    assert rows(IndustryCode) == CODES
    assert list(vars(IndustryCode))[0] == "__module__"
    for code in CODES:
        row = getattr(IndustryCode, code)
        assert type(row) is IndustryCodeItem and row.code == code
        assert isinstance(row.name, str) and row.name.strip() == row.name != ""
        assert repr(row) == "{}:{}".format(code, row.name)
    names = [getattr(IndustryCode, code).name for code in CODES]
    assert len(set(names)) == 90


@pytest.mark.parametrize("code, name", sorted(GIVEN_NAMES.items()))
def test_industry_names_are_exact(code, name):
    assert getattr(IndustryCode, code).name == name


def test_sections_with_one_division():
    for code in ("K70", "P82", "S90"):
        assert [c for c in CODES if c[0] == code[0]] == [code]
        assert getattr(IndustryCode, code).code == code


@pytest.mark.parametrize("table, name", [
    (SectorCode, "RealEstate"), (SectorCode, "energy"), (IndustryCode, "S91"),
    (IndustryCode, "A1"), (IndustryCode, "T91"), (IndustryCode, "农业")])
def test_a_name_outside_the_table_is_no_row(table, name):
    with pytest.raises(AttributeError):
        getattr(table, name)


def test_instruments_and_rows_copy_and_pickle_as_host_objects():
    import copy
    import pickle

    inst = Instrument(stock())
    again = pickle.loads(pickle.dumps(inst))
    assert type(again) is Instrument and again.__dict__ == inst.__dict__
    assert copy.copy(inst).__dict__ == inst.__dict__
    row = pickle.loads(pickle.dumps(IndustryCode.C39))
    assert repr(row) == repr(IndustryCode.C39) and row is not IndustryCode.C39
    assert pickle.loads(pickle.dumps(SectorCode)) is SectorCode
