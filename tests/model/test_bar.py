"""The bar object, the bar map and the bar history statistics."""
import datetime
import inspect
import math
import os
import sys

import numpy as np
import pytest
import six

import tavril.model.bar as bar_module
from tavril.const import BAR_STATUS, EXC_TYPE, EXECUTION_PHASE, RUN_TYPE
from tavril.environment import Environment, make_config
from tavril.model.bar import NAMES, NANDict, BarMap, BarObject
from tavril.phase_guard import ExecutionContext
from tavril.utils.clock_codec import convert_int_to_datetime
from tavril.utils.exception import EXC_EXT_NAME, patch_user_exc
from tavril.utils.i18n import gettext
from tavril.utils.logger import system_log

DAY = datetime.datetime(2016, 1, 4)
TRADING_DT = datetime.datetime(2016, 1, 5, 9, 31)
CALENDAR_DT = datetime.datetime(2016, 1, 4, 21, 1)

STOCK_BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                      ("low", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"),
                      ("volume", "<f8"), ("total_turnover", "<f8")])
FUTURE_BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                       ("low", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"),
                       ("settlement", "<f8"), ("prev_settlement", "<f8"), ("open_interest", "<f8"),
                       ("volume", "<f8"), ("total_turnover", "<f8")])


class Instrument(object):
    """The four attributes a bar reads of its instrument; a missing one raises AttributeError."""

    def __init__(self, order_book_id, symbol, type="CS", **more):
        self.order_book_id = order_book_id
        self.symbol = symbol
        self.type = type
        self.__dict__.update(more)


STOCK = Instrument("000001.XSHE", "平安银行")
FUTURE = Instrument("IF1601", "IF1601", type="Future", underlying_symbol="IF")


class Proxy(object):
    """A data proxy that records every call and answers from its tables."""

    def __init__(self, instruments=(), bars=None):
        self.calls = []
        self.instrument_table = {}
        for inst in instruments:
            self.instrument_table[inst.order_book_id] = inst
            self.instrument_table[inst.symbol] = inst
        self.bars = dict(bars or {})
        self.prev_close = 9.5
        self.prev_settlement = 3001.0
        self.suspended = False
        self.history = None
        self.previous_trading_date = datetime.date(2015, 12, 31)

    def instruments(self, id_or_symbols):
        self.calls.append(("instruments", id_or_symbols))
        return self.instrument_table.get(id_or_symbols)

    def get_bar(self, order_book_id, dt, frequency):
        self.calls.append(("get_bar", order_book_id, dt, frequency))
        answer = self.bars.get(order_book_id)
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer()
        return answer

    def get_prev_close(self, order_book_id, trading_dt):
        self.calls.append(("get_prev_close", order_book_id, trading_dt))
        return self.prev_close

    def get_prev_settlement(self, order_book_id, trading_dt):
        self.calls.append(("get_prev_settlement", order_book_id, trading_dt))
        return self.prev_settlement

    def is_suspended(self, order_book_id, day):
        self.calls.append(("is_suspended", order_book_id, day))
        return self.suspended

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        self.calls.append(("fast_history", order_book_id, bar_count, frequency, fields, dt))
        return self.history

    def get_previous_trading_date(self, *args):
        self.calls.append(("get_previous_trading_date",) + args)
        return self.previous_trading_date

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


@pytest.fixture
def proxy():
    return Proxy([STOCK, FUTURE])


@pytest.fixture
def env(proxy):
    """A daily back test at the fixed times, over the recording proxy."""
    environment = Environment(config=make_config(frequency="1d"), data_proxy=proxy,
                              trading_dt=TRADING_DT, calendar_dt=CALENDAR_DT)
    yield environment
    Environment.set_instance(None)


@pytest.fixture
def paper(env):
    env.config.base.run_type = RUN_TYPE.PAPER_TRADING
    return env


@pytest.fixture(autouse=True)
def no_environment_or_phase():
    Environment.set_instance(None)
    ExecutionContext.stack.stack.clear()
    yield
    ExecutionContext.stack.stack.clear()
    Environment.set_instance(None)


def stock_record(**fields):
    record = {"datetime": 20160104000000, "open": 10.0, "close": 10.5, "high": 11.0, "low": 9.8,
              "limit_up": 11.0, "limit_down": 9.0, "volume": 1200.0, "total_turnover": 12600.0}
    record.update(fields)
    return record


def rows(dtype=STOCK_BAR, count=3, **fields):
    """A structured array of `count` bars (values as in stock_record) and its rows."""
    array = np.zeros(count, dtype=dtype)
    for name, value in stock_record(**fields).items():
        if name in dtype.names:
            array[name] = value
    return array, [array[i] for i in range(count)]


def row(dtype=STOCK_BAR, **fields):
    return rows(dtype, **fields)[1][1]


def marked_as_user(exc):
    return getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET) is EXC_TYPE.USER_EXC


# ---- module and class shape -------------------------------------------------------------------

def test_module_names_in_definition_order():
    names = [k for k in vars(bar_module) if not k.startswith("__")]
    assert names == ["six", "np", "ExecutionContext", "Environment", "RUN_TYPE",
                     "convert_int_to_datetime", "_", "system_log", "patch_user_exc",
                     "EXECUTION_PHASE", "BAR_STATUS", "NAMES", "NANDict", "BarObject", "BarMap"]
    assert bar_module.six is six and bar_module.np is np
    assert bar_module.ExecutionContext is ExecutionContext and bar_module.Environment is Environment
    assert bar_module.convert_int_to_datetime is convert_int_to_datetime
    assert bar_module._ is gettext and bar_module.system_log is system_log
    assert bar_module.patch_user_exc is patch_user_exc
    assert bar_module.RUN_TYPE is RUN_TYPE and bar_module.EXECUTION_PHASE is EXECUTION_PHASE
    assert bar_module.BAR_STATUS is BAR_STATUS


def test_field_names_and_the_shared_no_data_record():
    assert NAMES == ["open", "close", "low", "high", "settlement", "limit_up", "limit_down",
                     "volume", "total_turnover", "discount_rate", "acc_net_value", "unit_net_value",
                     "open_interest", "basis_spread", "prev_settlement", "datetime"]
    assert type(NAMES) is list and type(NANDict) is dict
    assert list(NANDict) == NAMES
    assert all(value is np.nan for value in NANDict.values())


BAR_MEMBERS = ["__init__", "open", "close", "low", "high", "limit_up", "limit_down", "prev_close",
               "_bar_status", "last", "volume", "total_turnover", "discount_rate", "acc_net_value",
               "unit_net_value", "INDEX_MAP", "basis_spread", "settlement", "prev_settlement",
               "open_interest", "datetime", "instrument", "order_book_id", "symbol", "is_trading",
               "isnan", "suspended", "mavg", "vwap", "__repr__", "__getitem__"]

DOCS = {
    "open": "[float] 当日开盘价",
    "low": "[float] 截止到当前的最低价",
    "high": "[float] 截止到当前的最高价",
    "_bar_status": "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！",
    "last": "[float] 当前最新价",
    "volume": "[float] 截止到当前的成交量",
    "total_turnover": "[float] 截止到当前的成交额",
    "prev_settlement": "[float] 昨日结算价（期货专用）",
    "open_interest": "[float] 截止到当前的持仓量（期货专用）",
    "order_book_id": "[str] 交易标的代码",
    "symbol": "[str] 合约简称",
}


def test_bar_object_members_properties_and_their_texts():
    own = [k for k in vars(BarObject) if k not in ("__module__", "__qualname__", "__doc__",
                                                   "__dict__", "__weakref__")]
    assert own == BAR_MEMBERS
    assert BarObject.__bases__ == (object,) and type(BarObject) is type
    assert BarObject.__doc__ is None and BarObject.__module__ == "tavril.model.bar"
    for name in BAR_MEMBERS[1:BAR_MEMBERS.index("mavg")]:
        member = vars(BarObject)[name]
        if name == "INDEX_MAP":
            continue
        assert isinstance(member, property), name
        assert member.fset is None and member.fdel is None
        expected = DOCS.get(name)
        assert member.__doc__ == (None if expected is None else "\n        " + expected + "\n        ")
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert list(BarObject.INDEX_MAP) == ["IF", "IH", "IC"]


def test_signatures():
    assert str(inspect.signature(BarObject.__init__)) == "(self, instrument, data, dt=None)"
    assert str(inspect.signature(BarObject.mavg)) == "(self, intervals, frequency='1d')"
    assert str(inspect.signature(BarObject.vwap)) == "(self, intervals, frequency='1d')"
    assert str(inspect.signature(BarMap.__init__)) == "(self, data_proxy, frequency)"
    assert str(inspect.signature(BarMap.update_dt)) == "(self, dt)"


def test_bar_map_members():
    own = [k for k in vars(BarMap) if k not in ("__module__", "__qualname__", "__doc__",
                                                "__dict__", "__weakref__")]
    assert own == ["__init__", "update_dt", "items", "keys", "values", "__contains__", "__len__",
                   "__getitem__", "dt", "__repr__"]
    assert BarMap.__doc__ is None and BarMap.__bases__ == (object,)
    assert isinstance(vars(BarMap)["dt"], property) and vars(BarMap)["dt"].__doc__ is None
    assert not hasattr(BarMap, "__iter__") and not hasattr(BarMap, "get")


# ---- construction -----------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [
    ((STOCK, "R"), {}),
    ((STOCK, "R", DAY), {}),
    ((STOCK,), {"data": "R", "dt": DAY}),
    ((), {"instrument": STOCK, "data": "R"}),
])
def test_constructor_fills_exactly_the_six_fields_in_order(args, kwargs):
    bar = BarObject(*args, **kwargs)
    assert list(vars(bar)) == ["_dt", "_data", "_prev_close", "_prev_settlement",
                               "_basis_spread", "_instrument"]
    expected_dt = DAY if len(args) == 3 or "dt" in kwargs else None
    assert vars(bar) == {"_dt": expected_dt, "_data": "R", "_prev_close": None,
                         "_prev_settlement": None, "_basis_spread": None, "_instrument": STOCK}


def test_no_record_means_the_shared_no_data_record_itself():
    assert BarObject(STOCK, None)._data is NANDict
    assert BarObject(STOCK, None, DAY)["_data"] is NANDict


@pytest.mark.parametrize("args, kwargs, message", [
    ((STOCK,), {}, "missing 1 required positional argument: 'data'"),
    ((), {}, "missing 2 required positional arguments: 'instrument' and 'data'"),
    ((STOCK, {}, None, 1), {}, "takes from 3 to 4 positional arguments but 5 were given"),
    ((STOCK, {}), {"when": 1}, "got an unexpected keyword argument 'when'"),
])
def test_constructor_argument_errors_are_the_hosts(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        BarObject(*args, **kwargs)
    assert message in str(info.value)


def test_subclasses_and_a_replaced_init_are_honoured(monkeypatch):
    class Mine(BarObject):
        def __init__(self, instrument, data, dt=None, extra=0):
            super().__init__(instrument, data, dt)
            self.extra = extra

    mine = Mine(STOCK, {"close": 1.0}, extra=5)
    assert mine.close == 1.0 and mine.extra == 5 and mine["_instrument"] is STOCK

    seen = []
    original = BarObject.__init__

    def replaced(self, *args):
        seen.append(args)
        original(self, *args)

    monkeypatch.setattr(BarObject, "__init__", replaced)
    bar = BarObject(STOCK, {"close": 2.0})
    assert seen == [(STOCK, {"close": 2.0})] and bar.close == 2.0
    monkeypatch.undo()
    assert BarObject(STOCK, {"close": 3.0}).close == 3.0 and len(seen) == 1


def test_a_replaced_setattr_or_a_descriptor_of_a_field_name_takes_the_stores(monkeypatch):
    stores = []

    def recording(self, name, value):
        stores.append(name)
        object.__setattr__(self, name, value)

    plain = BarObject(STOCK, {"close": 1.0})
    monkeypatch.setattr(BarObject, "__setattr__", recording, raising=False)
    bar = BarObject(STOCK, {"close": 2.0}, DAY)
    assert stores == ["_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread",
                      "_instrument"]
    assert bar["_dt"] is DAY and bar.close == 2.0
    monkeypatch.undo()

    seen = []
    monkeypatch.setattr(BarObject, "_prev_close", property(
        lambda self: "from the class", lambda self, value: seen.append(value)), raising=False)
    bar = BarObject(STOCK, {"close": 3.0})
    assert seen == [None] and list(vars(bar)) == ["_dt", "_data", "_prev_settlement",
                                                    "_basis_spread", "_instrument"]
    monkeypatch.undo()
    again = BarObject(STOCK, {"close": 4.0})
    assert list(vars(again)) == list(vars(plain)) and again["_prev_close"] is None


def test_a_changed_default_time_is_read_at_the_call(monkeypatch):
    monkeypatch.setattr(BarObject.__init__, "__defaults__", (DAY,))
    assert BarObject(STOCK, {})._dt is DAY


def test_a_default_time_replaced_while_a_bar_is_made_is_never_stored_freed():
    # A key of the module's dict whose hash collides with "NANDict" runs its __eq__ while a bar
    # without a record is made, and replaces the defaults of __init__ there: the time default
    # read before must stay alive.
    from support.child import run_child
    out = run_child("""
        import tavril.model.bar as m
        BarObject = m.BarObject

        class Day:
            pass

        class Collide:
            armed = False
            def __hash__(self):
                return hash("NANDict")
            def __eq__(self, other):
                if Collide.armed:
                    Collide.armed = False
                    BarObject.__init__.__defaults__ = (None,)
                return False

        nan = m.__dict__.pop("NANDict")
        m.__dict__[Collide()] = 0          # ahead of NANDict on the look-up's path
        m.NANDict = nan
        kinds = set()
        for _ in range(50):
            BarObject.__init__.__defaults__ = (Day(),)
            Collide.armed = True
            kinds.add(type(BarObject("instrument", None)._dt).__name__)
        print(*sorted(kinds))
    """)
    assert out.split() == ["Day"]


# ---- plain fields -----------------------------------------------------------------------------

PLAIN = ["open", "close", "low", "high", "volume", "total_turnover", "discount_rate",
         "acc_net_value", "unit_net_value", "settlement", "open_interest"]


@pytest.mark.parametrize("name", PLAIN)
def test_plain_fields_give_the_dict_value_itself(name):
    value = object()
    assert getattr(BarObject(STOCK, {name: value}), name) is value


@pytest.mark.parametrize("name", PLAIN)
def test_plain_fields_of_an_array_row_are_numpy_scalars_as_the_row_gives_them(name):
    dtype = np.dtype([("datetime", "<u8")] + [(n, "<f8") for n in PLAIN])
    array = np.zeros(2, dtype=dtype)
    array[name] = [1.25, 2.5]
    record = array[1]
    value = getattr(BarObject(STOCK, record), name)
    assert type(value) is np.float64 and value == 2.5
    assert type(value) is type(record[name])


def test_row_fields_are_made_only_as_numpys_own_scalars():
    # A class put in numpy's place before the first read of a row, shaped as numpy's int64 is
    # (one reference where the value sits, pointing at the object itself, as an object array of
    # it holds it), must not be taken for numpy's scalar: the row's bytes would land in that
    # reference.
    from support.child import run_child
    out = run_child("""
        import numpy
        real = numpy.int64

        class Lookalike:
            __slots__ = ("me",)
            def __new__(cls, value):
                self = object.__new__(cls)
                self.me = self
                return self

        numpy.int64 = Lookalike
        from tavril.model.bar import BarObject
        row = numpy.array([(0x4141414141,)], dtype=[("open", "<i8")])[0]
        value = BarObject("instrument", row).open
        numpy.int64 = real
        print(type(value).__name__, value == 0x4141414141)
    """)
    assert out.split() == ["int64", "True"]


@pytest.mark.parametrize("name", PLAIN)
def test_a_missing_plain_field_raises_the_lookups_error(name):
    with pytest.raises(KeyError) as info:
        getattr(BarObject(STOCK, {}), name)
    assert info.value.args == (name,)
    record = np.zeros(1, dtype=[("other", "<f8")])[0]
    with pytest.raises((KeyError, ValueError)) as from_bar:
        getattr(BarObject(STOCK, record), name)
    with pytest.raises(type(from_bar.value)) as from_row:
        record[name]
    assert str(from_bar.value) == str(from_row.value)


def test_last_is_close():
    assert BarObject(STOCK, {"close": 7.5}).last == 7.5
    with pytest.raises(KeyError):
        BarObject(STOCK, {}).last


def test_the_record_is_referenced_not_copied():
    record = stock_record()
    bar = BarObject(STOCK, record)
    record["close"] = 12.0
    assert bar.close == 12.0
    array, bars_rows = rows()
    row_bar = BarObject(STOCK, bars_rows[1])
    array["close"][1] = 13.0
    assert row_bar.close == 13.0


@pytest.mark.parametrize("field_type", ["<f4", ">f8", "<i4", "<i8", "<u8", "O"])
def test_fields_of_other_types_come_back_as_the_row_gives_them(field_type):
    array = np.zeros(2, dtype=[("datetime", "<u8"), ("close", field_type), ("open", "<f8")])
    array["close"] = [3, 7]
    array["open"] = [1.5, 2.5]
    record = array[1]
    bar = BarObject(STOCK, record)
    assert type(bar.close) is type(record["close"]) and bar.close == 7
    assert bar.open == 2.5


def test_rows_of_several_layouts_and_renamed_fields_read_the_right_bytes():
    first = np.zeros(1, dtype=[("close", "<f8"), ("open", "<f8")])
    second = np.zeros(1, dtype=[("pad", "<u8"), ("open", "<f8"), ("close", "<f8")])
    first["close"], first["open"] = 1.0, 2.0
    second["close"], second["open"] = 3.0, 4.0
    for _ in range(3):
        assert BarObject(STOCK, first[0]).close == 1.0
        assert BarObject(STOCK, second[0]).close == 3.0
    renamed = np.zeros(1, dtype=[("close", "<f8"), ("open", "<f8")])
    renamed["close"], renamed["open"] = 5.0, 6.0
    assert BarObject(STOCK, renamed[0]).close == 5.0
    renamed.dtype.names = ("open", "close")
    assert BarObject(STOCK, renamed[0]).close == 6.0


def test_a_field_named_by_its_title_is_read_as_the_row_reads_it():
    titled = np.zeros(1, dtype=[(("close", "c"), "<f8"), (("limit_up", "u"), "<f8")])
    titled["c"], titled["u"] = 4.0, 4.4
    bar = BarObject(STOCK, titled[0])
    assert bar.close == 4.0 and bar.limit_up == 4.4


def test_a_record_array_row_and_a_mapping_record_work():
    recarray = np.rec.array([(1.0, 2.0)], dtype=[("close", "<f8"), ("open", "<f8")])
    assert BarObject(STOCK, recarray[0]).close == 1.0

    class Mapping(dict):
        def __missing__(self, key):
            return "missing " + key

    assert BarObject(STOCK, Mapping()).close == "missing close"


# ---- price limits and status ------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    (11.0, 11.0), (0, "nan"), (0.0, "nan"), (-0.0, "nan"), (float("nan"), "nan"), (None, None),
    (np.float64(0), "nan"), (np.int64(7), 7),
])
@pytest.mark.parametrize("name", ["limit_up", "limit_down"])
def test_price_limits_from_a_dict(name, value, expected):
    result = getattr(BarObject(STOCK, {name: value}), name)
    if expected == "nan":
        assert result is np.nan or math.isnan(result)
    else:
        assert result == expected or result is expected
    if expected not in ("nan", None) and value is not None:
        assert result is value


@pytest.mark.parametrize("name", ["limit_up", "limit_down"])
def test_price_limits_from_a_row(name):
    _, (zero, given, _last) = rows(**{name: 0.0})
    given_array, given_rows = rows(**{name: 11.5})
    assert getattr(BarObject(STOCK, zero), name) is np.nan
    value = getattr(BarObject(STOCK, given_rows[0]), name)
    assert type(value) is np.float64 and value == 11.5
    without = np.zeros(1, dtype=[("close", "<f8")])[0]
    assert getattr(BarObject(STOCK, without), name) is np.nan
    assert getattr(BarObject(STOCK, {}), name) is np.nan


def test_price_limit_errors_other_than_key_and_value_errors_pass():
    class Odd(object):
        def __ne__(self, other):
            raise ValueError("odd")

    class Worse(object):
        def __ne__(self, other):
            raise ZeroDivisionError("worse")

    assert BarObject(STOCK, {"limit_up": Odd()}).limit_up is np.nan
    with pytest.raises(ZeroDivisionError):
        BarObject(STOCK, {"limit_up": Worse()}).limit_up


@pytest.mark.parametrize("fields, status", [
    ({"close": 11.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 11.5}, BAR_STATUS.LIMIT_UP),
    ({"close": 9.0}, BAR_STATUS.LIMIT_DOWN),
    ({"close": 8.0}, BAR_STATUS.LIMIT_DOWN),
    ({"close": 10.0}, BAR_STATUS.NORMAL),
    ({"close": 8.0, "limit_down": 0}, BAR_STATUS.NORMAL),
    ({"close": 11.0, "limit_down": 0}, BAR_STATUS.LIMIT_UP),
    ({"limit_up": 0}, BAR_STATUS.ERROR),
    ({"close": float("nan")}, BAR_STATUS.ERROR),
])
def test_bar_status(fields, status):
    assert BarObject(STOCK, stock_record(**fields))._bar_status is status
    assert BarObject(STOCK, row(**fields))._bar_status is status


def test_bar_status_without_limit_up_is_error():
    record = stock_record()
    del record["limit_up"]
    assert BarObject(STOCK, record)._bar_status is BAR_STATUS.ERROR


# ---- fall-backs ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name, fetch, answer", [
    ("prev_close", "get_prev_close", 9.5),
    ("prev_settlement", "get_prev_settlement", 3001.0),
])
def test_previous_values_are_fetched_once_with_the_run_time(env, proxy, name, fetch, answer):
    bar = BarObject(STOCK, stock_record(), DAY)
    assert getattr(bar, name) == answer
    assert getattr(bar, name) == answer
    assert proxy.calls == [(fetch, STOCK.order_book_id, TRADING_DT)]
    assert bar["_" + name] == answer


@pytest.mark.parametrize("name", ["prev_close", "prev_settlement"])
def test_a_previous_value_in_the_record_is_used_as_it_is(env, proxy, name):
    for value in (float("nan"), None, 8.0):
        bar = BarObject(STOCK, {name: value})
        assert getattr(bar, name) is value
        assert bar["_" + name] is None
    assert proxy.calls == []


@pytest.mark.parametrize("name", ["prev_close", "prev_settlement"])
def test_a_none_answer_is_asked_again(env, proxy, name):
    proxy.prev_close = proxy.prev_settlement = None
    bar = BarObject(STOCK, {})
    assert getattr(bar, name) is None and getattr(bar, name) is None
    assert len(proxy.calls) == 2


def test_a_previous_value_of_a_row_without_the_field_is_fetched(env, proxy):
    bar = BarObject(STOCK, row())
    assert bar.prev_close == 9.5
    assert proxy.calls == [("get_prev_close", STOCK.order_book_id, TRADING_DT)]


def test_a_failed_fetch_stores_nothing_and_carries_the_lookup_as_context(env, proxy):
    def failing(order_book_id, trading_dt):
        raise RuntimeError("proxy down")

    proxy.get_prev_close = failing
    bar = BarObject(STOCK, {})
    with pytest.raises(RuntimeError) as info:
        bar.prev_close
    assert isinstance(info.value.__context__, KeyError)
    assert bar["_prev_close"] is None


def test_basis_spread_in_the_record(env):
    assert BarObject(FUTURE, {"basis_spread": 1.5}).basis_spread == 1.5


def test_basis_spread_of_a_stock_reraises_the_lookup_error_without_the_environment():
    with pytest.raises(KeyError) as info:
        BarObject(STOCK, {}).basis_spread
    assert info.value.args == ("basis_spread",)


def test_basis_spread_of_a_stock_in_paper_trading_raises(paper, proxy):
    with pytest.raises(KeyError):
        BarObject(STOCK, {}).basis_spread
    assert proxy.calls == []


def test_basis_spread_of_a_future_outside_paper_trading_raises(env, proxy):
    with pytest.raises(KeyError):
        BarObject(FUTURE, {"close": 3000.0}).basis_spread
    without = np.zeros(1, dtype=[("close", "<f8")])[0]
    with pytest.raises((KeyError, ValueError)):
        BarObject(FUTURE, without).basis_spread
    assert proxy.calls == []


@pytest.mark.parametrize("underlying, index_id", [
    ("IF", "000300.XSHG"), ("IH", "000016.XSHG"), ("IC", "000905.XSHG")])
def test_basis_spread_of_an_index_future_in_paper_trading(paper, proxy, underlying, index_id):
    proxy.bars[index_id] = BarObject(Instrument(index_id, "index"), {"close": 2990.5})
    future = Instrument("X1601", "X1601", type="Future", underlying_symbol=underlying)
    bar = BarObject(future, {"close": 3000.0})
    assert bar.basis_spread == 9.5
    assert bar.basis_spread == 9.5
    assert proxy.calls == [("get_bar", index_id, None, "1m")]


def test_basis_spread_of_another_future_is_nan_and_kept(paper, proxy):
    future = Instrument("RB1601", "RB1601", type="Future", underlying_symbol="RB")
    bar = BarObject(future, {"close": 2000.0})
    assert bar.basis_spread is np.nan
    assert bar["_basis_spread"] is np.nan
    assert proxy.calls == []


def test_basis_spread_without_the_index_bar_is_nan_and_asked_again(paper, proxy):
    bar = BarObject(FUTURE, row(FUTURE_BAR, close=3000.0))
    assert math.isnan(bar.basis_spread)
    assert bar["_basis_spread"] is None
    proxy.bars["000300.XSHG"] = BarObject(Instrument("000300.XSHG", "HS300"), {"close": 2999.0})
    assert bar.basis_spread == 1.0
    assert len(proxy.named("get_bar")) == 2


def test_a_no_data_bar(env, proxy):
    bar = BarObject(FUTURE, None)
    assert bar.isnan and bar.suspended is True and not bar.is_trading
    assert bar._bar_status is BAR_STATUS.ERROR
    for name in ("limit_up", "limit_down", "prev_settlement", "basis_spread", "close"):
        assert getattr(bar, name) is np.nan
    assert proxy.calls == []
    assert bar.prev_close == 9.5
    assert proxy.calls == [("get_prev_close", FUTURE.order_book_id, TRADING_DT)]


# ---- time, identity, trading ----------------------------------------------------------------

def test_datetime_is_the_given_time_before_the_records():
    assert BarObject(STOCK, stock_record(), DAY + datetime.timedelta(hours=3)).datetime == \
        DAY + datetime.timedelta(hours=3)


@pytest.mark.parametrize("record", [stock_record(datetime=20160104093100),
                                    row(datetime=20160104093100)], ids=["dict", "row"])
def test_datetime_decodes_the_records_bar_time(record):
    assert BarObject(STOCK, record).datetime == datetime.datetime(2016, 1, 4, 9, 31)


def test_datetime_passes_the_records_value_to_the_codec(monkeypatch):
    seen = []
    monkeypatch.setattr(bar_module, "convert_int_to_datetime", lambda v: seen.append(v) or "T")
    record = row(datetime=20160104000000)
    assert BarObject(STOCK, record).datetime == "T"
    assert type(seen[0]) is np.uint64 and seen[0] == 20160104000000


def test_datetime_of_a_no_data_bar_without_a_time_raises():
    with pytest.raises(ValueError):
        BarObject(STOCK, None).datetime


def test_instrument_id_and_symbol():
    bar = BarObject(STOCK, {})
    assert bar.instrument is STOCK
    assert bar.order_book_id == "000001.XSHE" and bar.symbol == "平安银行"
    with pytest.raises(AttributeError):
        BarObject(object(), {}).symbol


@pytest.mark.parametrize("volume, trading", [(100.0, True), (0.0, False), (-1, False)])
def test_is_trading(volume, trading):
    assert BarObject(STOCK, {"volume": volume}).is_trading is trading
    result = BarObject(STOCK, row(volume=volume)).is_trading
    assert type(result) is np.bool_ and result == trading


def test_isnan_is_numpys():
    assert BarObject(STOCK, {"close": 1.0}).isnan is np.False_
    assert BarObject(STOCK, row(close=float("nan"))).isnan is np.True_
    with pytest.raises(TypeError):
        BarObject(STOCK, {"close": None}).isnan


@pytest.mark.parametrize("record", [stock_record(datetime=20160104093100),
                                    row(datetime=20160104093100)], ids=["dict", "row"])
def test_suspended_asks_the_proxy_with_the_records_day(env, proxy, record):
    proxy.suspended = "answer"
    assert BarObject(STOCK, record, datetime.datetime(2020, 2, 2)).suspended == "answer"
    assert proxy.calls == [("is_suspended", STOCK.order_book_id, 20160104)]
    assert type(proxy.calls[0][2]) is int


# ---- text form and instance table ---------------------------------------------------------------

def test_text_form_of_a_dict_record():
    instrument = Instrument("ID", "S")
    record = {"open": 10.0, "datetime": 20160104000000, "close": 10.5}
    assert repr(BarObject(instrument, record)) == (
        "Bar(symbol: 'S', order_book_id: 'ID', datetime: datetime.datetime(2016, 1, 4, 0, 0), "
        "open: 10.0, close: 10.5)")


def test_text_form_of_a_row_follows_the_dtype():
    record = np.array([(3.5, 20160104000000, 2.25)],
                      dtype=[("close", "<f8"), ("datetime", "<u8"), ("volume", "<f8")])[0]
    text = repr(BarObject(Instrument("ID", "it's"), record))
    assert text == ("Bar(symbol: \"it's\", order_book_id: 'ID', datetime: "
                    "datetime.datetime(2016, 1, 4, 0, 0), close: 3.5, volume: 2.25)")


def test_text_form_of_a_no_data_bar():
    assert repr(BarObject(Instrument("ID", "S"), None, DAY)) == (
        "Bar(symbol: 'S', order_book_id: 'ID', datetime: datetime.datetime(2016, 1, 4, 0, 0), "
        "error: 'DATA UNAVAILABLE' NaN BAR)")
    with pytest.raises(ValueError):
        repr(BarObject(Instrument("ID", "S"), None))


def test_text_form_formats_values_with_their_plain_text():
    class Loud(object):
        def __repr__(self):
            return "repr"

        def __str__(self):
            return "str"

    text = repr(BarObject(Instrument("ID", "S"), {"close": 1.0, "note": Loud(), "datetime": 20160104}, DAY))
    assert text.endswith("close: 1.0, note: str)")


def test_indexing_reads_the_instance_table_only():
    record = stock_record()
    bar = BarObject(STOCK, record, DAY)
    assert bar["_data"] is record and bar["_dt"] is DAY and bar["_instrument"] is STOCK
    bar.note = "mine"
    assert bar["note"] == "mine"
    for key in ("close", "INDEX_MAP", "mavg", 5):
        with pytest.raises(KeyError) as info:
            bar[key]
        assert info.value.args == (key,)


# ---- history statistics -------------------------------------------------------------------------

@pytest.fixture
def closes(proxy):
    proxy.history = np.array([1.0, 2.0, 6.0])
    return proxy


def in_phase(phase, func):
    with ExecutionContext(phase):
        return func()


@pytest.mark.parametrize("run, asked, phase, sent, previous", [
    ("1m", "1d", EXECUTION_PHASE.ON_BAR, "1d", True),
    ("1m", "day", EXECUTION_PHASE.ON_BAR, "1d", True),
    ("1m", "minute", EXECUTION_PHASE.ON_BAR, "1m", False),
    ("1m", "1m", EXECUTION_PHASE.BEFORE_TRADING, "1m", True),
    ("1d", "1d", EXECUTION_PHASE.ON_BAR, "1d", False),
    ("1d", "1d", EXECUTION_PHASE.BEFORE_TRADING, "1d", True),
    ("1d", "Day", EXECUTION_PHASE.ON_BAR, "Day", False),
    ("tick", "1d", EXECUTION_PHASE.ON_TICK, "1d", False),
    ("tick", "1m", EXECUTION_PHASE.BEFORE_TRADING, "1m", True),
])
def test_mavg_window_end(env, closes, run, asked, phase, sent, previous):
    env.config.base.frequency = run
    bar = BarObject(STOCK, stock_record())
    result = in_phase(phase, lambda: bar.mavg(5, asked))
    assert result == 3.0 and type(result) is np.float64
    end = closes.previous_trading_date if previous else CALENDAR_DT
    history = closes.named("fast_history")
    assert history == [("fast_history", STOCK.order_book_id, 5, sent, "close", end)]
    if previous:
        assert closes.named("get_previous_trading_date") == [
            ("get_previous_trading_date", CALENDAR_DT.date())]


def test_mavg_defaults_to_days(env, closes):
    env.config.base.frequency = "1m"
    in_phase(EXECUTION_PHASE.ON_BAR, lambda: BarObject(STOCK, {}).mavg(intervals=5))
    assert closes.named("fast_history")[0][3] == "1d"


def test_a_minute_run_asking_days_needs_no_phase(env, closes):
    env.config.base.frequency = "1m"
    assert BarObject(STOCK, {}).mavg(2) == 3.0
    with pytest.raises(RuntimeError):
        BarObject(STOCK, {}).mavg(2, "1m")


@pytest.mark.parametrize("close, volume, expected", [
    ([10.0, 20.0], [1.0, 3.0], 17.5),
    ([10.0, 20.0], [0.0, 0.0], 0),
    ([10.0, 20.0], [np.nan, 1.0], "nan"),
])
def test_vwap(env, proxy, close, volume, expected):
    history = np.zeros(len(close), dtype=[("close", "<f8"), ("volume", "<f8")])
    history["close"], history["volume"] = close, volume
    proxy.history = history
    bar = BarObject(STOCK, {})
    result = in_phase(EXECUTION_PHASE.ON_BAR, lambda: bar.vwap(2))
    if expected == "nan":
        assert math.isnan(result)
    elif expected == 0:
        assert result == 0 and type(result) is int
    else:
        assert result == expected and type(result) is np.float64
    fields = proxy.named("fast_history")[0][4]
    assert fields == ["close", "volume"] and type(fields) is list


def test_statistics_need_their_interval():
    with pytest.raises(TypeError):
        BarObject(STOCK, {}).mavg()
    with pytest.raises(TypeError):
        BarObject(STOCK, {}).vwap()


# ---- bar map ------------------------------------------------------------------------------------

@pytest.fixture
def bars(proxy):
    proxy.bars[STOCK.order_book_id] = lambda: BarObject(STOCK, stock_record())
    proxy.bars[FUTURE.order_book_id] = lambda: BarObject(FUTURE, stock_record())
    return proxy


def test_a_new_map_asks_nobody(proxy):
    bar_map = BarMap(proxy, "1d")
    assert vars(bar_map) == {"_dt": None, "_data_proxy": proxy, "_frequency": "1d", "_cache": {}}
    assert bar_map.dt is None and proxy.calls == []


def test_symbol_and_id_share_one_cached_bar(env, bars):
    bar_map = BarMap(bars, "1d")
    bar_map.update_dt(DAY)
    by_symbol = bar_map[STOCK.symbol]
    assert bar_map[STOCK.order_book_id] is by_symbol
    assert bars.named("get_bar") == [("get_bar", STOCK.order_book_id, DAY, "1d")]
    assert bars.named("instruments") == [("instruments", STOCK.symbol),
                                         ("instruments", STOCK.order_book_id)]


def test_update_dt_empties_the_cache_even_for_the_same_time(env, bars):
    bar_map = BarMap(bars, "1m")
    bar_map.update_dt(DAY)
    first = bar_map[STOCK.order_book_id]
    cache = bar_map._cache
    assert bar_map.update_dt(DAY) is None
    assert bar_map._cache is cache and cache == {}
    assert bar_map[STOCK.order_book_id] is not first
    assert len(bars.named("get_bar")) == 2 and bar_map.dt is DAY


def test_no_bar_gives_a_new_no_data_bar_each_time(env, proxy):
    bar_map = BarMap(proxy, "1d")
    bar_map.update_dt(DAY)
    first, second = bar_map[STOCK.order_book_id], bar_map[STOCK.order_book_id]
    assert first is not second and type(first) is BarObject
    assert first._data is NANDict and first.datetime is DAY and first.instrument is STOCK
    assert len(proxy.named("get_bar")) == 2 and bar_map._cache == {}


def test_before_the_first_update_the_time_is_none(env, proxy):
    bar = BarMap(proxy, "1d")[STOCK.order_book_id]
    assert proxy.named("get_bar") == [("get_bar", STOCK.order_book_id, None, "1d")]
    assert bar["_dt"] is None
    with pytest.raises(ValueError):
        bar.datetime


def test_membership_and_length_follow_the_universe(env, bars):
    env.update_universe({STOCK.order_book_id})
    bar_map = BarMap(bars, "1d")
    assert STOCK.order_book_id in bar_map
    assert STOCK.symbol not in bar_map and STOCK not in bar_map
    assert FUTURE.order_book_id not in bar_map
    assert bar_map[FUTURE.order_book_id].instrument is FUTURE
    assert len(bar_map) == 1 and bool(bar_map)
    env.update_universe(set())
    assert len(bar_map) == 0 and not bar_map
    assert bars.named("get_bar") == [("get_bar", FUTURE.order_book_id, None, "1d")]


@pytest.mark.parametrize("key, text", [
    (5, "invalid key 5 (use order_book_id please)"),
    (None, "invalid key None (use order_book_id please)"),
    (b"000001.XSHE", "invalid key b'000001.XSHE' (use order_book_id please)"),
    ("NOPE", "invalid order book id or symbol: NOPE"),
])
def test_bad_keys_raise_user_value_errors(env, proxy, key, text):
    with pytest.raises(ValueError) as info:
        BarMap(proxy, "1d")[key]
    assert info.value.args == (text,) and marked_as_user(info.value)
    assert info.value.__context__ is None
    assert proxy.named("get_bar") == []


def test_iterating_the_map_itself_asks_for_item_zero(env, proxy):
    with pytest.raises(ValueError) as info:
        list(BarMap(proxy, "1d"))
    assert info.value.args == ("invalid key 0 (use order_book_id please)",)


class Log(object):
    def __init__(self):
        self.entries = []

    def exception(self, *args):
        self.entries.append((args, sys.exc_info()[1]))


class RowsError(IndexError):
    pass


@pytest.mark.parametrize("failure, passes", [
    (RuntimeError("no bars today"), False), (KeyError("close"), False),
    (ValueError("not enough values to unpack"), False),
    (IndexError("rows 2 to 9 of 'X' lie outside the 4 rows of the table"), True), (RowsError("rows"), True)])
def test_a_failing_get_bar_is_logged_and_becomes_a_user_key_error_but_an_index_error_passes(
        env, proxy, monkeypatch, failure, passes):
    log = Log()
    monkeypatch.setattr(bar_module, "system_log", log)
    proxy.bars[STOCK.order_book_id] = failure
    bar_map = BarMap(proxy, "1d")
    with pytest.raises(Exception) as info:
        bar_map[STOCK.symbol]
    assert bar_map._cache == {}
    if passes:  # a table run outside its table: the error history_bars raises too
        assert info.value is failure and failure.__context__ is None and not marked_as_user(failure)
        assert log.entries == []
        return
    assert type(info.value) is KeyError
    assert info.value.args == ("id_or_symbols {} does not exist".format(STOCK.symbol),)
    assert marked_as_user(info.value)
    assert info.value.__context__ is failure and info.value.__cause__ is None
    assert log.entries == [((failure,), failure)]


def test_a_table_run_outside_its_table_raises_as_history_bars_does(tmp_path, monkeypatch):
    # The stock bar table's line map sends one stock past the table's rows and gives another an
    # entry that is no pair of rows.
    import bcolz
    from tavril.data import bundle_writer as bw
    from tavril.data.bundle_reader import BaseDataSource
    from tavril.data.data_proxy import DataProxy
    from tavril.utils.compat import clear_all_cached_functions
    ids = ["000001.XSHE", "600000.XSHG", "000002.XSHE"]
    path = bw.write_bundle(str(tmp_path / "b"), instruments=[bw.stock(i) for i in ids],
                           bars={i: {"close": [10.0, 10.5]} for i in ids}, start=20180102, end=20180103)
    stocks = bcolz.open(os.path.join(path, bw.STOCKS), mode="a")
    stocks.attrs["line_map"] = {"000001.XSHE": [0, 2], "600000.XSHG": [2, 9], "000002.XSHE": [4]}
    monkeypatch.setattr(bar_module, "system_log", Log())
    day = datetime.datetime(2018, 1, 3, 15)
    data_proxy = DataProxy(BaseDataSource(path))
    Environment(config=make_config(frequency="1d"), data_proxy=data_proxy, trading_dt=day, calendar_dt=day)
    bar_map = BarMap(data_proxy, "1d")
    bar_map.update_dt(day)
    try:
        with pytest.raises(IndexError) as history:
            data_proxy.history_bars("600000.XSHG", 1, "1d", "close", day)
        with pytest.raises(IndexError) as bar:
            bar_map["600000.XSHG"]
        assert str(history.value) == "rows 2 to 9 of '600000.XSHG' lie outside the 6 rows of the table"
        assert bar.value.args == history.value.args and not marked_as_user(bar.value)
        with pytest.raises(KeyError) as unknown:
            bar_map["000002.XSHE"]
        assert unknown.value.args == ("id_or_symbols 000002.XSHE does not exist",)
        assert bar_map["000001.XSHE"].close == 10.5
    finally:
        clear_all_cached_functions()


def test_the_lookup_error_text_is_translated_before_filling(env, proxy, monkeypatch):
    monkeypatch.setattr(bar_module, "_", lambda text: "找不到 {}" if "exist" in text else text)
    monkeypatch.setattr(bar_module, "system_log", Log())
    proxy.bars[STOCK.order_book_id] = RuntimeError("x")
    with pytest.raises(KeyError) as info:
        BarMap(proxy, "1d")[STOCK.order_book_id]
    assert info.value.args == ("找不到 000001.XSHE",)


def test_an_interruption_of_get_bar_passes_unlogged(env, proxy, monkeypatch):
    log = Log()
    monkeypatch.setattr(bar_module, "system_log", log)
    proxy.bars[STOCK.order_book_id] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        BarMap(proxy, "1d")[STOCK.order_book_id]
    assert log.entries == []


def test_errors_of_the_instrument_lookup_pass_unmarked(env, proxy):
    def broken(key):
        raise LookupError("catalogue")

    proxy.instruments = broken
    with pytest.raises(LookupError) as info:
        BarMap(proxy, "1d")["X"]
    assert not marked_as_user(info.value)


def test_replaced_lookups_of_the_proxy_are_called(env, bars):
    bar_map = BarMap(bars, "1d")
    stock_bar = bar_map[STOCK.order_book_id]
    bars.instruments = lambda key: FUTURE
    assert bar_map[STOCK.order_book_id] is not stock_bar
    assert bar_map[STOCK.order_book_id] is bar_map[FUTURE.order_book_id]
    del bars.instruments
    assert bar_map[STOCK.order_book_id] is stock_bar

    class Renaming(Proxy):
        def instruments(self, id_or_symbols):
            return FUTURE if id_or_symbols == "alias" else Proxy.instruments(self, id_or_symbols)

    renaming = Renaming([STOCK, FUTURE], {FUTURE.order_book_id: "future bar"})
    other_map = BarMap(renaming, "1d")
    assert other_map["alias"] == "future bar" and bar_map[STOCK.order_book_id] is stock_bar


def test_a_subclass_or_a_replaced_getitem_is_honoured(env, bars, monkeypatch):
    class Mine(BarMap):
        def __getitem__(self, key):
            return ("mine", BarMap.__getitem__(self, key).instrument)

    assert Mine(bars, "1d")[STOCK.symbol] == ("mine", STOCK)
    bar_map = BarMap(bars, "1d")
    stock_bar = bar_map[STOCK.order_book_id]
    monkeypatch.setattr(BarMap, "__getitem__", lambda self, key: "replaced")
    assert bar_map[STOCK.order_book_id] == "replaced"
    monkeypatch.undo()
    assert bar_map[STOCK.order_book_id] is stock_bar


def test_a_cache_of_another_mapping_type_is_asked_as_a_mapping(env, bars):
    class Cache(dict):
        def __contains__(self, key):
            return False

    bar_map = BarMap(bars, "1d")
    bar_map._cache = Cache()
    first = bar_map[STOCK.order_book_id]
    assert bar_map[STOCK.order_book_id] is not first and len(bars.named("get_bar")) == 2
    assert bar_map._cache == {STOCK.order_book_id: bar_map[STOCK.order_book_id]}


def test_walks_are_lazy_and_follow_the_universe(env, bars):
    bar_map = BarMap(bars, "1d")
    env.update_universe({STOCK.order_book_id})
    keys, values, items = bar_map.keys(), bar_map.values(), bar_map.items()
    env.update_universe({STOCK.order_book_id, FUTURE.order_book_id})
    assert bars.named("get_bar") == []
    assert iter(keys) is keys
    assert sorted(keys) == sorted([STOCK.order_book_id, FUTURE.order_book_id])
    assert bars.named("get_bar") == []
    first = next(values)
    assert len(bars.named("get_bar")) == 1
    assert first is bar_map[first.order_book_id]
    pairs = dict(items)
    assert set(pairs) == {STOCK.order_book_id, FUTURE.order_book_id}
    assert all(pairs[k] is bar_map[k] for k in pairs)


def test_a_failing_lookup_raises_in_the_middle_of_a_walk_and_ends_it(env, proxy):
    env.update_universe({"GONE.XSHE"})
    walk = BarMap(proxy, "1d").values()
    with pytest.raises(ValueError):
        next(walk)
    with pytest.raises(StopIteration):
        next(walk)


@pytest.mark.parametrize("count, shown, more", [(0, 0, False), (10, 10, False), (11, 10, True)])
def test_text_form_shows_the_first_ten_ids(env, proxy, count, shown, more):
    ids = ["{:06d}.XSHE".format(i) for i in range(count)]
    env.update_universe(set(ids))
    bar_map = BarMap(proxy, "1d")
    text = repr(bar_map)
    order = list(bar_map.keys())
    assert text == "BarMap({}{})".format(", ".join(order[:shown]), " ..." if more else "")

    class Mine(BarMap):
        pass

    assert repr(Mine(proxy, "1d")).startswith("Mine(")
    assert proxy.calls == []
