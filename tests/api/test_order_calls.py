"""order and order_to: one call of the portfolio each; the symbol and time texts."""
import datetime as dt
import inspect

import pytest

from support.api_fakes import FakeProxy, environment, phase
from tavril.api import core_calls, order_calls
from tavril.const import EXECUTION_PHASE as P, SIDE
from tavril.environment import Environment
from tavril.model.order import LimitOrder, MarketOrder, Order
from tavril.utils.exception import TVInvalidArgument


class Portfolio(object):
    def __init__(self, answer="order"):
        self.calls = []
        self.answer = answer

    def order(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.answer == "order":
            return Order(args[0], abs(args[1]), SIDE.BUY, args[2])
        return self.answer


@pytest.fixture
def portfolio():
    portfolio = Portfolio()
    environment(FakeProxy(), portfolio=portfolio, trading_dt=dt.datetime(2018, 6, 13, 9, 31))
    return portfolio


def test_module_shape():
    names = [k for k in vars(order_calls) if not k.startswith("__") or k == "__all__"]
    assert names == ["decorate_api_exc", "instruments", "cal_style", "Environment", "apply_rules",
                     "verify_that", "Order", "__all__", "export_as_api", "order", "order_to",
                     "symbol", "now_time_str"]
    assert order_calls.__all__ == ["order", "order_to"]
    assert order_calls.instruments is core_calls.instruments
    for func in (order_calls.order, order_calls.order_to):
        assert str(inspect.signature(func)) == "(order_book_id, quantity, price=None, style=None)"
        assert func.__doc__.startswith("\n    全品种通用智能调仓函数\n")
        assert func.__doc__.endswith("\n    ")


def test_order_at_market_wraps_a_single_order_in_a_list(portfolio):
    result = order_calls.order("000300.XSHG", 100)
    [(args, kwargs)] = portfolio.calls
    assert args[:2] == ("000300.XSHG", 100) and isinstance(args[2], MarketOrder)
    assert kwargs == {}
    assert isinstance(result, list) and len(result) == 1 and isinstance(result[0], Order)


def test_order_to_asks_for_a_target(portfolio):
    order_calls.order_to("000300.XSHG", 100)
    [(args, kwargs)] = portfolio.calls
    assert args[:2] == ("000300.XSHG", 100) and isinstance(args[2], MarketOrder)
    assert kwargs == {"target": True}


@pytest.mark.parametrize("price, style, expected", [
    (10.5, None, LimitOrder(10.5)),
    (0, None, LimitOrder(0)),
    (None, LimitOrder(3.0), LimitOrder(3.0)),
    (9.0, MarketOrder(), MarketOrder()),
])
def test_price_and_style_become_one_style(portfolio, price, style, expected):
    order_calls.order("000001.XSHE", 100, price, style=style)
    assert portfolio.calls[0][0][2] == expected


@pytest.mark.parametrize("answer", [[], None, ["a", "b"]])
def test_other_answers_come_back_unchanged(answer):
    portfolio = Portfolio(answer)
    environment(FakeProxy(), portfolio=portfolio)
    assert order_calls.order("000001.XSHE", 100) is answer
    assert order_calls.order_to("000001.XSHE", 0) is answer


@pytest.mark.parametrize("in_phase", [P.ON_INIT, P.BEFORE_TRADING, P.FINALIZED, None])
def test_orders_are_taken_in_every_phase_and_outside_any(portfolio, in_phase):
    if in_phase is None:
        order_calls.order("000001.XSHE", 1)
    else:
        with phase(in_phase):
            order_calls.order_to("000001.XSHE", 1)
    assert len(portfolio.calls) == 1


@pytest.mark.parametrize("quantity", ["100", None, True])
def test_a_quantity_that_is_no_number_is_refused_first(portfolio, quantity):
    with pytest.raises(TVInvalidArgument):
        order_calls.order("000001.XSHE", quantity, style="not a style")
    assert portfolio.calls == []


def test_a_style_of_the_wrong_kind_is_refused_before_the_portfolio(portfolio):
    with pytest.raises(RuntimeError) as info:
        order_calls.order("000001.XSHE", 100, style="limit")
    assert info.value.args == ()
    assert portfolio.calls == []


# ---- symbol and now_time_str ---------------------------------------------------------------------

def test_symbol_of_a_text_and_of_collections(portfolio):
    with phase(P.ON_BAR):
        assert order_calls.symbol("000001.XSHE") == "000001.XSHE[平安银行]"
        assert order_calls.symbol("浦发银行") == "浦发银行[浦发银行]"
        assert order_calls.symbol(["000001.XSHE", "IF1806"], "|") == \
            "000001.XSHE[平安银行]|IF1806[IF1806]"
        assert order_calls.symbol(["IF1806", ["000001.XSHE", "600000.XSHG"]], " | ") == \
            "IF1806[IF1806] | 000001.XSHE[平安银行], 600000.XSHG[浦发银行]"


def test_symbol_of_an_unknown_text_is_an_argument_error(portfolio):
    with phase(P.ON_BAR), pytest.raises(TVInvalidArgument, match="'nothing'"):
        order_calls.symbol("nothing")


def test_symbol_goes_through_the_published_look_up_and_its_phase_guard(portfolio, monkeypatch):
    with phase(P.GLOBAL), pytest.raises(RuntimeError, match="You cannot call instruments"):
        order_calls.symbol("000001.XSHE")
    monkeypatch.setattr(order_calls, "instruments", lambda text: FakeProxy()._find("IF1806"))
    assert order_calls.symbol("any") == "any[IF1806]"


def test_symbol_of_a_list_that_holds_itself_is_a_recursion_error(portfolio):
    loop = ["000001.XSHE"]
    loop.append(loop)
    with phase(P.ON_BAR), pytest.raises(RecursionError):
        order_calls.symbol(loop)


def test_now_time_str(portfolio):
    assert order_calls.now_time_str() == "09:31:00"
    assert order_calls.now_time_str("%Y%m%d %H%M") == "20180613 0931"
