import datetime
import inspect

import pandas as pd
import pytest

from tavril.data import rate_tenors
from tavril.data.rate_tenors import YIELD_CURVE_DURATION, YIELD_CURVE_TENORS, get_tenor_for

START = datetime.date(2018, 1, 2)


def test_module_holds_the_two_tables_and_the_function_in_order():
    assert [name for name in vars(rate_tenors) if not name.startswith("__")] == [
        "YIELD_CURVE_TENORS", "YIELD_CURVE_DURATION", "get_tenor_for"]
    assert str(inspect.signature(get_tenor_for)) == "(start_date, end_date)"


def test_tenor_table_and_its_sorted_day_counts():
    assert list(YIELD_CURVE_TENORS.items()) == [
        (0, "0S"), (30, "1M"), (60, "2M"), (90, "3M"), (180, "6M"), (270, "9M"), (365, "1Y"),
        (730, "2Y"), (1095, "3Y"), (1460, "4Y"), (1825, "5Y"), (2190, "6Y"), (2555, "7Y"),
        (2920, "8Y"), (3285, "9Y"), (3650, "10Y"), (5475, "15Y"), (7300, "20Y"), (10950, "30Y"),
        (14600, "40Y"), (18250, "50Y")]
    assert YIELD_CURVE_DURATION == sorted(YIELD_CURVE_TENORS)
    assert all(type(days) is int for days in YIELD_CURVE_DURATION)


@pytest.mark.parametrize("days, label", [
    (-1, "0S"), (-400, "0S"), (0, "0S"), (29, "0S"), (30, "1M"), (59, "1M"), (89, "2M"),
    (90, "3M"), (269, "6M"), (364, "9M"), (365, "1Y"), (729, "1Y"), (730, "2Y"), (3649, "9Y"),
    (3650, "10Y"), (5474, "10Y"), (5475, "15Y"), (18249, "40Y"), (18250, "50Y"), (40000, "50Y"),
])
def test_label_of_the_largest_day_count_not_above_the_period(days, label):
    assert get_tenor_for(START, START + datetime.timedelta(days=days)) == label


@pytest.mark.parametrize("start, end, label", [
    # a span one second short of a day counts no whole day; minus one second counts -1 day
    (datetime.datetime(2018, 1, 2, 9), datetime.datetime(2018, 1, 3, 8, 59, 59), "0S"),
    (datetime.datetime(2018, 1, 2, 9), datetime.datetime(2018, 1, 2, 8, 59, 59), "0S"),
    (datetime.datetime(2018, 1, 2, 14, 30), datetime.datetime(2019, 1, 2, 14, 30), "1Y"),
    (pd.Timestamp("2018-01-02 15:00"), pd.Timestamp("2018-02-01 15:00"), "1M"),
    (pd.Timestamp("2018-01-02 15:00"), pd.Timestamp("2018-02-01 14:59"), "0S"),
])
def test_date_times_count_whole_days_only(start, end, label):
    assert get_tenor_for(end_date=end, start_date=start) == label


def test_tables_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(rate_tenors, "YIELD_CURVE_DURATION", [0, 10])
    monkeypatch.setattr(rate_tenors, "YIELD_CURVE_TENORS", {0: "zero", 10: "ten"})
    assert get_tenor_for(START, START + datetime.timedelta(days=12)) == "ten"


@pytest.mark.parametrize("start, end, error", [
    (1, 2, AttributeError), ("2018-01-01", "2018-02-01", TypeError),
])
def test_values_without_a_time_span_between_them_fail_with_the_host_error(start, end, error):
    with pytest.raises(error):
        get_tenor_for(start, end)


def test_missing_argument_is_the_host_argument_error():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'end_date'"):
        get_tenor_for(START)
