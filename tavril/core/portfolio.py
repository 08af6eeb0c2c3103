"""The run's portfolio: its stock account, the account's positions, and order entry for the
strategy API.

``StockAccount`` and ``StockPosition`` are the runner's account and position kinds, built on the
engine's ``BaseAccount`` and ``BasePosition``. The account keeps the cash and a ``Positions`` map
of the instruments held; every fill becomes a ``Trade`` that moves both. A position is valued at
its last price: the close of the day's bar once the bar is out, the previous close before it.
There are no fees and no cash check.
"""
import json

from tavril.const import DEFAULT_ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from tavril.environment import Environment
from tavril.model.holding_model import BasePosition, Positions
from tavril.model.ledger_model import BaseAccount
from tavril.model.order import Order
from tavril.model.trade import Trade
from tavril.utils.exception import TVInvalidArgument
from tavril.utils.repr import property_repr

__all__ = ["Portfolio", "StockAccount", "StockPosition"]

STOCK = DEFAULT_ACCOUNT_TYPE.STOCK.name


def _signed(side, quantity):
    return quantity if side is SIDE.BUY else -quantity


class StockPosition(BasePosition):
    """The net quantity held of one instrument (negative when sold short) and its average price.

    Its state, kept by its account, is a dict of plain values."""

    __repr__ = property_repr

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0.0

    @property
    def quantity(self):
        """[int] the net quantity held"""
        return self._quantity

    @property
    def avg_price(self):
        """[float] the average price paid for the quantity held (received, for a short one)"""
        return self._avg_price

    @property
    def market_value(self):
        """[float] the quantity at the last price"""
        if not self._quantity:
            return 0.0
        return self._quantity * self.last_price

    @property
    def transaction_cost(self):
        return 0.0

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK

    def apply_trade(self, trade):
        change = _signed(trade.side, trade.last_quantity)
        held = self._quantity + change
        if held == 0:
            self._avg_price = 0.0
        elif self._quantity == 0 or (held > 0) != (self._quantity > 0):
            # opened, or turned from long to short (or back): the rest is at the trade's price
            self._avg_price = float(trade.last_price)
        elif abs(held) > abs(self._quantity):
            self._avg_price = (self._avg_price * self._quantity
                               + trade.last_price * change) / held
        self._quantity = held

    def apply_settlement(self):
        pass

    def get_state(self):
        return {"quantity": self._quantity, "avg_price": self._avg_price}

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._avg_price = float(state["avg_price"])

    def output_json(self):
        return dict(self.get_state(), order_book_id=self._order_book_id)


class StockAccount(BaseAccount):
    """The run's stock account: its cash, and the positions it holds in a ``Positions`` map.

    Only positions that are not flat are entries of the map: a position sold to nothing leaves it.
    Reading the map at an id it does not hold hands out an empty position without adding it.
    Positions keep no price of their own: each read of a last price asks the run environment for
    the one known at that moment. Its state is the UTF-8 bytes of a JSON object (a persistable
    object).
    """

    def __init__(self, total_cash):
        super().__init__(float(total_cash), Positions(StockPosition), register_event=False)

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK

    @property
    def total_value(self):
        return self.cash + self.market_value

    def apply_trade(self, trade):
        """Moves the cash and the instrument's position by one fill."""
        positions = self._positions
        position = positions.get_or_create(trade.order_book_id)
        position.apply_trade(trade)
        self._total_cash -= _signed(trade.side, trade.last_quantity) * trade.last_price
        self._total_cash -= trade.transaction_cost
        if not position.quantity:
            del positions[trade.order_book_id]

    def fast_forward(self, orders, trades=()):
        for trade in trades:
            self.apply_trade(trade)

    def get_state(self):
        state = {"total_cash": self._total_cash,
                 "positions": {order_book_id: position.get_state()
                               for order_book_id, position in self._positions.items()}}
        return json.dumps(state, sort_keys=True).encode("utf-8")

    def set_state(self, state):
        state = json.loads(state.decode("utf-8"))
        if not isinstance(state, dict) or not isinstance(state.get("positions"), dict):
            raise ValueError("stock account state should be a JSON object with its positions")
        total_cash = float(state["total_cash"])
        positions = self._positions
        positions.clear()
        for order_book_id, position_state in state["positions"].items():
            positions.get_or_create(order_book_id).set_state(position_state)
        self._total_cash = total_cash


class Portfolio(object):
    """Places orders with the broker and hands every fill to the account.

    `accounts` maps an account-type name ("STOCK") to the account; the portfolio hands the
    mapping out as is and adds up the accounts' ``total_value``, ``market_value`` and ``cash``.
    Its ``positions`` are the stock account's.
    """

    def __init__(self, broker, accounts):
        self._broker = broker
        self._accounts = accounts
        broker.add_fill_listener(self._on_fill)

    @property
    def accounts(self):
        return self._accounts

    @property
    def positions(self):
        """The stock account's position map: order book id to position."""
        return self._accounts[STOCK].positions

    def _sum(self, name):
        return sum(getattr(account, name) for account in self._accounts.values())

    @property
    def total_value(self):
        return self._sum("total_value")

    @property
    def market_value(self):
        return self._sum("market_value")

    @property
    def cash(self):
        return self._sum("cash")

    def order(self, order_book_id, quantity, style, target=False):
        """Places the order that moves the holding by `quantity`, or to `quantity` when `target`.

        `order_book_id` may be an id, a symbol or an instrument record. Returns the new Order, or
        None when the holding is at the target already.
        """
        env = Environment.get_instance()
        order_book_id = self._resolve(env, order_book_id)
        held = self.positions[order_book_id].quantity if target else 0
        change = quantity - held if target else quantity
        if change == 0:
            return None
        side = SIDE.BUY if change > 0 else SIDE.SELL
        order = Order(order_book_id, abs(change), side, style, dt=env.calendar_dt)
        self._broker.submit_order(order)
        return order

    @staticmethod
    def _resolve(env, value):
        if not isinstance(value, str):
            order_book_id = getattr(value, "order_book_id", None)
            if not isinstance(order_book_id, str):
                raise TVInvalidArgument("unsupported order_book_id type: {!r}".format(value))
            return order_book_id
        if env.data_proxy is None:
            return value
        instrument = env.data_proxy.instruments(value)
        if instrument is None:
            raise TVInvalidArgument("unknown order_book_id or symbol: {!r}".format(value))
        return instrument.order_book_id

    def _on_fill(self, order, quantity, price):
        held = self.positions.get(order.order_book_id)
        held = held.quantity if held is not None else 0
        closing = held and (held > 0) != (order.side is SIDE.BUY)
        trade = Trade.__from_create__(
            order.order_id, price, quantity, order.side,
            order.position_effect or (POSITION_EFFECT.CLOSE if closing else POSITION_EFFECT.OPEN),
            order.order_book_id)
        self._accounts[STOCK].apply_trade(trade)
