"""The order model: order styles and the order a portfolio places with the broker."""
import math
import numbers

from tavril.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from tavril.utils import id_gen
from tavril.utils.exception import TVInvalidArgument

__all__ = ["OrderStyle", "MarketOrder", "LimitOrder", "Order"]


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


class OrderStyle(object):
    """How an order is priced: at market, or with a limit price."""

    def get_limit_price(self):
        """The limit price, or None for an order at market."""
        raise NotImplementedError

    @property
    def type(self):
        """The ORDER_TYPE of the style."""
        raise NotImplementedError


class MarketOrder(OrderStyle):
    """Trade at the market price."""

    __slots__ = ()

    def get_limit_price(self):
        return None

    @property
    def type(self):
        return ORDER_TYPE.MARKET

    def __eq__(self, other):
        return type(other) is type(self) or NotImplemented

    def __hash__(self):
        return hash(type(self))

    def __repr__(self):
        return "MarketOrder()"


class LimitOrder(OrderStyle):
    """Trade at the given price or better. The price is a finite, non-negative number."""

    __slots__ = ("_limit_price",)

    def __init__(self, limit_price):
        if not (_is_number(limit_price) and math.isfinite(limit_price) and limit_price >= 0):
            raise TVInvalidArgument(
                "limit price should be a finite non-negative number, got {!r}".format(limit_price))
        self._limit_price = float(limit_price)

    def get_limit_price(self):
        return self._limit_price

    @property
    def type(self):
        return ORDER_TYPE.LIMIT

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return other._limit_price == self._limit_price

    def __hash__(self):
        return hash((type(self), self._limit_price))

    def __repr__(self):
        return "LimitOrder({!r})".format(self._limit_price)


_FINAL = frozenset([ORDER_STATUS.FILLED, ORDER_STATUS.REJECTED, ORDER_STATUS.CANCELLED])


class Order(object):
    """One order: an instrument, a side, a positive quantity and a style, and how far it is filled.

    It starts PENDING_NEW; the broker makes it ACTIVE when it accepts it. Fills raise
    ``filled_quantity`` until the order is FILLED; an order can be cancelled or rejected while it
    is not final.
    """

    _order_ids = None

    def __init__(self, order_book_id, quantity, side, style, position_effect=None, dt=None):
        if not (_is_number(quantity) and math.isfinite(quantity) and quantity > 0):
            raise TVInvalidArgument(
                "order quantity should be a finite positive number, got {!r}".format(quantity))
        if side not in (SIDE.BUY, SIDE.SELL):
            raise TVInvalidArgument("order side should be SIDE.BUY or SIDE.SELL, got {!r}".format(side))
        if not isinstance(style, OrderStyle):
            raise TVInvalidArgument("order style should be an OrderStyle, got {!r}".format(style))
        if Order._order_ids is None:
            Order._order_ids = id_gen()
        self._order_id = next(Order._order_ids)
        self._order_book_id = order_book_id
        self._quantity = quantity
        self._side = side
        self._style = style
        if position_effect is None:
            position_effect = POSITION_EFFECT.OPEN if side is SIDE.BUY else POSITION_EFFECT.CLOSE
        self._position_effect = position_effect
        self._datetime = dt
        self._status = ORDER_STATUS.PENDING_NEW
        self._filled_quantity = 0
        self._avg_price = 0.0
        self._message = ""

    order_id = property(lambda self: self._order_id)
    order_book_id = property(lambda self: self._order_book_id)
    quantity = property(lambda self: self._quantity)
    side = property(lambda self: self._side)
    style = property(lambda self: self._style)
    position_effect = property(lambda self: self._position_effect)
    datetime = property(lambda self: self._datetime)
    status = property(lambda self: self._status)
    filled_quantity = property(lambda self: self._filled_quantity)
    avg_price = property(lambda self: self._avg_price)
    message = property(lambda self: self._message)

    @property
    def type(self):
        return self._style.type

    @property
    def price(self):
        """The limit price, or None for an order at market."""
        return self._style.get_limit_price()

    @property
    def unfilled_quantity(self):
        return self._quantity - self._filled_quantity

    def is_final(self):
        """Whether the order is filled, cancelled or rejected, so nothing more can happen to it."""
        return self._status in _FINAL

    def is_active(self):
        return self._status is ORDER_STATUS.ACTIVE

    def _require_open(self, action):
        if self.is_final():
            raise RuntimeError("cannot {} order {}: it is {}".format(action, self._order_id,
                                                                      self._status.name))

    def active(self):
        """Accepted by the broker."""
        self._require_open("activate")
        self._status = ORDER_STATUS.ACTIVE

    def fill(self, quantity, price):
        """Records a fill of `quantity` at `price`; the order is FILLED once nothing is left."""
        self._require_open("fill")
        if not (_is_number(quantity) and 0 < quantity <= self.unfilled_quantity):
            raise ValueError("fill quantity {!r} of order {} is not within its unfilled {}".format(
                quantity, self._order_id, self.unfilled_quantity))
        if not (_is_number(price) and math.isfinite(price) and price >= 0):
            raise ValueError("fill price {!r} of order {} is no finite non-negative number".format(
                price, self._order_id))
        total = self._filled_quantity + quantity
        self._avg_price = (self._avg_price * self._filled_quantity + price * quantity) / total
        self._filled_quantity = total
        if self._filled_quantity == self._quantity:
            self._status = ORDER_STATUS.FILLED
        else:
            self._status = ORDER_STATUS.ACTIVE

    def mark_cancelled(self, message=""):
        self._require_open("cancel")
        self._status = ORDER_STATUS.CANCELLED
        self._message = message

    def mark_rejected(self, message=""):
        self._require_open("reject")
        self._status = ORDER_STATUS.REJECTED
        self._message = message

    def __repr__(self):
        return ("Order(order_id={}, order_book_id={!r}, side={!r}, quantity={!r}, style={!r}, "
                "status={!r}, filled_quantity={!r})").format(
            self._order_id, self._order_book_id, self._side, self._quantity, self._style,
            self._status, self._filled_quantity)
