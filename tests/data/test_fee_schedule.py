"""Built-in public-fund fee rates."""
import pytest

import tavril.data.fee_schedule as fee_schedule
from tavril.data.fee_schedule import FEE_SCHEDULE

ROWS = [
    ("Hybrid", 0.015, 0.005),
    ("Stock", 0.015, 0.005),
    ("Bond", 0.006, 0.005),
    ("StockIndex", 0.01, 0.005),
    ("BondIndex", 0.01, 0.005),
    ("QDII", 0.015, 0.005),
    ("Other", 0, 0),
    ("Related", 0, 0),
]


def test_module_holds_the_table_alone():
    assert [k for k in vars(fee_schedule) if not k.startswith("__")] == ["FEE_SCHEDULE"]
    assert fee_schedule.__doc__ is None


def test_fund_types_and_sides_in_insertion_order():
    assert type(FEE_SCHEDULE) is dict
    assert list(FEE_SCHEDULE) == [row[0] for row in ROWS]
    for entry in FEE_SCHEDULE.values():
        assert type(entry) is dict and list(entry) == ["Buy", "Sell"]
    assert len({id(entry) for entry in FEE_SCHEDULE.values()}) == 8


@pytest.mark.parametrize("fund_type, buy, sell", ROWS)
def test_rates_keep_their_published_type(fund_type, buy, sell):
    entry = FEE_SCHEDULE[fund_type]
    assert entry == {"Buy": buy, "Sell": sell}
    assert type(entry["Buy"]) is type(buy) and type(entry["Sell"]) is type(sell)


@pytest.mark.parametrize("key", ["stock", "Stock Index", "Money", "", None])
def test_unknown_fund_types_raise_key_error(key):
    with pytest.raises(KeyError) as info:
        FEE_SCHEDULE[key]
    assert info.value.args == (key,)
    assert list(FEE_SCHEDULE) == [row[0] for row in ROWS]
