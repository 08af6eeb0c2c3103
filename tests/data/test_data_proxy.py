import datetime
import math

import numpy as np
import pandas as pd
import pytest

from support.bundles import CALENDAR, standard_bundle
from tavril.data.bundle_reader import BaseDataSource
from tavril.data.catalog_queries import InstrumentMixin
from tavril.data.data_proxy import DataProxy
from tavril.environment import Environment, make_config
from tavril.model.bar import BarMap, BarObject
from tavril.utils.compat import clear_all_cached_functions


@pytest.fixture(scope="module")
def proxy(standard_bundle):
    return DataProxy(BaseDataSource(standard_bundle))


@pytest.fixture(autouse=True)
def fresh_state():
    yield
    clear_all_cached_functions()
    Environment.set_instance(None)


def at(number, hour=0, minute=0):
    return datetime.datetime(number // 10000, number // 100 % 100, number % 100, hour, minute)


def close_of(day, base=10.0, step=0.01):
    return base + step * CALENDAR.index(day)


def test_proxy_is_the_catalogue_over_the_sources_records(proxy):
    assert isinstance(proxy, InstrumentMixin)
    records = proxy.data_source.get_all_instruments()
    assert list(proxy._instruments.values()) == records
    assert proxy.instruments("平安银行") is records[0]
    assert proxy.sector("InformationTechnology") == ["601138.XSHG"]
    assert proxy.get_future_contracts("IF", at(20180316, 15)) == ["IF1803", "IF1806"]


def test_history_by_id_or_symbol_as_the_api_calls_it(proxy):
    source = proxy.data_source
    stock = proxy.instruments("000001.XSHE")
    expected = source.history_bars(stock, 5, "1d", "close", at(20180302, 15), True, False, "pre",
                                   at(20180302, 15))
    for key in ("000001.XSHE", "平安银行"):
        got = proxy.history_bars(key, 5, "1d", "close", at(20180302, 15), skip_suspended=True,
                                 include_now=False, adjust_type="pre", adjust_orig=at(20180302, 15))
        np.testing.assert_array_equal(got, expected)
    window = proxy.history_bars("IF1806", 3, "1d", ["datetime", "settlement"], at(20180110))
    assert [int(t) // 1000000 for t in window["datetime"]] == [20180108, 20180109, 20180110]
    with pytest.raises(ValueError, match="unknown order book id or symbol"):
        proxy.history_bars("NOPE", 3, "1d", "close", at(20180110))


def test_fast_history_refers_prices_to_its_end_day(proxy):
    close = proxy.fast_history("000001.XSHE", 2, "1d", "close", datetime.date(2018, 2, 1))
    assert close.tolist() == pytest.approx([close_of(20180131) / 1.1, close_of(20180201)])


def test_bar_objects_by_day(proxy):
    bar = proxy.get_bar("000001.XSHE", at(20180105, 15), "1d")
    assert isinstance(bar, BarObject) and bar.close == pytest.approx(close_of(20180105))
    assert bar.order_book_id == "000001.XSHE"
    assert proxy.get_bar("000001.XSHE", at(20180215), "1d") is None
    with pytest.raises(NotImplementedError):
        proxy.get_bar("000001.XSHE", at(20180105), "1m")
    Environment(calendar_dt=at(20180108, 15))
    assert proxy.get_bar("000001.XSHE", None, "1d").close == pytest.approx(close_of(20180108))


def test_previous_close_is_on_the_basis_of_the_day_asked(proxy):
    assert proxy.get_prev_close("000001.XSHE", at(20180201, 9, 31)) == pytest.approx(
        close_of(20180131) / 1.1)
    assert proxy.get_prev_close("000001.XSHE", at(20180105)) == pytest.approx(close_of(20180104))
    assert math.isnan(proxy.get_prev_close("000001.XSHE", at(20180102)))
    assert proxy.get_prev_settlement("IF1806", at(20180105)) == pytest.approx(
        4000 + 0.2 * CALENDAR.index(20180104) - 0.2)
    assert math.isnan(proxy.get_prev_settlement("000001.XSHE", at(20180105)))


def test_bar_map_over_the_proxy(proxy):
    Environment(config=make_config(frequency="1d"), data_proxy=proxy, trading_dt=at(20180201, 15),
                calendar_dt=at(20180201, 15))
    bars = BarMap(proxy, "1d")
    bars.update_dt(at(20180201, 15))
    bar = bars["平安银行"]
    assert bar is bars["000001.XSHE"]
    assert bar.close == pytest.approx(close_of(20180201))
    assert bar.prev_close == pytest.approx(close_of(20180131) / 1.1)
    assert bars["000003.XSHE"].isnan


@pytest.mark.parametrize("start, end, days", [
    ("2018-02-14", "20180219", [20180214, 20180219]),
    (datetime.date(2018, 2, 15), at(20180219, 15), [20180219]),
    (pd.Timestamp("2018-06-28"), 20180705, [20180628, 20180629]),
    (20180215, 20180216, []),
])
def test_trading_dates_with_both_ends_counted(proxy, start, end, days):
    assert proxy.get_trading_dates(start, end) == [
        datetime.date(d // 10000, d // 100 % 100, d % 100) for d in days]


def test_previous_and_next_trading_dates(proxy):
    assert proxy.get_previous_trading_date(datetime.date(2018, 2, 19)) == datetime.date(2018, 2, 14)
    assert proxy.get_previous_trading_date("2018-02-19", 2) == datetime.date(2018, 2, 13)
    assert proxy.get_previous_trading_date(at(20180218, 15)) == datetime.date(2018, 2, 14)
    assert proxy.get_next_trading_date("2018-02-14", 1) == datetime.date(2018, 2, 19)
    assert proxy.get_next_trading_date(datetime.date(2018, 2, 15), 2) == datetime.date(2018, 2, 20)
    with pytest.raises(ValueError):
        proxy.get_previous_trading_date(datetime.date(2018, 1, 2))
    with pytest.raises(ValueError):
        proxy.get_next_trading_date(datetime.date(2018, 6, 29))


def test_per_id_tables_and_reference_look_ups(proxy):
    assert proxy.is_suspended("000001.XSHE", at(20180110, 15)) is True
    assert proxy.is_suspended("000001.XSHE", 20180112) is False
    assert proxy.get_dividend("000001.XSHE")["ex_dividend_date"].tolist() == [20180201, 20180301]
    assert proxy.get_dividend("110022.OF")["ex_dividend_date"].tolist() == [20180313]
    assert proxy.get_dividend("600000.XSHG").shape == (0,)
    curve = proxy.get_yield_curve(start_date=datetime.date(2018, 1, 4),
                                  end_date=datetime.date(2018, 1, 4), tenor="1Y")
    assert curve.index.tolist() == [pd.Timestamp("2018-01-04")]
    assert proxy.get_margin_info("IF1806")["long_margin_ratio"] == 0.12
    assert proxy.fee_schedule("110022.OF", True) == 0.015
    assert proxy.available_data_range("1d") == (datetime.date(2018, 1, 2),
                                                datetime.date(2018, 6, 29))


def test_snapshot_is_the_day_bar_up_to_the_time_asked(proxy):
    snapshot = proxy.current_snapshot("平安银行", "1d", at(20180201, 15))
    assert snapshot.order_book_id == "000001.XSHE"
    assert snapshot.datetime == at(20180201, 15)
    assert snapshot.last == pytest.approx(close_of(20180201))
    assert (snapshot.open, snapshot.high, snapshot.low) == (snapshot.last,) * 3
    assert snapshot.volume == 1e6
    # the previous close on the day's basis: the ex-rights factor went from 1.0 to 1.1 that day
    assert snapshot.prev_close == pytest.approx(close_of(20180131) / 1.1)
    assert math.isnan(snapshot.b1) and math.isnan(snapshot.a5_v)
    assert "last: 10.22" in repr(snapshot) or "last=10.22" in repr(snapshot)


def test_snapshot_of_a_day_without_trade_has_prices_of_zero_and_the_last_traded_close(proxy):
    snapshot = proxy.current_snapshot("000001.XSHE", "1d", at(20180110, 15))  # suspended
    assert (snapshot.open, snapshot.high, snapshot.low, snapshot.volume) == (0,) * 4
    assert snapshot.last == pytest.approx(close_of(20180109))  # never 0
    assert snapshot.prev_close == pytest.approx(close_of(20180109))
    future = proxy.current_snapshot("IF1806", "1d", at(20180301, 15))
    assert future.prev_settlement == pytest.approx(future.prev_close - 0.2)


@pytest.mark.parametrize("hour", [0, 9, 14])
def test_before_the_close_a_snapshot_shows_nothing_of_the_day(proxy, hour):
    snapshot = proxy.current_snapshot("000001.XSHE", "1d", at(20180201, hour))
    # on the ex-rights day the last price is the last close as traded, the previous close is
    # on the day's basis
    assert snapshot.last == pytest.approx(close_of(20180131))
    assert snapshot.prev_close == pytest.approx(close_of(20180131) / 1.1)
    assert (snapshot.open, snapshot.high, snapshot.low, snapshot.volume,
            snapshot.total_turnover) == (0,) * 5
    assert math.isnan(snapshot.limit_up)


@pytest.mark.parametrize("when", [at(20180201, 9), at(20180201, 15), at(20180110, 15),
                                  at(20180111, 9), at(20180112, 9), at(20180112, 15),
                                  at(20180102, 9)])
def test_the_snapshot_shows_the_last_price(proxy, when):
    last = proxy.current_snapshot("000001.XSHE", "1d", when).last
    assert last == pytest.approx(proxy.last_price("000001.XSHE", when), nan_ok=True)


@pytest.mark.parametrize("when, price", [
    (at(20180201, 15), close_of(20180201)),  # the day's close once its bar is out
    (at(20180201, 9), close_of(20180131)),  # before it, the last close as traded, not adjusted
    (at(20180112, 9), close_of(20180109)),  # the suspended days before have no trade
    (at(20180110, 15), close_of(20180109)),
    (datetime.date(2018, 2, 1), close_of(20180201)),  # a day stands for the whole day
    (at(20180102, 9), math.nan),  # nothing traded yet
])
def test_the_last_price_is_the_last_close_out_at_the_time(proxy, when, price):
    last = proxy.last_price("000001.XSHE", when)
    assert last == pytest.approx(price, nan_ok=True)


def test_a_damaged_table_a_query_meets_is_noted_by_its_proxy_alone(standard_bundle, tmp_path):
    # the first stock's third and fourth bar the other way round: its bars are refused as read
    import shutil

    import bcolz

    from tavril.data.bundle_folder import BundleFileError

    folder = str(tmp_path / "bundle")
    shutil.copytree(standard_bundle, folder)
    path = folder + "/stocks.bcolz/date"
    days = bcolz.open(path, mode="r")[:]
    days[[2, 3]] = days[[3, 2]]
    bcolz.carray(days, rootdir=path, mode="w").flush()
    damaged, sound = DataProxy(BaseDataSource(folder)), DataProxy(BaseDataSource(standard_bundle))
    # the errors that answer a query are no damage
    for query in (lambda p: p.history_bars("000001.XSHE", 3, "1m", "close", at(20180110)),
                  lambda p: p.get_yield_curve(at(20180110), at(20180110), "11Y"),
                  lambda p: p.get_bar("NOPE", at(20180110), "1d")):
        with pytest.raises(Exception) as raised:
            query(damaged)
        assert not isinstance(raised.value, BundleFileError)
    assert damaged.damage is None
    for query in (lambda p: p.get_bar("000001.XSHE", at(20180110), "1d"),
                  lambda p: p.history_bars("000001.XSHE", 3, "1d", "close", at(20180110)),
                  lambda p: p.last_price("000001.XSHE", at(20180110, 15))):
        clear_all_cached_functions()
        with pytest.raises(BundleFileError) as raised:
            query(damaged)
        assert damaged.damage is not None and "run backwards" in str(damaged.damage)
        first, damaged.damage = damaged.damage, None
        assert first is raised.value
        query(sound)
    assert sound.damage is None
