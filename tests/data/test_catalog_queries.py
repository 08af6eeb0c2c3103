import datetime
import inspect
import os

import pytest

from support.bundles import standard_bundle
from tavril.data import bundle_writer as bw
from tavril.data import catalog_queries
from tavril.data.catalog_queries import InstrumentMixin
from tavril.data.listing_book import InstrumentStore
from tavril.model.instrument import Instrument


def records(*dicts):
    return [Instrument(dict(d)) for d in dicts]


def stock(order_book_id, symbol, sector="Financials", industry="J66", listed="2005-01-04",
          de_listed="0000-00-00"):
    return bw.stock(order_book_id, symbol, listed, de_listed, sector_code=sector,
                    industry_code=industry)


INDEXES = [bw.index("000300.XSHG", "沪深300"), bw.index("000905.XSHG", "中证500"),
           bw.index("000010.XSHG", "上证180"), bw.index("SSE180.INDX", "上证180")]


@pytest.fixture(scope="module")
def catalogue(standard_bundle):
    return InstrumentMixin(InstrumentStore(os.path.join(standard_bundle, bw.INSTRUMENTS))
                           .get_all_instruments())


def at(number, hour=0, minute=0, second=0, microsecond=0):
    return datetime.datetime(number // 10000, number // 100 % 100, number % 100, hour, minute,
                             second, microsecond)


def test_module_and_class_layout():
    assert [name for name in vars(catalog_queries) if not name.startswith("__")] == [
        "InstrumentMixin"]
    assert InstrumentMixin.__bases__ == (object,) and type(InstrumentMixin) is type
    assert [name for name in vars(InstrumentMixin) if not name.startswith("__")] == [
        "sector", "industry", "all_instruments", "_instrument", "instruments",
        "get_future_contracts"]
    assert str(inspect.signature(InstrumentMixin.all_instruments)) == "(self, types, dt=None)"
    assert str(inspect.signature(InstrumentMixin.get_future_contracts)) == (
        "(self, underlying, date)")


def test_maps_follow_catalogue_order_and_a_repeated_id_keeps_its_first_place():
    first, other, second = records(stock("A.X", "a"), stock("B.X", "b"), stock("A.X", "a2"))
    mixin = InstrumentMixin(iter([first, other, second]))
    assert list(vars(mixin)) == ["_instruments", "_sym_id_map"]
    assert list(mixin._instruments.items()) == [("A.X", second), ("B.X", other)]
    assert mixin._sym_id_map == {"a2": "A.X", "b": "B.X"}
    assert mixin.instruments("a") is None and mixin.instruments("a2") is second


def test_later_record_wins_a_shared_symbol_unless_an_index_override_reached_it():
    shared = records(stock("1.X", "沪深300"), stock("2.X", "沪深300"), stock("3.X", "中证500"),
                     stock("4.X", "同名"), stock("5.X", "同名"), *INDEXES)
    mixin = InstrumentMixin(shared)
    assert mixin.instruments("同名").order_book_id == "5.X"
    assert mixin.instruments("沪深300").order_book_id == "000300.XSHG"
    assert mixin.instruments("中证500").order_book_id == "000905.XSHG"
    assert mixin.instruments("上证180").order_book_id == "000010.XSHG"


@pytest.mark.parametrize("missing, found", [
    ("000300.XSHG", {"沪深300": "1.X", "中证500": "3.X", "上证180": "9.X"}),
    ("000905.XSHG", {"沪深300": "000300.XSHG", "中证500": "3.X", "上证180": "9.X"}),
    ("SSE180.INDX", {"沪深300": "000300.XSHG", "中证500": "000905.XSHG", "上证180": "9.X"}),
])
def test_overrides_stop_at_the_first_missing_index(missing, found):
    # the stocks come last, so without an override they keep the shared symbols
    catalogue = records(*[d for d in INDEXES if d["order_book_id"] != missing],
                        stock("1.X", "沪深300"), stock("3.X", "中证500"), stock("9.X", "上证180"))
    mixin = InstrumentMixin(catalogue)
    for symbol, order_book_id in found.items():
        assert mixin.instruments(symbol).order_book_id == order_book_id


def test_indx_records_are_found_by_id_not_by_symbol():
    mixin = InstrumentMixin(records(bw.index("SSE180.INDX", "上证180"), bw.index("X.INDX", "x")))
    assert mixin.instruments("X.INDX").symbol == "x"
    assert mixin.instruments("x") is None
    # the symbol of SSE180.INDX points at 000010.XSHG, which this catalogue lacks
    assert mixin.instruments("上证180") is None


def test_an_id_wins_over_the_same_text_as_another_records_symbol():
    mixin = InstrumentMixin(records(stock("A.X", "B.X"), stock("B.X", "b")))
    assert mixin.instruments("B.X").symbol == "b"


def test_instruments_of_a_text_an_iterable_and_nothing(catalogue):
    pingan = catalogue.instruments("000001.XSHE")
    assert pingan.symbol == "平安银行" and catalogue.instruments("平安银行") is pingan
    assert catalogue.instruments("NOPE.XSHE") is None
    assert catalogue.instruments(["NOPE.XSHE"]) == []
    assert catalogue.instruments([]) == []
    assert catalogue.instruments(s for s in ["浦发银行", "NOPE", "000001.XSHE", "000001.XSHE"]) == [
        catalogue.instruments("600000.XSHG"), pingan, pingan]


@pytest.mark.parametrize("argument", [["000001.XSHE", ["x"]], 5])
def test_instruments_of_unhashable_or_non_iterable_values_is_a_type_error(catalogue, argument):
    with pytest.raises(TypeError):
        catalogue.instruments(argument)


def test_sector_and_industry_give_stocks_only_in_catalogue_order():
    catalogue = records(stock("A.X", "a", "Energy", "B06"), bw.fund("F.X", "ETF", "f"),
                        stock("B.X", "b", "Financials", "J66"), stock("C.X", "c", "Energy", "J66"),
                        bw.index("I.X", "i", sector_code="Energy", industry_code="B06"))
    mixin = InstrumentMixin(catalogue)
    assert mixin.sector("Energy") == ["A.X", "C.X"]
    assert mixin.industry("J66") == ["B.X", "C.X"]
    assert mixin.industry(code="B06") == ["A.X"]
    assert mixin.sector("Utilities") == []


def test_sector_of_a_stock_without_the_code_is_an_attribute_error():
    broken = dict(stock("A.X", "a"))
    del broken["sector_code"]
    with pytest.raises(AttributeError):
        InstrumentMixin(records(broken)).sector("Energy")


def test_all_instruments_by_kind_and_listing_day(catalogue):
    everything = catalogue.all_instruments(None)
    assert everything == list(catalogue._instruments.values())
    assert [i.order_book_id for i in catalogue.all_instruments(("ETF", "LOF"))] == [
        "510050.XSHG", "160105.XSHE"]
    assert [i.order_book_id for i in catalogue.all_instruments({"Future"}, at(20180316, 15))] == [
        "IF1803", "IF1806", "IF88", "RB1805"]
    assert [i.order_book_id for i in catalogue.all_instruments(["Future"], dt=at(20180319))] == [
        "IF1806", "IF88", "RB1805"]
    listed_late = [i.order_book_id for i in catalogue.all_instruments(["CS"], at(20180607, 23, 59))]
    assert "601138.XSHG" not in listed_late and "000003.XSHE" not in listed_late
    assert "601138.XSHG" in [i.order_book_id for i in catalogue.all_instruments(["CS"], at(20180608))]


def test_all_instruments_reads_dates_only_when_a_day_is_given():
    undated = records({"order_book_id": "A.X", "symbol": "a", "type": "CS"})
    mixin = InstrumentMixin(undated)
    assert mixin.all_instruments(["CS"]) == undated
    with pytest.raises(AttributeError):
        mixin.all_instruments(["CS"], at(20180102))


@pytest.mark.parametrize("date, expected", [
    (at(20180316, 15), ["IF1803", "IF1806"]),          # IF1803's de-listing day
    (at(20180316, 15, 0, 0, 500), ["IF1803", "IF1806"]),
    (at(20180319, 9), ["IF1806"]),
    (at(20171023, 15), ["IF1803", "IF1806"]),          # IF1806's listing day
    (at(20171020, 15), ["IF1803"]),
    (at(20180616), []),
])
def test_future_contracts_listed_on_the_day_sorted_without_pseudo_contracts(date, expected):
    catalogue = records(bw.future("IF1806", "IF", "2017-10-23", "2018-06-15"),
                        bw.future("IF99", "IF", "2010-04-16", "0000-00-00"),
                        bw.future("IF1803", "IF", "2017-07-24", "2018-03-16"),
                        bw.future("IF88", "IF", "2010-04-16", "0000-00-00"),
                        bw.future("RB1805", "RB", "2017-05-16", "2018-05-15"),
                        stock("IF1804", "x"))
    assert InstrumentMixin(catalogue).get_future_contracts("IF", date) == expected


def test_future_contracts_of_an_unknown_product_or_with_a_plain_date(catalogue):
    assert catalogue.get_future_contracts("ZZ", at(20180102)) == []
    with pytest.raises(TypeError):
        catalogue.get_future_contracts("IF", datetime.date(2018, 1, 2))


def test_constructor_fails_on_a_record_without_id_or_needed_symbol():
    with pytest.raises(AttributeError):
        InstrumentMixin(records({"symbol": "a"}))
    with pytest.raises(AttributeError):
        InstrumentMixin(records({"order_book_id": "A.X"}))
    InstrumentMixin(records({"order_book_id": "A.INDX"}))


def test_a_python_subclass_runs_the_mixin_and_its_own_look_up():
    class Proxy(InstrumentMixin):
        def __init__(self, instruments):
            super().__init__(instruments)
            self.asked = []

        def _instrument(self, sym_or_id):
            self.asked.append(sym_or_id)
            return super()._instrument(sym_or_id)

    proxy = Proxy(records(stock("A.X", "a")))
    assert [i.order_book_id for i in proxy.instruments(["a", "b"])] == ["A.X"]
    assert proxy.asked == ["a", "b"]
