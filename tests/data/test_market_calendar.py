import inspect
import os

import numpy as np
import pandas as pd
import pytest

from support.bundles import CALENDAR, standard_bundle
from tavril.data import bundle_writer as bw
from tavril.data import market_calendar
from tavril.data.market_calendar import TradingDatesStore


def calendar_store(tmp_path, days, dtype=np.uint32):
    return TradingDatesStore(bw.write_array(str(tmp_path / "days.bcolz"), days, dtype))


def test_module_and_class_layout():
    assert [name for name in vars(market_calendar) if not name.startswith("__")] == [
        "bcolz", "pd", "TradingDatesStore"]
    assert market_calendar.pd is pd
    assert TradingDatesStore.__bases__ == (object,)
    assert [name for name in vars(TradingDatesStore) if not name.startswith("__")] == [
        "get_trading_calendar"]
    assert str(inspect.signature(TradingDatesStore.get_trading_calendar)) == "(self)"


def test_calendar_is_one_index_of_midnight_timestamps(standard_bundle):
    store = TradingDatesStore(os.path.join(standard_bundle, bw.TRADING_DATES))
    assert list(vars(store)) == ["_dates"]
    dates = store.get_trading_calendar()
    assert dates is store.get_trading_calendar() is store._dates
    assert isinstance(dates, pd.DatetimeIndex) and dates.tz is None
    assert len(dates) == len(CALENDAR)
    assert dates[0] == pd.Timestamp(2018, 1, 2)
    assert all(d == d.normalize() for d in dates)
    assert [d.year * 10000 + d.month * 100 + d.day for d in dates] == CALENDAR


def test_stored_order_and_repeats_are_kept(tmp_path):
    dates = calendar_store(tmp_path, [20180103, 20180102, 20180103]).get_trading_calendar()
    assert list(dates) == [pd.Timestamp("2018-01-03"), pd.Timestamp("2018-01-02"),
                           pd.Timestamp("2018-01-03")]


def test_empty_array_gives_an_empty_index(tmp_path):
    assert len(calendar_store(tmp_path, []).get_trading_calendar()) == 0


def test_items_are_parsed_from_their_text(tmp_path):
    dates = calendar_store(tmp_path, [20180102, 20191231], np.int64).get_trading_calendar()
    assert list(dates) == [pd.Timestamp(2018, 1, 2), pd.Timestamp(2019, 12, 31)]


def test_unparsable_day_fails_construction(tmp_path):
    with pytest.raises(ValueError):
        calendar_store(tmp_path, [20180102, 20181340])


def test_missing_folder_fails_construction(tmp_path):
    with pytest.raises(FileNotFoundError):
        TradingDatesStore(str(tmp_path / "missing.bcolz"))
