import numpy as np
import pytest

from tavril.data import converter

CONVERTERS = [converter.StockBarConverter, converter.IndexBarConverter,
              converter.FutureDayBarConverter, converter.FundDayBarConverter,
              converter.PublicFundDayBarConverter]


@pytest.mark.parametrize("name, stored, expected", [
    ("close", np.array([123456, 0], np.uint32), [12.3456, 0.0]),  # fixed-point price
    ("unit_net_value", np.array([10123], np.uint32), [1.0123]),
    ("close", np.array([12.5], np.float64), [12.5]),  # a float price is not scaled again
    ("volume", np.array([100, 0], np.uint64), [100.0, 0.0]),  # not a price: only cast
    ("total_turnover", np.array([1.5e9]), [1.5e9]),
])
@pytest.mark.parametrize("convert", CONVERTERS, ids=repr)
def test_every_bar_field_comes_out_as_float64(convert, name, stored, expected):
    assert convert.field_type(name, stored.dtype) == np.float64
    values = convert.convert(name, stored)
    assert values.dtype == np.float64 and values.tolist() == expected
