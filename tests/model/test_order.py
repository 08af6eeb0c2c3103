"""The stand-in order model."""
import math

import pytest

from tavril.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from tavril.model.order import LimitOrder, MarketOrder, Order, OrderStyle
from tavril.utils.exception import TVInvalidArgument


def test_styles():
    market, limit = MarketOrder(), LimitOrder(10)
    assert isinstance(market, OrderStyle) and isinstance(limit, OrderStyle)
    assert market.get_limit_price() is None and market.type is ORDER_TYPE.MARKET
    assert limit.get_limit_price() == 10.0 and limit.type is ORDER_TYPE.LIMIT
    assert LimitOrder(0).get_limit_price() == 0.0
    assert market == MarketOrder() and market is not MarketOrder()
    assert limit == LimitOrder(10.0) != LimitOrder(10.5) and limit != market
    assert repr(limit) == "LimitOrder(10.0)" and repr(market) == "MarketOrder()"


@pytest.mark.parametrize("price", [-1, math.nan, math.inf, "10", None, True])
def test_a_limit_price_that_is_no_price_is_refused(price):
    with pytest.raises(TVInvalidArgument, match="limit price"):
        LimitOrder(price)


def test_an_order_is_filled_in_parts_until_final():
    order = Order("000001.XSHE", 300, SIDE.BUY, LimitOrder(10))
    assert order.status is ORDER_STATUS.PENDING_NEW and not order.is_final()
    assert order.position_effect is POSITION_EFFECT.OPEN and order.price == 10.0
    assert order.type is ORDER_TYPE.LIMIT
    order.active()
    order.fill(100, 10.0)
    order.fill(200, 9.7)
    assert order.status is ORDER_STATUS.FILLED and order.is_final()
    assert order.filled_quantity == 300 and order.unfilled_quantity == 0
    assert order.avg_price == pytest.approx(9.8)
    with pytest.raises(RuntimeError, match="FILLED"):
        order.mark_cancelled()


def test_orders_have_distinct_ids_and_refuse_bad_fields():
    first = Order("A", 1, SIDE.SELL, MarketOrder())
    second = Order("A", 1, SIDE.SELL, MarketOrder())
    assert first.order_id != second.order_id
    assert first.position_effect is POSITION_EFFECT.CLOSE
    for args in [("A", 0, SIDE.BUY, MarketOrder()), ("A", math.nan, SIDE.BUY, MarketOrder()),
                 ("A", 1, "BUY", MarketOrder()), ("A", 1, SIDE.BUY, None)]:
        with pytest.raises(TVInvalidArgument):
            Order(*args)


def test_a_fill_beyond_what_is_open_changes_nothing():
    order = Order("A", 100, SIDE.BUY, MarketOrder())
    order.active()
    for quantity, price in [(101, 1.0), (0, 1.0), (50, -1.0), (50, math.nan)]:
        with pytest.raises(ValueError):
            order.fill(quantity, price)
    assert order.filled_quantity == 0 and order.status is ORDER_STATUS.ACTIVE
