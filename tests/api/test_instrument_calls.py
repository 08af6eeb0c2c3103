"""all_instruments, instruments, sector and industry over a hand-written data proxy."""
import datetime as dt
import inspect

import pandas as pd
import pytest

from support.api_fakes import FakeProxy, environment, phase
from tavril.api import core_calls
from tavril.const import EXECUTION_PHASE as P
from tavril.environment import Environment
from tavril.model.instrument import Instrument, IndustryCode, SectorCode
from tavril.utils.exception import TVInvalidArgument

NOW = dt.datetime(2018, 6, 13, 15, 0)
SHORT = ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]


@pytest.fixture
def proxy():
    proxy = FakeProxy(suspended={"600000.XSHG", "510050.XSHG"})
    environment(proxy, trading_dt=NOW)
    return proxy


def listing(**kwargs):
    with phase(P.ON_INIT):
        return core_calls.all_instruments(**kwargs)


def test_without_arguments_the_short_table_of_today_less_suspended_stocks(proxy):
    table = listing()
    assert list(table.columns) == SHORT
    assert list(table.index) == list(range(len(table)))
    # the suspended ETF stays: only stocks are tested
    assert list(table["order_book_id"]) == ["000001.XSHE", "601138.XSHG", "000300.XSHG",
                                            "510050.XSHG", "150303.XSHE", "IF1806"]
    assert table["listed_date"][0] == dt.datetime(2005, 1, 4)
    [(types, when)] = [args for args, _ in proxy.named("all_instruments")]
    assert types is None and when == NOW
    assert [args[0] for args, _ in proxy.named("is_suspended")] == [
        "000001.XSHE", "600000.XSHG", "601138.XSHG"]


@pytest.mark.parametrize("type", ["Stock", "CS", ["CS", "Stock"]])
def test_one_type_after_expansion_gives_the_full_records(proxy, type):
    table = listing(type=type)
    assert list(table["order_book_id"]) == ["000001.XSHE", "601138.XSHG"]
    assert {"sector_code", "industry_code", "round_lot"} <= set(table.columns)
    [(types, _)] = [args for args, _ in proxy.named("all_instruments")]
    assert types == {"CS"}


def test_etf_alone_is_the_full_layout(proxy):
    table = listing(type="ETF")
    assert list(table["order_book_id"]) == ["510050.XSHG"]
    assert "round_lot" in table.columns


@pytest.mark.parametrize("type, expected_types", [
    ("Fund", {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"}),
    (["Fund", "SF"], {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"}),
    (["CS", "ETF"], {"CS", "ETF"}),
])
def test_several_types_give_the_short_layout(proxy, type, expected_types):
    table = listing(type=type)
    assert list(table.columns) == SHORT
    [(types, _)] = [args for args, _ in proxy.named("all_instruments")]
    assert types == expected_types


def test_an_empty_list_of_types_lists_nothing_in_the_short_layout(proxy):
    table = listing(type=[])
    assert list(table.columns) == SHORT and len(table) == 0


def test_group_words_match_exactly(proxy):
    """The rules admit no other case; the body, reached past them, takes "stock" as a type."""
    with phase(P.ON_INIT):
        inspect.unwrap(core_calls.all_instruments)(type="stock")
    [(types, _)] = [args for args, _ in proxy.named("all_instruments")]
    assert types == {"stock"}


def test_full_layout_with_nothing_listed_has_no_columns(proxy):
    table = listing(type="LOF")
    assert table.empty and list(table.columns) == []


def test_a_later_date_is_clamped_to_the_trading_time_and_an_earlier_one_is_asked(proxy):
    listing(date="2030-01-01")
    listing(date=dt.date(2018, 6, 1))
    [(_, later), (_, earlier)] = [args for args, _ in proxy.named("all_instruments")]
    assert later == NOW
    assert earlier == dt.datetime(2018, 6, 1) and type(earlier) is dt.datetime
    # the suspension test asks about the same past day
    assert proxy.named("is_suspended")[-1][0][1] == dt.datetime(2018, 6, 1)


def test_earlier_date_leaves_out_the_instruments_not_yet_listed(proxy):
    table = listing(type="CS", date="2018-06-07")
    assert list(table["order_book_id"]) == ["000001.XSHE"]


def test_instruments_hands_the_argument_on(proxy):
    with phase(P.ON_BAR):
        one = core_calls.instruments("000001.XSHE")
        by_symbol = core_calls.instruments("浦发银行")
        missing = core_calls.instruments("999999.XSHG")
        several = core_calls.instruments(("000001.XSHE", "999999.XSHG"))
        generated = core_calls.instruments(x for x in ["IF1806"])
    assert isinstance(one, Instrument) and one.order_book_id == "000001.XSHE"
    assert by_symbol.order_book_id == "600000.XSHG"
    assert missing is None
    assert [i.order_book_id for i in several] == ["000001.XSHE"]
    assert [i.order_book_id for i in generated] == ["IF1806"]


def test_instruments_refuses_an_instrument_object(proxy):
    with phase(P.ON_BAR), pytest.raises(TVInvalidArgument):
        core_calls.instruments(proxy.catalogue[0])
    assert proxy.named("instruments") == []


def test_sector_and_industry_by_item_and_by_text(proxy):
    with phase(P.SCHEDULED):
        assert core_calls.sector(SectorCode.Financials) == ["000001.XSHE", "600000.XSHG"]
        assert core_calls.sector("information technology") == ["601138.XSHG"]
        assert core_calls.industry(IndustryCode.J66) == ["000001.XSHE", "600000.XSHG"]
        assert core_calls.industry("c39") == ["601138.XSHG"]
        assert core_calls.sector("no such sector") == []
    assert [args for args, _ in proxy.named("sector")] == [
        ("Financials",), ("InformationTechnology",), ("no such sector",)]
    assert [args for args, _ in proxy.named("industry")] == [("J66",), ("C39",)]


@pytest.mark.parametrize("func, arg", [("sector", 1), ("industry", SectorCode.Financials)])
def test_sector_and_industry_rules(proxy, func, arg):
    with phase(P.ON_BAR), pytest.raises(TVInvalidArgument):
        getattr(core_calls, func)(arg)


@pytest.mark.parametrize("func, args", [("all_instruments", ()), ("instruments", ("IF1806",)),
                                        ("sector", ("Energy",)), ("industry", ("A01",))])
@pytest.mark.parametrize("in_phase", [P.GLOBAL, P.FINALIZED])
def test_look_ups_are_refused_outside_strategy_phases(proxy, func, args, in_phase):
    with phase(in_phase), pytest.raises(RuntimeError, match="You cannot call " + func):
        getattr(core_calls, func)(*args)
    assert proxy.calls == []


def test_documentation_texts():
    assert core_calls.all_instruments.__doc__.startswith(
        "\n    获取某个国家市场的所有合约信息。使用者可以通过这一方法很快地对合约信息有一个快速了解，"
        "目前仅支持中国市场。\n")
    assert core_calls.instruments.__doc__.startswith(
        "\n    获取某个国家市场内一个或多个合约的详细信息。目前仅支持中国市场。\n")
    assert core_calls.sector.__doc__ is None and core_calls.industry.__doc__ is None
