"""The stand-in broker and portfolio."""
from types import SimpleNamespace

import pytest

from tavril.const import ORDER_STATUS, SIDE
from tavril.core.broker import Broker
from tavril.core.portfolio import Portfolio
from tavril.environment import Environment
from tavril.model.order import MarketOrder
from tavril.utils.exception import TVInvalidArgument


class Proxy:
    def instruments(self, text):
        return {"000001.XSHE": SimpleNamespace(order_book_id="000001.XSHE"),
                "平安银行": SimpleNamespace(order_book_id="000001.XSHE")}.get(text)


@pytest.fixture
def run():
    broker = Broker()
    portfolio = Portfolio(broker, accounts={"STOCK": SimpleNamespace(total_value=100.0, market_value=40.0, cash=60.0)})
    env = Environment(data_proxy=Proxy(), broker=broker, portfolio=portfolio, calendar_dt="now")
    yield env
    Environment.set_instance(None)


def test_orders_go_to_the_broker_and_fills_move_the_holding(run):
    broker, portfolio = run.broker, run.portfolio
    bought = portfolio.order("平安银行", 300, MarketOrder())
    assert bought.order_book_id == "000001.XSHE" and bought.side is SIDE.BUY
    assert bought.status is ORDER_STATUS.ACTIVE and bought.datetime == "now"
    assert broker.get_open_orders() == [bought]
    broker.fill_order(bought, 10.0, 100)
    assert portfolio.positions == {"000001.XSHE": 100} and broker.get_open_orders() == [bought]
    broker.fill_order(bought, 10.0)
    assert portfolio.positions == {"000001.XSHE": 300} and broker.get_open_orders() == []

    sold = portfolio.order("000001.XSHE", 100, MarketOrder(), target=True)
    assert sold.side is SIDE.SELL and sold.quantity == 200


def test_a_target_already_held_places_no_order(run):
    assert run.portfolio.order("000001.XSHE", 0, MarketOrder(), target=True) is None
    assert run.broker.get_open_orders() == []


def test_cancelling_closes_an_open_order_and_leaves_a_final_one(run):
    order = run.portfolio.order("000001.XSHE", 100, MarketOrder())
    assert run.can_cancel_order(order)
    run.broker.cancel_order(order)
    assert order.status is ORDER_STATUS.CANCELLED and run.broker.get_open_orders() == []
    assert not run.can_cancel_order(order)
    run.broker.cancel_order(order)  # nothing more happens
    assert order.status is ORDER_STATUS.CANCELLED


def test_unknown_instruments_are_refused_before_any_order(run):
    for value in ("000002.XSHE", 1):
        with pytest.raises(TVInvalidArgument):
            run.portfolio.order(value, 100, MarketOrder())
    assert run.broker.get_open_orders() == []


def test_accounts_are_handed_out_and_summed(run):
    portfolio = run.portfolio
    assert portfolio.accounts["STOCK"].cash == 60.0
    with pytest.raises(KeyError):
        portfolio.accounts["FUTURE"]
    assert (portfolio.total_value, portfolio.market_value, portfolio.cash) == (100.0, 40.0, 60.0)
