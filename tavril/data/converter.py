"""Day-bar converters: how the stored columns of a day-bar table become bar values.

Bundles keep prices in fixed point: an unsigned 32-bit integer counting ten-thousandths of the
currency unit (12.3456 is stored as 123456), which halves the tables and compresses well. Every
other bar column is stored as a float. A converter turns both into float64 columns, so that the
bars a strategy sees, and the ones split and dividend adjustment scales in place, are floats.

The day-bar store calls two operations on a converter and nothing else:

- ``field_type(name, stored_dtype)``: the numpy type of the field in the day-bar array;
- ``convert(name, values)``: the field's values for one instrument's rows.

One converter object serves each day-bar table of a bundle; the five differ only by name, since
every table shares the one encoding.
"""
import numpy as np

# One stored unit of a fixed-point price, in currency units.
PRICE_SCALE = 10000

# The bar columns that bundles store in fixed point when their stored type is an integer.
FIXED_POINT_FIELDS = frozenset((
    "open", "close", "high", "low", "limit_up", "limit_down", "settlement", "prev_settlement",
    "acc_net_value", "unit_net_value",
))

FLOAT = np.dtype(np.float64)


class DayBarConverter(object):
    """Decodes the stored columns of one kind of day-bar table into float64 bar fields."""

    __slots__ = ("_name",)

    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return self._name

    def field_type(self, name, stored_dtype):
        return FLOAT

    def convert(self, name, values):
        # A fixed-point price is decoded by its name and its integer storage together, so that a
        # table written with float prices reads back unchanged rather than divided.
        if name in FIXED_POINT_FIELDS and values.dtype.kind in "iu":
            return values / float(PRICE_SCALE)
        return values.astype(FLOAT, copy=False)


StockBarConverter = DayBarConverter("StockBarConverter")
IndexBarConverter = DayBarConverter("IndexBarConverter")
FutureDayBarConverter = DayBarConverter("FutureDayBarConverter")
FundDayBarConverter = DayBarConverter("FundDayBarConverter")
PublicFundDayBarConverter = DayBarConverter("PublicFundDayBarConverter")
