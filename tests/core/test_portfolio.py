"""The stand-in broker, portfolio and stock account."""
from types import SimpleNamespace

import pytest

from tavril.const import ORDER_STATUS, SIDE
from tavril.core.broker import Broker
from tavril.core.portfolio import Portfolio, StockAccount
from tavril.environment import Environment
from tavril.events import EventBus
from tavril.model.order import MarketOrder
from tavril.utils.exception import TVInvalidArgument


class Proxy:
    """Two names for one stock, whose last price the test sets."""

    def __init__(self):
        self.price = 10.0

    def instruments(self, text):
        return {"000001.XSHE": SimpleNamespace(order_book_id="000001.XSHE"),
                "平安银行": SimpleNamespace(order_book_id="000001.XSHE")}.get(text)

    def last_price(self, order_book_id, dt):
        return self.price


@pytest.fixture
def run():
    broker, bus = Broker(), EventBus()
    account = StockAccount(1000.0)
    portfolio = Portfolio(broker, accounts={"STOCK": account})
    env = Environment(data_proxy=Proxy(), broker=broker, portfolio=portfolio, calendar_dt="now",
                      event_bus=bus)
    yield env
    Environment.set_instance(None)


def test_fills_move_the_cash_and_the_positions_of_the_account(run):
    broker, portfolio = run.broker, run.portfolio
    account = portfolio.accounts["STOCK"]
    bought = portfolio.order("平安银行", 30, MarketOrder())
    assert bought.order_book_id == "000001.XSHE" and bought.side is SIDE.BUY
    assert bought.status is ORDER_STATUS.ACTIVE and bought.datetime == "now"
    assert broker.get_open_orders() == [bought]
    broker.fill_order(bought, 10.0, 10)
    position = portfolio.positions["000001.XSHE"]
    assert portfolio.positions is account.positions and list(portfolio.positions) == ["000001.XSHE"]
    assert (position.quantity, position.avg_price, account.cash) == (10, 10.0, 900.0)
    assert broker.get_open_orders() == [bought]
    broker.fill_order(bought, 13.0)
    assert (position.quantity, position.avg_price, account.cash) == (30, 12.0, 640.0)
    assert broker.get_open_orders() == []

    # valued at the last price the environment gives
    run.data_proxy.price = 11.0
    assert (account.market_value, account.total_value) == (330.0, 970.0)
    assert (portfolio.market_value, portfolio.total_value, portfolio.cash) == (330.0, 970.0, 640.0)

    sold = portfolio.order("000001.XSHE", 10, MarketOrder(), target=True)
    assert sold.side is SIDE.SELL and sold.quantity == 20
    broker.fill_order(sold, 12.5)
    assert (position.quantity, position.avg_price, account.cash) == (10, 12.0, 890.0)
    out = portfolio.order("000001.XSHE", 0, MarketOrder(), target=True)
    broker.fill_order(out, 12.0)
    # a flat position leaves the map; reading it hands out an empty one without adding it
    assert account.cash == 1010.0 and len(portfolio.positions) == 0
    assert portfolio.positions["000001.XSHE"].quantity == 0 and not portfolio.positions
    assert portfolio.positions.get("000001.XSHE") is None
    assert account.market_value == 0 and account.total_value == 1010.0


def test_a_target_already_held_places_no_order(run):
    assert run.portfolio.order("000001.XSHE", 0, MarketOrder(), target=True) is None
    assert run.broker.get_open_orders() == []


def test_positions_are_valued_at_the_price_known_now_and_the_state_round_trips(run):
    portfolio, account = run.portfolio, run.portfolio.accounts["STOCK"]
    run.broker.fill_order(portfolio.order("000001.XSHE", 100, MarketOrder()), 10.0)
    run.data_proxy.price = 12.0
    assert account.market_value == 1200.0
    run.data_proxy.price = 11.0  # asked again at every read
    assert account.market_value == 1100.0

    restored = StockAccount(0)
    restored.set_state(account.get_state())
    position = restored.positions["000001.XSHE"]
    assert (position.quantity, position.avg_price, position.last_price) == (100, 10.0, 11.0)
    assert (restored.cash, restored.total_value) == (account.cash, account.total_value)
    with pytest.raises(ValueError, match="stock account state"):
        restored.set_state(b"[]")
    assert restored.positions["000001.XSHE"].quantity == 100  # a refused state changes nothing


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
    portfolio.accounts["FUTURE"] = SimpleNamespace(total_value=100.0, market_value=40.0,
                                                   cash=60.0)
    assert (portfolio.total_value, portfolio.market_value, portfolio.cash) == (1100.0, 40.0, 1060.0)
    del portfolio.accounts["FUTURE"]
    with pytest.raises(KeyError):
        portfolio.accounts["FUTURE"]
