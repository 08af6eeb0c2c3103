import datetime
import inspect
import math
import os

import numpy as np
import pandas as pd
import pytest

from support.bundles import standard_bundle
from tavril.data import bundle_writer as bw
from tavril.data import rate_tenors, term_book
from tavril.data.bundle_folder import BundleFileError
from tavril.data.term_book import YieldCurveStore

LABELS = list(bw.TENORS)
# A small curve whose every value tells its tenor (the integer part, its position in LABELS)
# and its day (the hundredths, the day's position).
DAYS = [20180102, 20180103, 20180105, 20180108]


def value(label, day):
    return LABELS.index(label) + 0.01 * DAYS.index(day)


def write_curve(folder, days, curve):
    return bw.write_table(os.path.join(str(folder), bw.YIELD_CURVE), bw.yield_curve_columns(days, curve))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    curve = {label: [value(label, day) for day in DAYS] for label in LABELS}
    return YieldCurveStore(write_curve(tmp_path_factory.mktemp("curve"), DAYS, curve))


@pytest.fixture(scope="module")
def standard_store(standard_bundle):
    return YieldCurveStore(os.path.join(standard_bundle, bw.YIELD_CURVE))


def d(number, hour=0, minute=0):
    return datetime.datetime(number // 10000, number // 100 % 100, number % 100, hour, minute)


def test_module_and_class_layout():
    assert [name for name in vars(term_book) if not name.startswith("__")] == [
        "bcolz", "pd", "np", "rate_tenors", "YieldCurveStore"]
    assert term_book.rate_tenors is rate_tenors
    assert YieldCurveStore.__bases__ == (object,)
    assert [name for name in vars(YieldCurveStore) if not name.startswith("__")] == [
        "get_yield_curve", "get_risk_free_rate"]
    assert str(inspect.signature(YieldCurveStore.get_yield_curve)) == (
        "(self, start_date, end_date, tenor)")
    assert str(inspect.signature(YieldCurveStore.get_risk_free_rate)) == (
        "(self, start_date, end_date)")


def test_construction_keeps_the_table_open_and_the_days_in_memory(store):
    assert list(vars(store)) == ["_table", "_dates"]
    assert isinstance(store._dates, np.ndarray) and store._dates.tolist() == DAYS
    assert store._table.names[0] == "date"


@pytest.mark.parametrize("days, problem", [
    ([20180102, 20180105, 20180103, 20180108], "run backwards from 20180105 to 20180103"),
    ([20180102, 20180103, 20180103, 20180108], "repeat the day 20180103"),
    ([20180103, 20180102], "run backwards from 20180103 to 20180102"),
])
def test_curve_days_that_do_not_rise_are_the_bundles_fault(tmp_path, days, problem):
    curve = {label: [value(label, day) for day in DAYS[:len(days)]] for label in LABELS}
    columns = bw.yield_curve_columns(DAYS[:len(days)], curve)
    columns["date"] = np.array(days, dtype=columns["date"].dtype)
    table = bw.write_table(os.path.join(str(tmp_path), bw.YIELD_CURVE), columns)
    with pytest.raises(BundleFileError) as refused:
        YieldCurveStore(table)
    assert str(refused.value) == "the bundle table {} cannot be used: its curve days {}".format(
        table, problem)
    assert refused.value.path == table


def test_the_frame_holds_every_stored_column_in_stored_order_and_the_rate_reads_by_name(
        store, tmp_path):
    curve = {label: [value(label, day) for day in DAYS] for label in LABELS}
    columns = bw.yield_curve_columns(DAYS, curve)
    shuffled = {"note": np.arange(len(DAYS), dtype=np.float64)}  # no tenor's, first
    shuffled.update((name, columns[name]) for name in reversed(list(columns)))
    other = YieldCurveStore(bw.write_table(os.path.join(str(tmp_path), bw.YIELD_CURVE), shuffled))
    assert other._table.names[:2] == ["note", "Y50"] and other._table.names[-1] == "date"
    frame = other.get_yield_curve(d(20180102), d(20180108), None)
    # each stored column but the date, its first character moved to the end
    assert list(frame.columns) == ["oten"] + LABELS[::-1]
    assert frame["oten"].tolist() == [0.0, 1.0, 2.0, 3.0]
    expected = store.get_yield_curve(d(20180102), d(20180108), None)
    pd.testing.assert_frame_equal(frame[LABELS], expected)
    assert other.get_yield_curve(d(20180105), d(20180105), "oten").tolist() == [2.0]
    assert other.get_risk_free_rate(d(20180105), d(20190105)) == value("1Y", 20180105)


def test_a_curve_without_a_tenor_column_shows_the_others_and_fails_the_rate_on_it(tmp_path):
    curve = {label: [value(label, day) for day in DAYS] for label in LABELS}
    columns = {name: values for name, values in bw.yield_curve_columns(DAYS, curve).items()
               if name in ("date", "S0", "Y10")}
    store = YieldCurveStore(bw.write_table(os.path.join(str(tmp_path), bw.YIELD_CURVE), columns))
    assert list(store.get_yield_curve(d(20180102), d(20180108), None).columns) == ["0S", "10Y"]
    assert store.get_risk_free_rate(d(20180105), d(20180105)) == value("0S", 20180105)
    with pytest.raises(KeyError):
        store.get_risk_free_rate(d(20180105), d(20190105))  # "1Y"
    with pytest.raises(KeyError):
        store.get_yield_curve(d(20180105), d(20180105), "1Y")


def test_missing_table_fails_with_the_reader_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        YieldCurveStore(str(tmp_path / bw.YIELD_CURVE))


def test_one_curve_day_gives_a_one_row_frame_of_label_columns(store):
    frame = store.get_yield_curve(d(20180103), d(20180103), None)
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == LABELS
    assert list(frame.index) == [pd.Timestamp("2018-01-03")] and frame.index.name is None
    assert frame.loc[pd.Timestamp("2018-01-03"), "10Y"] == value("10Y", 20180103)


def test_a_tenor_gives_one_column_by_its_label_only(store):
    series = store.get_yield_curve(d(20180103), d(20180105), "10Y")
    assert isinstance(series, pd.Series) and series.name == "10Y"
    assert series.tolist() == [value("10Y", 20180103), value("10Y", 20180105)]
    with pytest.raises(KeyError):
        store.get_yield_curve(d(20180103), d(20180105), "Y10")


@pytest.mark.parametrize("start, end, days", [
    (20180104, 20180104, []),                  # a day inside the table without a curve
    (20180109, 20180109, []),                  # after the last curve day
    (20171201, 20171229, []),                  # wholly before the first
    (20171201, 20190101, DAYS),                # around the whole table
    (20180103, 20180108, DAYS[1:]),            # the last curve day included
    (20180107, 20180106, []),                  # start after end, no curve day between
])
def test_rows_are_the_curve_days_from_start_to_end(store, start, end, days):
    frame = store.get_yield_curve(d(start), d(end), None)
    assert list(frame.columns) == LABELS
    assert [t.strftime("%Y%m%d") for t in frame.index] == [str(day) for day in days]
    assert frame["0S"].tolist() == [value("0S", day) for day in days]


def test_start_after_end_with_a_curve_day_between_gives_none(store):
    assert store.get_yield_curve(d(20180108), d(20180102), None) is None
    assert store.get_yield_curve(d(20180108), d(20180102), "1Y") is None


def test_empty_series_for_a_tenor_on_a_day_without_curve(store):
    series = store.get_yield_curve(d(20180104), d(20180104), "1Y")
    assert isinstance(series, pd.Series) and len(series) == 0 and series.name == "1Y"


def test_days_are_calendar_days_whatever_the_time_or_type(store):
    expected = store.get_yield_curve(d(20180103), d(20180105), None)
    for start, end in [(d(20180103, 23, 59), d(20180105, 0, 1)),
                       (datetime.date(2018, 1, 3), datetime.date(2018, 1, 5)),
                       (pd.Timestamp("2018-01-03 15:00"), pd.Timestamp("2018-01-05 09:30"))]:
        pd.testing.assert_frame_equal(store.get_yield_curve(start, end, None), expected)


@pytest.mark.parametrize("days, label", [(0, "0S"), (365, "1Y"), (3650, "10Y"), (-5, "0S"),
                                         (40, "1M")])
def test_rate_reads_the_column_of_the_period_tenor(store, days, label):
    start = d(20180105)
    rate = store.get_risk_free_rate(start, start + datetime.timedelta(days=days))
    assert rate == value(label, 20180105) and isinstance(rate, float)


@pytest.mark.parametrize("start, curve_day", [
    (20180105, 20180105), (20180104, 20180103), (20180107, 20180105), (20171229, 20180102),
    (20180201, 20180108), (20180108, 20180108),
])
def test_rate_is_read_on_the_last_curve_day_on_or_before_the_start(store, start, curve_day):
    assert store.get_risk_free_rate(d(start, 15), d(start)) == value("0S", curve_day)


def test_rate_steps_back_over_missing_yields_of_its_column(standard_store):
    # "1Y" is missing on 20180111 and 20180110 has no curve: the rate comes from 20180109
    rate = standard_store.get_risk_free_rate(d(20180111), d(20190111))
    expected = standard_store.get_yield_curve(d(20180109), d(20180109), "1Y").iloc[0]
    assert rate == expected and not math.isnan(rate)


@pytest.mark.parametrize("start", [20180102, 20180103, 20171201])
def test_no_yield_up_to_the_start_gives_nan_not_the_latest_row(standard_store, start):
    # "0S" is missing on the first two curve days; nothing earlier can stand in
    rate = standard_store.get_risk_free_rate(d(start), d(start))
    assert isinstance(rate, float) and math.isnan(rate)
    assert not math.isnan(standard_store.get_risk_free_rate(d(20180104), d(20180104)))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_rate_is_the_stored_scalar_of_the_column_type(tmp_path, dtype):
    curve = {label: [value(label, day) for day in DAYS] for label in LABELS}
    columns = {name: values if name == "date" else values.astype(dtype)
               for name, values in bw.yield_curve_columns(DAYS, curve).items()}
    columns["S0"][[0, 1, 3]] = np.nan  # "0S" only on 20180105
    store = YieldCurveStore(bw.write_table(os.path.join(str(tmp_path), bw.YIELD_CURVE), columns))
    rate = store.get_risk_free_rate(d(20180105), d(20180105))
    assert type(rate) is dtype and rate == dtype(value("0S", 20180105))
    stepped_back = store.get_risk_free_rate(d(20180108), d(20180108))
    assert type(stepped_back) is dtype and stepped_back == rate
    missing = store.get_risk_free_rate(d(20180103), d(20180103))
    assert type(missing) is dtype and np.isnan(missing)


def test_a_table_without_rows(tmp_path):
    store = YieldCurveStore(write_curve(tmp_path, [], {}))
    assert math.isnan(store.get_risk_free_rate(d(20180104), d(20180104)))
    frame = store.get_yield_curve(d(20180101), d(20181231), None)
    assert frame.empty and list(frame.columns) == LABELS


def test_tenor_choice_is_looked_up_at_call_time(store, monkeypatch):
    monkeypatch.setattr(rate_tenors, "get_tenor_for", lambda start, end: "50Y")
    assert store.get_risk_free_rate(d(20180105), d(20180105)) == value("50Y", 20180105)


@pytest.mark.parametrize("call, error", [
    (lambda s: s.get_yield_curve(None, d(20180105), None), AttributeError),
    (lambda s: s.get_risk_free_rate(20180105, 20180106), AttributeError),
    (lambda s: s.get_yield_curve(d(20180105), d(20180105)), TypeError),
])
def test_argument_errors_reach_the_caller(store, call, error):
    with pytest.raises(error):
        call(store)
