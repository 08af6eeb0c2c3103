"""get_yield_curve, get_dividend and current_snapshot: the days they ask for and refuse."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

from support.api_fakes import FakeProxy, environment, phase
from tavril.api import core_calls
from tavril.const import EXECUTION_PHASE as P
from tavril.environment import Environment
from tavril.utils.exception import TVInvalidArgument

WEDNESDAY = dt.datetime(2018, 6, 13, 9, 31)
MONDAY = dt.datetime(2018, 6, 11, 9, 31)


@pytest.fixture
def proxy():
    proxy = FakeProxy()
    environment(proxy, trading_dt=WEDNESDAY, calendar_dt=WEDNESDAY + dt.timedelta(minutes=1))
    return proxy


# ---- get_yield_curve -----------------------------------------------------------------------------

def test_yield_curve_of_the_previous_trading_day_by_default(proxy):
    with phase(P.ON_BAR):
        assert core_calls.get_yield_curve() == "answer"
    assert proxy.named("get_previous_trading_date") == [((dt.date(2018, 6, 13), 1), {})]
    day = dt.date(2018, 6, 12)
    assert proxy.named("get_yield_curve") == [
        ((), {"start_date": day, "end_date": day, "tenor": None})]


@pytest.mark.parametrize("date", ["20180612", "2018-06-12", dt.date(2018, 6, 12),
                                  dt.datetime(2018, 6, 12, 14, 30), pd.Timestamp("2018-06-01")])
def test_yield_curve_of_a_day_up_to_the_previous_trading_day(proxy, date):
    """A given day becomes a pandas Timestamp and is compared, day with day, with the previous
    trading day, which the data proxy gives as a plain date."""
    with phase(P.ON_INIT):
        core_calls.get_yield_curve(date, tenor="1Y")
    [(_, kwargs)] = proxy.named("get_yield_curve")
    assert kwargs == {"start_date": pd.Timestamp(date), "end_date": pd.Timestamp(date), "tenor": "1Y"}
    assert isinstance(kwargs["start_date"], pd.Timestamp)


@pytest.mark.parametrize("date", ["20180613", dt.date(2018, 6, 13), dt.datetime(2018, 6, 13)])
def test_yield_curve_of_a_later_day_is_refused_before_the_proxy(proxy, date):
    with phase(P.ON_BAR), pytest.raises(TVInvalidArgument) as info:
        core_calls.get_yield_curve(date)
    assert str(info.value) == "get_yield_curve: 2018-06-13 00:00:00 >= now(2018-06-12)"
    assert proxy.named("get_yield_curve") == []


def test_yield_curve_rules(proxy):
    with phase(P.ON_BAR):
        with pytest.raises(TVInvalidArgument):
            core_calls.get_yield_curve(tenor="13M")
        with pytest.raises(TVInvalidArgument):
            core_calls.get_yield_curve(date=20180612)
    assert proxy.named("get_yield_curve") == []


# ---- get_dividend --------------------------------------------------------------------------------

def dividends(*announced):
    dtype = [("announcement_date", "<u4"), ("ex_date", "<u4"), ("cash_before_tax", "<f8")]
    return np.array([(day, day + 10, 0.1 * k) for k, day in enumerate(announced)], dtype=dtype)


def test_dividend_window_is_start_date_to_the_calendar_day_before_both_inclusive():
    proxy = FakeProxy()
    proxy.dividends["000001.XSHE"] = dividends(20180601, 20180605, 20180610, 20180611, 20180612)
    environment(proxy, trading_dt=MONDAY)
    with phase(P.ON_BAR):
        got = core_calls.get_dividend("平安银行", "20180605")
    assert list(got["announcement_date"]) == [20180605, 20180610]  # Sunday is the last day
    assert got.dtype == proxy.dividends["000001.XSHE"].dtype
    assert proxy.named("get_dividend") == [(("000001.XSHE",), {})]


def test_dividend_start_on_the_sunday_before_a_monday_is_accepted_and_monday_refused():
    proxy = FakeProxy()
    environment(proxy, trading_dt=MONDAY)
    with phase(P.ON_BAR):
        assert core_calls.get_dividend("000001.XSHE", dt.date(2018, 6, 10)) is None
        with pytest.raises(TVInvalidArgument) as info:
            core_calls.get_dividend("000001.XSHE", dt.date(2018, 6, 11))
    assert str(info.value) == ("in get_dividend, start_date 2018-06-11 is later than the previous "
                               "test day 2018-06-10")
    assert len(proxy.named("get_dividend")) == 1


def test_dividend_ignores_further_arguments():
    proxy = FakeProxy()
    proxy.dividends["000001.XSHE"] = dividends(20180601, 20180612)
    environment(proxy, trading_dt=WEDNESDAY)
    with phase(P.AFTER_TRADING):
        plain = core_calls.get_dividend("000001.XSHE", "2018-01-01")
        more = core_calls.get_dividend("000001.XSHE", "2018-01-01", "extra", adjusted=True)
    assert np.array_equal(plain, more)
    assert len(plain) == 2


def test_dividend_start_date_is_required_and_must_be_a_date(proxy):
    with phase(P.ON_BAR):
        for start in (None, 20180101):
            with pytest.raises(TVInvalidArgument):
                core_calls.get_dividend("000001.XSHE", start)
    assert proxy.named("get_dividend") == []


# ---- current_snapshot ----------------------------------------------------------------------------

@pytest.mark.parametrize("frequency", ["1d", "1m", "tick"])
def test_snapshot_hands_on_the_run_frequency_and_the_calendar_time(frequency):
    proxy = FakeProxy()
    environment(proxy, frequency=frequency, trading_dt=WEDNESDAY,
                calendar_dt=WEDNESDAY + dt.timedelta(minutes=1))
    with phase(P.ON_BAR):
        assert core_calls.current_snapshot("浦发银行") == "answer"
    assert proxy.named("current_snapshot") == [
        (("600000.XSHG", frequency, WEDNESDAY + dt.timedelta(minutes=1)), {})]


def test_snapshot_is_refused_during_initialisation(proxy):
    with phase(P.ON_INIT), pytest.raises(RuntimeError, match="current_snapshot"):
        core_calls.current_snapshot("000001.XSHE")
    assert proxy.calls == []


def test_documentation_texts():
    assert core_calls.get_yield_curve.__doc__.startswith("\n    获取某个国家市场指定日期的收益率曲线水平。")
    assert core_calls.current_snapshot.__doc__.startswith("\n    获得当前市场快照数据。")
    assert core_calls.get_dividend.__doc__ is None
    for func in (core_calls.get_yield_curve, core_calls.current_snapshot):
        assert func.__doc__.endswith("\n    ")
