"""The run's portfolio: its accounts, the net quantity it holds of each instrument, and order
entry for the strategy API."""
import json

from tavril.const import SIDE
from tavril.environment import Environment
from tavril.model.order import Order
from tavril.utils.exception import TVInvalidArgument

__all__ = ["Portfolio"]


class Portfolio(object):
    """Places orders with the broker and follows their fills.

    `accounts` maps an account-type name ("STOCK", "FUTURE") to the account; the portfolio hands
    the mapping out as is and adds up the accounts' ``total_value``, ``market_value`` and ``cash``.
    """

    def __init__(self, broker, accounts=None):
        self._broker = broker
        self._accounts = {} if accounts is None else accounts
        self._quantities = {}
        broker.add_fill_listener(self._on_fill)

    @property
    def accounts(self):
        return self._accounts

    @property
    def positions(self):
        """A new dict from order book id to the net quantity held, without flat instruments."""
        return {order_book_id: quantity for order_book_id, quantity in self._quantities.items()
                if quantity}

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
        held = self._quantities.get(order_book_id, 0)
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
        signed = quantity if order.side is SIDE.BUY else -quantity
        self._quantities[order.order_book_id] = self._quantities.get(order.order_book_id, 0) + signed

    def get_state(self):
        """The quantities held, as the UTF-8 bytes of a JSON object (a persistable object)."""
        return json.dumps(self.positions, sort_keys=True).encode("utf-8")

    def set_state(self, state):
        quantities = json.loads(state.decode("utf-8"))
        if not isinstance(quantities, dict):
            raise ValueError("portfolio state should be a JSON object, got {!r}".format(state))
        self._quantities = dict(quantities)
