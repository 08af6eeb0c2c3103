"""Built-in trading periods of stocks and futures products."""
import datetime

import pytest

import tavril.utils.clock_codec as clock_codec
import tavril.utils.trading_hours as trading_hours
from tavril.utils.trading_hours import STOCK_TRADING_PERIOD, TRADING_PERIOD_DICT

GROUP_NAMES = ["time_period%d" % i for i in range(1, 8)]
DAY = ["09:01-10:15", "10:31-11:30", "13:31-15:00"]
# Each list as published, one "HH:MM-HH:MM" per range, in trading order.
LISTS = {
    "STOCK_TRADING_PERIOD": ["09:31-11:30", "13:01-15:00"],
    "time_period1": DAY,
    "time_period2": ["21:01-23:30"] + DAY,
    "time_period3": ["21:01-23:59", "00:00-01:00"] + DAY,
    "time_period4": ["21:01-23:00"] + DAY,
    "time_period5": ["21:01-23:59", "00:00-02:30"] + DAY,
    "time_period6": ["09:31-11:30", "13:01-15:00"],
    "time_period7": ["09:16-11:30", "13:01-15:15"],
}
GROUPS = {
    "time_period1": ["WR", "FU", "CS", "C", "L", "V", "PP", "BB", "FB", "JD", "WH", "PM", "RI",
                     "SF", "SM", "RS", "JR", "LR", "AP"],
    "time_period2": ["Y", "M", "A", "B", "P", "J", "JM", "I", "CF", "SR", "OI", "TA", "MA", "ZC",
                     "FG", "RM"],
    "time_period3": ["CU", "AL", "ZN", "PB", "SN", "NI"],
    "time_period4": ["RB", "HC", "BU", "RU"],
    "time_period5": ["AU", "AG", "SC"],
    "time_period6": ["IF", "IH", "IC"],
    "time_period7": ["T", "TF"],
}


def clock(text):
    hour, minute = text.split(":")
    return datetime.time(int(hour), int(minute))


def published(name):
    return [tuple(clock(t) for t in r.split("-")) for r in LISTS[name]]


def test_namespace_holds_the_two_imports_then_the_tables():
    names = [k for k in vars(trading_hours) if not k.startswith("__")]
    assert names == ["time", "TimeRange", "TRADING_PERIOD_DICT", "STOCK_TRADING_PERIOD"] + GROUP_NAMES
    assert trading_hours.time is datetime.time
    assert trading_hours.TimeRange is clock_codec.TimeRange
    assert trading_hours.__doc__ is None


@pytest.mark.parametrize("name", list(LISTS))
def test_each_list_holds_its_published_ranges(name):
    ranges = getattr(trading_hours, name)
    assert type(ranges) is list
    assert ranges == published(name)
    for r in ranges:
        assert type(r) is clock_codec.TimeRange
        assert r.start is r[0] and r.end is r[1]
        assert type(r.start) is datetime.time and r.start.tzinfo is None
        assert r.start.second == r.start.microsecond == r.end.second == r.end.microsecond == 0
        assert r.start < r.end


def test_no_range_object_is_shared_between_lists():
    lists = [getattr(trading_hours, name) for name in LISTS]
    ranges = [r for ranges in lists for r in ranges]
    assert len(ranges) == 27 and len({id(r) for r in ranges}) == 27
    assert trading_hours.time_period6 == STOCK_TRADING_PERIOD
    assert trading_hours.time_period6 is not STOCK_TRADING_PERIOD


def test_symbols_in_group_order_sharing_the_group_list():
    assert type(TRADING_PERIOD_DICT) is dict
    assert list(TRADING_PERIOD_DICT) == [s for name in GROUP_NAMES for s in GROUPS[name]]
    assert len(TRADING_PERIOD_DICT) == 53
    keys = list(TRADING_PERIOD_DICT)
    assert (keys[0], keys[19], keys[35], keys[-1]) == ("WR", "Y", "CU", "TF")
    for name in GROUP_NAMES:
        for symbol in GROUPS[name]:
            assert TRADING_PERIOD_DICT[symbol] is getattr(trading_hours, name)
    assert all(v is not STOCK_TRADING_PERIOD for v in TRADING_PERIOD_DICT.values())


@pytest.mark.parametrize("symbol, index, start, end", [
    ("AU", 1, "00:00", "02:30"),
    ("CU", 1, "00:00", "01:00"),
    ("RB", 0, "21:01", "23:00"),
    ("M", 0, "21:01", "23:30"),
    ("T", 0, "09:16", "11:30"),
    ("TF", -1, "13:01", "15:15"),
    ("IH", 0, "09:31", "11:30"),
    ("IC", 1, "13:01", "15:00"),
    ("AP", 0, "09:01", "10:15"),
])
def test_spot_ranges(symbol, index, start, end):
    assert TRADING_PERIOD_DICT[symbol][index] == (clock(start), clock(end))


@pytest.mark.parametrize("symbol", ["ER", "ME", "RO", "TC", "WS", "cu", "STOCK", None])
def test_symbols_without_periods_raise_key_error(symbol):
    with pytest.raises(KeyError) as info:
        TRADING_PERIOD_DICT[symbol]
    assert info.value.args == (symbol,)
    assert TRADING_PERIOD_DICT.get(symbol) is None


def test_a_change_through_one_symbol_shows_in_its_group_only():
    group = TRADING_PERIOD_DICT["AU"]
    extra = clock_codec.TimeRange(start=datetime.time(3, 0), end=datetime.time(4, 0))
    group.append(extra)
    try:
        assert TRADING_PERIOD_DICT["SC"][-1] is extra
        assert trading_hours.time_period5[-1] is extra
        assert all(extra not in getattr(trading_hours, name) for name in LISTS if name != "time_period5")
    finally:
        group.remove(extra)
    assert trading_hours.time_period5 == published("time_period5")
