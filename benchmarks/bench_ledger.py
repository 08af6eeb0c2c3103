"""Account market value and the position map's stored read, against the same classes in Python."""
import six

from harness import compare
from tavril.model.holding_model import Positions
from tavril.model.ledger_model import BaseAccount


class PyPositions(dict):
    def __init__(self, position_cls):
        super(PyPositions, self).__init__()
        self._position_cls = position_cls
        self._cached_positions = {}

    def __missing__(self, key):
        if key not in self._cached_positions:
            self._cached_positions[key] = self._position_cls(key)
        return self._cached_positions[key]

    def get_or_create(self, key):
        if key not in self:
            self[key] = self._position_cls(key)
        return self[key]


class PyBaseAccount(object):
    def __init__(self, total_cash, positions, backward_trade_set=None, register_event=True):
        self._positions = positions
        self._frozen_cash = 0
        self._total_cash = total_cash
        self._backward_trade_set = set() if backward_trade_set is None else backward_trade_set
        self._transaction_cost = 0
        if register_event:
            self.register_event()

    @property
    def market_value(self):
        return sum(position.market_value for position in six.itervalues(self._positions))


class Position(object):
    """A position kind as the runner writes one: its market value is a Python property."""

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._quantity = 100
        self._last_price = 10.25

    @property
    def market_value(self):
        return self._quantity * self._last_price


class Account(BaseAccount):
    def register_event(self):
        pass


class PyAccount(PyBaseAccount):
    def register_event(self):
        pass


IDS = ["{:06d}.XSHE".format(i) for i in range(50)]


def _side(account_cls, positions_cls):
    positions = positions_cls(Position)
    for order_book_id in IDS:
        positions.get_or_create(order_book_id)
    return {"account": account_cls(1000000.0, positions), "positions": positions, "oid": IDS[17]}


def figures():
    ours, baseline = _side(Account, Positions), _side(PyAccount, PyPositions)
    yield compare("ledger_model: account.market_value, 50 positions", "account.market_value",
                  ours, baseline, target=0.8, empty="account")
    # A stored read is the host dict's own look-up on both sides: the figure shows nothing is
    # added in front of it.
    yield compare("holding_model: positions[order_book_id], stored position", "positions[oid]",
                  ours, baseline, target=1.05, empty="positions; oid")
