"""Integer date and time codecs."""
import collections
import datetime
import inspect
import types

import numpy as np
import pandas as pd
import pytest

import tavril.utils.clock_codec as cc
import tavril.utils.compat as compat
from tavril.utils.clock_codec import (
    TimeRange, _convert_int_to_date, convert_date_time_ms_int_to_datetime,
    convert_date_to_date_int, convert_date_to_int, convert_dt_to_int, convert_int_to_date,
    convert_int_to_datetime, convert_ms_int_to_datetime, get_last_date, get_month_begin_time,
    get_month_end_time)

DT = datetime.datetime
MOMENT = DT(2024, 3, 15, 9, 31, 5, 250000)


@pytest.fixture(autouse=True)
def cold_caches():
    compat.clear_all_cached_functions()
    yield


def test_module_attributes_in_definition_order():
    names = [k for k in vars(cc) if not k.startswith("__")]
    assert names == [
        "datetime", "namedtuple", "lru_cache", "TimeRange", "get_month_begin_time",
        "get_month_end_time", "get_last_date", "convert_date_to_date_int", "convert_date_to_int",
        "convert_dt_to_int", "convert_int_to_date", "_convert_int_to_date",
        "convert_int_to_datetime", "convert_ms_int_to_datetime",
        "convert_date_time_ms_int_to_datetime"]
    assert cc.datetime is datetime and cc.namedtuple is collections.namedtuple
    assert cc.lru_cache is compat.lru_cache


def test_memoised_decoders_are_registered_host_memoisers():
    registered = compat.cached_functions
    assert registered.index(_convert_int_to_date) < registered.index(convert_int_to_datetime)
    lru_type = type(compat.origin_lru_cache(None)(len))
    assert type(_convert_int_to_date) is lru_type and type(convert_int_to_datetime) is lru_type
    assert _convert_int_to_date.cache_info().maxsize is None
    assert convert_int_to_datetime.cache_info().maxsize == 20480
    assert _convert_int_to_date.__wrapped__.__name__ == "_convert_int_to_date"
    assert not isinstance(convert_int_to_datetime.__wrapped__, types.FunctionType)


@pytest.mark.parametrize("func, text", [
    (get_month_begin_time, "(time=None)"),
    (get_month_end_time, "(time=None)"),
    (get_last_date, "(trading_calendar, dt)"),
    (convert_date_to_date_int, "(dt)"),
    (convert_dt_to_int, "(dt)"),
    (convert_int_to_date, "(dt_int)"),
    (_convert_int_to_date, "(dt_int)"),
    (convert_int_to_datetime, "(dt_int)"),
    (convert_ms_int_to_datetime, "(ms_dt_int)"),
    (convert_date_time_ms_int_to_datetime, "(date_int, time_int)"),
])
def test_signatures(func, text):
    assert str(inspect.signature(func)) == text


def test_time_range():
    start, end = datetime.time(9, 30), datetime.time(11, 30)
    rng = TimeRange(start, end)
    assert (rng.start, rng.end) == (start, end) and tuple(rng) == (start, end)
    assert TimeRange(end=end, start=start) == rng and TimeRange._fields == ("start", "end")
    assert TimeRange.__module__ == "tavril.utils.clock_codec" and TimeRange.__name__ == "TimeRange"
    with pytest.raises(TypeError):
        TimeRange(start)
    with pytest.raises(AttributeError):
        rng.start = end


# ---- encoders -----------------------------------------------------------------------------

@pytest.mark.parametrize("value", [MOMENT, pd.Timestamp(MOMENT),
                                   types.SimpleNamespace(year=2024, month=3, day=15, hour=9,
                                                         minute=31, second=5)])
def test_encoders(value):
    assert convert_date_to_date_int(value) == 20240315
    assert convert_date_to_int(value) == 20240315000000
    assert convert_dt_to_int(value) == 20240315093105


def test_encoders_drop_microseconds_and_time_of_day():
    assert convert_dt_to_int(DT(2024, 3, 15, 9, 31, 5, 999999)) == 20240315093105
    assert convert_date_to_date_int(datetime.date(2024, 3, 15)) == 20240315
    assert convert_date_to_int(datetime.date(2024, 3, 15)) == 20240315000000


def test_encoders_read_attributes_in_order_with_host_arithmetic():
    read = []

    class Probe:
        def __getattr__(self, name):
            read.append(name)
            return {"year": 2024, "month": 3, "day": 15, "hour": 9, "minute": 31,
                    "second": 5}[name]

    convert_dt_to_int(Probe())
    assert read == ["year", "month", "day", "hour", "minute", "second"]
    assert convert_date_to_date_int(types.SimpleNamespace(year=2024, month=3.0, day=15)) == 20240315.0
    with pytest.raises(TypeError):
        convert_date_to_date_int(types.SimpleNamespace(year="2024", month=3, day=15))
    assert convert_date_to_date_int(types.SimpleNamespace(year=10 ** 20, month=0, day=0)) == 10 ** 24


def test_encoder_calls_go_through_module_globals(monkeypatch):
    monkeypatch.setattr(cc, "convert_date_to_int", lambda dt: 7000000)
    assert convert_dt_to_int(MOMENT) == 7093105


@pytest.mark.parametrize("func, value", [
    (convert_date_to_date_int, None),
    (convert_dt_to_int, datetime.date(2024, 3, 15)),
])
def test_encoders_without_the_attributes_raise_attribute_error(func, value):
    with pytest.raises(AttributeError):
        func(value)


# ---- decoders -----------------------------------------------------------------------------

@pytest.mark.parametrize("func, args, expected", [
    (convert_int_to_date, (20240315,), DT(2024, 3, 15)),
    (convert_int_to_date, (20240315000000,), DT(2024, 3, 15)),
    (convert_int_to_date, (20240315093105,), DT(2024, 3, 15)),
    (convert_int_to_date, (99991231,), DT(9999, 12, 31)),
    (convert_int_to_date, (10000101000000,), DT(1000, 1, 1)),
    (convert_int_to_date, (np.int64(20240315),), DT(2024, 3, 15)),
    (convert_int_to_date, (np.uint64(20240315093105),), DT(2024, 3, 15)),
    (convert_int_to_date, (20240315.9,), DT(2024, 3, 15)),
    (convert_int_to_date, ("20240315",), DT(2024, 3, 15)),
    (_convert_int_to_date, (20240315,), DT(2024, 3, 15)),
    (convert_int_to_datetime, (20240315093105,), DT(2024, 3, 15, 9, 31, 5)),
    (convert_int_to_datetime, (20240315000000,), DT(2024, 3, 15)),
    (convert_int_to_datetime, (np.int64(20240315093105),), DT(2024, 3, 15, 9, 31, 5)),
    (convert_int_to_datetime, (np.uint64(99991231235959),), DT(9999, 12, 31, 23, 59, 59)),
    (convert_int_to_datetime, (" 20240315093105 ",), DT(2024, 3, 15, 9, 31, 5)),
    (convert_int_to_datetime, (20240315093105.7,), DT(2024, 3, 15, 9, 31, 5)),
    (convert_ms_int_to_datetime, (20240315093105250,), DT(2024, 3, 15, 9, 31, 5, 250000)),
    (convert_ms_int_to_datetime, (20240315093105000,), DT(2024, 3, 15, 9, 31, 5)),
    (convert_date_time_ms_int_to_datetime, (20240315, 93105250), DT(2024, 3, 15, 9, 31, 5, 250000)),
    (convert_date_time_ms_int_to_datetime, (20240315, 0), DT(2024, 3, 15)),
    (convert_date_time_ms_int_to_datetime, ("20240315", 235959999), DT(2024, 3, 15, 23, 59, 59, 999000)),
])
def test_decoders(func, args, expected):
    got = func(*args)
    assert got == expected and type(got) is DT and got.tzinfo is None


@pytest.mark.parametrize("func, args, error, text", [
    (convert_int_to_date, (100000000,), ValueError, "year 10000 is out of range"),
    (convert_int_to_date, (100000001,), ValueError, "year 0 is out of range"),
    (convert_int_to_date, (20240315093105250,), ValueError, "year 2024031 is out of range"),
    (convert_int_to_date, (None,), TypeError, None),
    (convert_int_to_date, (float("nan"),), ValueError, None),
    (convert_int_to_date, ("2024-03-15",), ValueError, None),
    (convert_int_to_date, (20241315,), ValueError, "month must be in 1..12"),
    (convert_int_to_date, (20240230,), ValueError, "day is out of range for month"),
    (convert_int_to_date, (-20240315,), ValueError, "year -2025 is out of range"),
    (_convert_int_to_date, (20240315.0,), TypeError, None),
    (_convert_int_to_date, ("20240315",), TypeError, None),
    (convert_int_to_datetime, (20240315,), ValueError, "year 0 is out of range"),
    (convert_int_to_datetime, (20240315240000,), ValueError, "hour must be in 0..23"),
    (convert_int_to_datetime, (20240315096000,), ValueError, "minute must be in 0..59"),
    (convert_int_to_datetime, (20240315093160,), ValueError, "second must be in 0..59"),
    (convert_int_to_datetime, (-1,), ValueError, "year -1 is out of range"),
    (convert_int_to_datetime, (2 ** 63 - 1,), ValueError, "year 922337203 is out of range"),
    (convert_int_to_datetime, (2 ** 63,), ValueError, "year 922337203 is out of range"),
    (convert_int_to_datetime, (10 ** 40,), OverflowError, None),
    (convert_int_to_datetime, (None,), TypeError, None),
    (convert_int_to_datetime, ([20240315093105],), TypeError, None),
    (convert_ms_int_to_datetime, (20240315093105,), ValueError, None),
    (convert_ms_int_to_datetime, ("20240315093105250",), TypeError, None),
    (convert_date_time_ms_int_to_datetime, (20240315093105, 0), ValueError, None),
    (convert_date_time_ms_int_to_datetime, (20240315, 240000000), ValueError, "hour must be in 0..23"),
    (convert_date_time_ms_int_to_datetime, (20240315, None), TypeError, None),
])
def test_decoder_errors_are_the_host_errors(func, args, error, text):
    with pytest.raises(error) as info:
        func(*args)
    if text is not None:
        assert str(info.value) == text


def test_a_hit_returns_the_same_object_until_cleared():
    first = convert_int_to_datetime(20240315093105)
    assert convert_int_to_datetime(20240315093105) is first
    day = convert_int_to_date(20240315)
    assert convert_int_to_date(20240315093105) is day
    compat.clear_all_cached_functions()
    again = convert_int_to_datetime(20240315093105)
    assert again == first and again is not first
    assert convert_int_to_date(20240315) is not day


def test_caches_key_on_the_argument_as_passed():
    from_text = convert_int_to_datetime("20240315093105")
    from_int = convert_int_to_datetime(20240315093105)
    assert from_text == from_int and from_text is not from_int
    assert convert_int_to_datetime.cache_info().currsize == 2


def test_failures_are_not_cached():
    with pytest.raises(ValueError):
        convert_int_to_datetime(20240315)
    assert convert_int_to_datetime.cache_info().currsize == 0


def test_millisecond_decoders_leave_the_cached_values_untouched():
    second = convert_int_to_datetime(20240315093105)
    assert convert_ms_int_to_datetime(20240315093105250).microsecond == 250000
    assert convert_int_to_datetime(20240315093105) is second and second.microsecond == 0
    midnight = _convert_int_to_date(20240315)
    convert_date_time_ms_int_to_datetime(20240315, 93105250)
    assert _convert_int_to_date(20240315) is midnight and midnight.hour == 0


def test_decoders_call_each_other_through_module_globals(monkeypatch):
    seen = []
    monkeypatch.setattr(cc, "_convert_int_to_date", lambda v: seen.append(v) or DT(2000, 1, 1))
    monkeypatch.setattr(cc, "convert_int_to_datetime", lambda v: seen.append(v) or DT(2000, 1, 1))
    assert convert_int_to_date(20240315093105) == DT(2000, 1, 1)
    assert convert_date_time_ms_int_to_datetime("20240315", 1000) == DT(2000, 1, 1, 0, 0, 1)
    assert convert_ms_int_to_datetime(20240315093105250) == DT(2000, 1, 1, 0, 0, 0, 250000)
    assert seen == [20240315, 20240315, 20240315093105]
    assert type(seen[1]) is int


def tick_time_in_python(date_int, time_int):
    """What the tick-time decoder computes, written in Python over the module's day decoder."""
    date, time = int(date_int), int(time_int)
    dt = cc._convert_int_to_date(date)
    hours, rest = divmod(time, 10000000)
    minutes, rest = divmod(rest, 100000)
    seconds, millisecond = divmod(rest, 1000)
    return dt.replace(hour=hours, minute=minutes, second=seconds, microsecond=millisecond * 1000)


def outcome(func, *args):
    try:
        got = func(*args)
    except Exception as exc:
        return type(exc), str(exc)
    return got, type(got), got.tzinfo, got.fold


# Times of day in and out of range, at and beyond the machine integer and C int bounds.
TIMES_OF_DAY = [0, 93105250, 235959999, 240000000, 96000000, 93160000, -1, -240000000,
                (2 ** 31 - 1) * 10 ** 7, 2 ** 31 * 10 ** 7, -(2 ** 31) * 10 ** 7,
                -(2 ** 31 + 1) * 10 ** 7, 2 ** 63 - 1, 2 ** 63, -(2 ** 63), 10 ** 30,
                np.int64(93105250), np.uint64(235959999), 93105250.7, "93105250", True, None,
                float("inf")]


@pytest.mark.parametrize("time", TIMES_OF_DAY, ids=repr)
def test_tick_time_gives_what_replace_on_the_day_gives(time):
    assert outcome(convert_date_time_ms_int_to_datetime, 20240315, time) == \
        outcome(tick_time_in_python, 20240315, time)


@pytest.mark.parametrize("day", [
    DT(2024, 3, 15, tzinfo=datetime.timezone.utc),
    DT(2024, 3, 15, fold=1),
    DT(2024, 3, 15, 7, 8, 9, 10, tzinfo=datetime.timezone(datetime.timedelta(hours=8)), fold=1),
], ids=["utc", "fold", "all-fields"])
@pytest.mark.parametrize("time", [93105250, 240000000, 2 ** 63], ids=repr)
def test_tick_time_keeps_the_zone_and_fold_of_the_day(monkeypatch, day, time):
    monkeypatch.setattr(cc, "_convert_int_to_date", lambda value: day)
    assert outcome(convert_date_time_ms_int_to_datetime, 20240315, time) == \
        outcome(tick_time_in_python, 20240315, time)


def test_tick_time_calls_replace_of_any_other_day_value(monkeypatch):
    calls = []

    class Stamp(DT):
        def replace(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().replace(*args, **kwargs)

    monkeypatch.setattr(cc, "_convert_int_to_date", lambda value: Stamp(2024, 3, 15))
    got = convert_date_time_ms_int_to_datetime(20240315, 93105250)
    assert type(got) is Stamp and got == DT(2024, 3, 15, 9, 31, 5, 250000)
    assert calls == [((), {"hour": 9, "minute": 31, "second": 5, "microsecond": 250000})]
    with pytest.raises(ValueError, match="hour must be in 0..23"):
        convert_date_time_ms_int_to_datetime(20240315, 240000000)
    assert len(calls) == 2

    replaced = types.SimpleNamespace(replace=lambda **kwargs: ("replaced", kwargs))
    monkeypatch.setattr(cc, "_convert_int_to_date", lambda value: replaced)
    assert convert_date_time_ms_int_to_datetime(20240315, 0) == \
        ("replaced", {"hour": 0, "minute": 0, "second": 0, "microsecond": 0})
    monkeypatch.setattr(cc, "_convert_int_to_date", lambda value: datetime.date(2024, 3, 15))
    with pytest.raises(TypeError):
        convert_date_time_ms_int_to_datetime(20240315, 0)


def test_decoders_build_through_the_datetime_global(monkeypatch):
    class Stamp(DT):
        pass

    monkeypatch.setattr(cc, "datetime", types.SimpleNamespace(datetime=Stamp))
    assert type(convert_int_to_datetime(20240315093105)) is Stamp
    assert type(convert_int_to_date(20240316)) is Stamp


# ---- month boundaries ---------------------------------------------------------------------

def test_month_begin():
    assert get_month_begin_time(MOMENT) == DT(2024, 3, 1)
    assert get_month_begin_time(pd.Timestamp(MOMENT)) == pd.Timestamp(2024, 3, 1)
    assert type(get_month_begin_time(pd.Timestamp(MOMENT))) is pd.Timestamp


@pytest.mark.parametrize("moment, end", [
    (DT(2024, 2, 10, 8), DT(2024, 2, 29, 23, 59, 59, 999999)),
    (DT(2023, 2, 1), DT(2023, 2, 28, 23, 59, 59, 999999)),
    (DT(2023, 12, 31, 23, 59, 59, 999999), DT(2023, 12, 31, 23, 59, 59, 999999)),
    (DT(2024, 4, 30), DT(2024, 4, 30, 23, 59, 59, 999999)),
    (DT(1, 1, 1), DT(1, 1, 31, 23, 59, 59, 999999)),
])
def test_month_end_is_the_last_microsecond_of_the_month(moment, end):
    assert get_month_end_time(moment) == end
    assert get_month_end_time(moment) + datetime.timedelta(microseconds=1) == \
        get_month_begin_time(end + datetime.timedelta(days=1))


def test_month_functions_keep_the_time_zone():
    zone = datetime.timezone(datetime.timedelta(hours=8))
    assert get_month_end_time(DT(2023, 12, 5, tzinfo=zone)).tzinfo is zone
    assert get_month_begin_time(DT(2023, 12, 5, tzinfo=zone)).tzinfo is zone


def test_month_end_of_the_last_december_raises_value_error_with_its_context():
    with pytest.raises(ValueError) as info:
        get_month_end_time(DT(9999, 12, 1))
    assert isinstance(info.value.__context__, ValueError)


@pytest.mark.parametrize("func", [get_month_begin_time, get_month_end_time])
def test_month_functions_refuse_plain_dates(func):
    with pytest.raises(TypeError):
        func(datetime.date(2024, 3, 15))
    with pytest.raises(AttributeError):
        func(20240315)


def test_month_functions_default_to_now(monkeypatch):
    class Fixed(DT):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 12, 15, 10, 0)

    monkeypatch.setattr(cc, "datetime",
                        types.SimpleNamespace(datetime=Fixed, timedelta=datetime.timedelta))
    assert get_month_begin_time() == DT(2024, 12, 1)
    assert get_month_end_time() == DT(2024, 12, 31, 23, 59, 59, 999999)
    assert get_month_end_time(None) == DT(2024, 12, 31, 23, 59, 59, 999999)


def test_month_functions_use_the_real_clock():
    before = DT.now()
    begin, end = get_month_begin_time(), get_month_end_time()
    after = DT.now()
    assert begin <= before and after <= end


# ---- calendar entry before a moment -------------------------------------------------------

CALENDAR = pd.DatetimeIndex(["2024-03-11", "2024-03-12", "2024-03-13", "2024-03-14"])


@pytest.mark.parametrize("calendar", [CALENDAR, np.array(CALENDAR.values)])
def test_last_date_is_the_entry_strictly_before(calendar):
    third = calendar[2]
    assert get_last_date(calendar, third) == calendar[1]
    assert get_last_date(calendar, third + np.timedelta64(9, "h")) == calendar[2]
    assert get_last_date(calendar, calendar[3] + np.timedelta64(400, "D")) == calendar[3]


def test_last_date_keeps_the_calendar_entry_type():
    days = np.array([20240311, 20240312, 20240313])
    got = get_last_date(days, 20240313)
    assert got == 20240312 and type(got) is np.int64


@pytest.mark.parametrize("calendar, moment", [
    (CALENDAR, CALENDAR[0]),
    (CALENDAR, pd.Timestamp("2000-01-01")),
    (pd.DatetimeIndex([]), pd.Timestamp("2024-01-01")),
    (np.array([20240311, 20240312]), 20240311),
])
def test_no_entry_before_raises_value_error(calendar, moment):
    with pytest.raises(ValueError, match="calendar"):
        get_last_date(calendar, moment)


def test_last_date_without_searchsorted_raises_attribute_error():
    with pytest.raises(AttributeError):
        get_last_date([20240311, 20240312], 20240312)
