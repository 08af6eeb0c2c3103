import io
import os
import pickle

import bcolz
import numpy as np
import pytest

from support.bundles import (
    CALENDAR, check_line_map, open_entry, per_id_entries, standard_bundle,
    standard_bundle_without_public_funds, standard_description,
)
from tavril.data import bundle_writer as bw
from tavril.data.converter import StockBarConverter
from tavril.data.large_bundle import write_large_bundle

MANDATORY = set(bw.ENTRIES[:12])


class PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError("names a class: {}.{}".format(module, name))


def load_plain(path):
    with open(path, "rb") as stream:
        return PlainUnpickler(stream).load()


def test_standard_bundle_holds_the_sixteen_entries_each_with_a_sound_line_map(standard_bundle):
    assert set(os.listdir(standard_bundle)) == set(bw.ENTRIES)
    for name in per_id_entries():
        check_line_map(open_entry(standard_bundle, name))


def test_bundle_without_public_funds_holds_only_the_twelve_mandatory_entries(
        standard_bundle_without_public_funds):
    assert set(os.listdir(standard_bundle_without_public_funds)) == MANDATORY
    records = load_plain(os.path.join(standard_bundle_without_public_funds, bw.INSTRUMENTS))
    assert "PublicFund" not in {record["type"] for record in records}


@pytest.mark.parametrize("name", [bw.STOCKS, bw.INDEXES, bw.FUTURES, bw.FUNDS, bw.PUBLIC_FUNDS])
def test_day_bar_tables_start_with_the_day_and_store_prices_in_fixed_point(standard_bundle,
                                                                          name):
    table = open_entry(standard_bundle, name)
    assert table.names == ["date"] + list(bw.BAR_COLUMNS[name])
    for column in table.names:
        expected = (np.uint32 if column == "date" or column in bw.FIXED_POINT_FIELDS
                    else np.float64)
        assert table[column].dtype == expected, column


def test_stock_rows_hold_the_described_bars(standard_bundle):
    table = open_entry(standard_bundle, bw.STOCKS)
    line_map = table.attrs["line_map"]
    assert list(line_map) == ["000001.XSHE", "600000.XSHG", "601138.XSHG"]  # catalogue order
    start, end = line_map["000001.XSHE"]
    assert end - start == len(CALENDAR)
    rows = table[start:end]
    assert rows["date"].tolist() == CALENDAR
    i = np.arange(len(CALENDAR))
    assert rows["close"].tolist() == np.rint((10.0 + 0.01 * i) * 10000).astype(int).tolist()
    assert rows["volume"][CALENDAR.index(20180110)] == 0.0
    assert rows["limit_up"][1] == 110000  # 1.1 times the previous close
    late = table[slice(*line_map["601138.XSHG"])]
    assert late["date"][0] == 20180608 and len(late) == 16
    assert "000003.XSHE" not in line_map


def test_converter_gives_back_the_prices_written(standard_bundle):
    table = open_entry(standard_bundle, bw.FUTURES)
    start, end = table.attrs["line_map"]["IF1806"]
    stored = table["settlement"][start:end]
    assert StockBarConverter.field_type("settlement", stored.dtype) == np.float64
    settlement = StockBarConverter.convert("settlement", stored)
    i = np.arange(end - start)
    np.testing.assert_allclose(settlement, 4000 + 0.2 * i - 0.2, rtol=0, atol=1e-9)
    assert table["date"][end - 1] == 20180615


def test_factor_tables_hold_bar_times_and_default_rows(standard_bundle):
    ex = open_entry(standard_bundle, bw.EX_CUM_FACTOR)
    assert ex.names == ["start_date", "ex_cum_factor"]
    assert ex["start_date"].dtype == np.uint64 and ex["ex_cum_factor"].dtype == np.float64
    line_map = ex.attrs["line_map"]
    rows = ex[slice(*line_map["000001.XSHE"])]
    assert rows["start_date"].tolist() == [20180102000000, 20180201000000, 20180301000000]
    assert rows["ex_cum_factor"].tolist() == [1.0, 1.1, 1.21]
    assert ex[slice(*line_map["600000.XSHG"])].tolist() == [(20180102000000, 1.0)]
    assert ex[slice(*line_map["601138.XSHG"])].tolist() == [(20180608000000, 1.0)]
    start, end = line_map["160105.XSHE"]
    assert start == end  # described as an empty list
    assert "000001.XSHG" not in line_map and "IF88" not in line_map
    split = open_entry(standard_bundle, bw.SPLIT_FACTOR)
    assert split.names == ["start_date", "split_factor"]
    assert split[slice(*split.attrs["line_map"]["000001.XSHE"])].tolist() == [
        (20180102000000, 1.0), (20180301000000, 1.1)]


def test_dividend_tables_store_cash_in_ten_thousandths(standard_bundle):
    table = open_entry(standard_bundle, bw.DIVIDENDS)
    assert table.names == list(bw.DIVIDEND_COLUMNS)
    assert all(table[name].dtype == np.uint32 for name in table.names)
    assert table[slice(*table.attrs["line_map"]["000001.XSHE"])].tolist() == [
        (20180115, 20180131, 20180201, 20180201, 10000, 10),
        (20180215, 20180228, 20180301, 20180301, 5000, 10),
    ]
    start, end = table.attrs["line_map"]["600000.XSHG"]
    assert start == end
    public = open_entry(standard_bundle, bw.PUBLIC_FUND_DIVIDENDS)
    assert public[slice(*public.attrs["line_map"]["110022.OF"])].tolist() == [
        (20180303, 20180312, 20180313, 20180313, 500, 1)]


@pytest.mark.parametrize("name, order_book_id, days", [
    (bw.SUSPENDED_DAYS, "000001.XSHE", [20180110, 20180111]),
    (bw.SUSPENDED_DAYS, "000003.XSHE", []),
    (bw.ST_STOCK_DAYS, "600000.XSHG", [20180301, 20180302, 20180305, 20180306, 20180307,
                                       20180308, 20180309]),
    (bw.NON_SUBSCRIBABLE_DAYS, "110022.OF", [20180105, 20180212]),
    (bw.NON_REDEEMABLE_DAYS, "000198.OF", [20180228]),
])
def test_day_sets_are_single_column_arrays_of_days(standard_bundle, name, order_book_id, days):
    array = open_entry(standard_bundle, name)
    assert isinstance(array, bcolz.carray) and array.dtype == np.uint32
    start, end = array.attrs["line_map"][order_book_id]
    assert array[start:end].tolist() == days


def test_calendar_and_yield_curve(standard_bundle):
    calendar = open_entry(standard_bundle, bw.TRADING_DATES)
    assert isinstance(calendar, bcolz.carray) and calendar.dtype == np.uint32
    assert calendar[:].tolist() == CALENDAR
    curve = open_entry(standard_bundle, bw.YIELD_CURVE)
    assert curve.names[:8] == ["date", "S0", "M1", "M2", "M3", "M6", "M9", "Y1"]
    assert curve.names[-5:] == ["Y15", "Y20", "Y30", "Y40", "Y50"] and len(curve.names) == 22
    days = curve["date"][:].tolist()
    assert 20180110 not in days and days == sorted(days)
    assert np.isnan(curve["Y1"][days.index(20180111)])
    assert np.isnan(curve["S0"][0]) and not np.isnan(curve["S0"][2])


def test_instrument_file_is_a_list_of_plain_dicts(standard_bundle):
    records = load_plain(os.path.join(standard_bundle, bw.INSTRUMENTS))
    assert records == standard_description().instruments
    future = next(record for record in records if record["order_book_id"] == "IF1803")
    assert (future["type"], future["underlying_symbol"], future["margin_rate"],
            future["listed_date"], future["de_listed_date"], future["maturity_date"]) == (
        "Future", "IF", 0.12, "2017-07-24", "2018-03-16", "2018-03-16")


def test_plain_unpickler_refuses_a_stream_that_names_a_class():
    with pytest.raises(pickle.UnpicklingError):
        PlainUnpickler(io.BytesIO(pickle.dumps([{"d": np.float64(1.0)}]))).load()


def test_defaults_make_a_bundle_from_a_few_lines(tmp_path):
    path = bw.write_bundle(tmp_path / "b", instruments=[bw.stock("000001.XSHE", listed_date=20180103)],
                           bars={"000001.XSHE": {"close": [10.0, 10.5]}}, start=20180101,
                           end=20180110)
    calendar = open_entry(path, bw.TRADING_DATES)[:].tolist()
    assert calendar == [20180101, 20180102, 20180103, 20180104, 20180105, 20180108, 20180109,
                        20180110]
    stocks = open_entry(path, bw.STOCKS)
    assert stocks["date"][:].tolist() == [20180103, 20180104]  # from the listing day on
    assert stocks.attrs["line_map"] == {"000001.XSHE": [0, 2]}
    assert set(os.listdir(path)) == MANDATORY
    assert len(open_entry(path, bw.YIELD_CURVE)) == len(calendar)


def test_unsorted_calendar_is_written_as_given(tmp_path):
    path = bw.write_bundle(tmp_path / "b", trading_dates=[20180103, 20180102, 20180102])
    assert open_entry(path, bw.TRADING_DATES)[:].tolist() == [20180103, 20180102, 20180102]
    assert open_entry(path, bw.YIELD_CURVE)["date"][:].tolist() == [20180102, 20180103]


def _stock_spec(**fields):
    description = dict(instruments=[bw.stock("000001.XSHE")], bars={"000001.XSHE": {"close": [1.0]}})
    description.update(fields)
    return description


@pytest.mark.parametrize("fields, error", [
    (dict(bars={"000001.XSHE": {"date": [20180103, 20180102], "close": [1.0, 2.0]}}), ValueError),
    (dict(bars={"000001.XSHE": {"close": [1.0], "settlement": [1.0]}}), ValueError),
    (dict(bars={"600000.XSHG": {"close": [1.0]}}), ValueError),
    (dict(bars={"000001.XSHE": {"close": [-1.0]}}), ValueError),
    (dict(bars={"000001.XSHE": {"close": [float("nan")]}}), ValueError),
    (dict(bars={"000001.XSHE": {"close": [1.0, 2.0], "volume": [1.0]}}), ValueError),
    (dict(bars={"000001.XSHE": {"volume": [1.0]}}), ValueError),
    (dict(ex_factors={"000001.XSHE": [(20180102, 1.0), (20180102, 1.1)]}), ValueError),
    (dict(ex_factors={"000001.XSHE": [(20180102, 0.0)]}), ValueError),
    (dict(dividends={"000001.XSHE": [{"cash_before_tax": 1.0}]}), ValueError),
    (dict(suspended={"000001.XSHE": [20180230]}), ValueError),
    (dict(yield_curve={20180102: {"10y": 0.03}}), ValueError),
    (dict(instruments=[dict(bw.stock("000001.XSHE"), round_lot=np.int64(100))]), TypeError),
    (dict(instruments=[dict(bw.stock("000001.XSHE"), lots={100: 1})]), TypeError),
])
def test_bad_description_is_refused_before_the_folder_is_touched(tmp_path, fields, error):
    path = bw.write_bundle(tmp_path / "b", **_stock_spec())
    before = open_entry(path, bw.STOCKS)[:].tolist()
    with pytest.raises(error):
        bw.write_bundle(path, overwrite=True, **_stock_spec(**fields))
    assert open_entry(path, bw.STOCKS)[:].tolist() == before


def test_existing_folder_is_overwritten_only_when_asked(tmp_path):
    path = bw.write_bundle(tmp_path / "b", **_stock_spec())
    (tmp_path / "b" / "notes.txt").write_text("kept")
    with pytest.raises(FileExistsError):
        bw.write_bundle(path, **_stock_spec())
    bw.write_bundle(path, overwrite=True, **_stock_spec(public_funds=True))
    assert set(os.listdir(path)) == set(bw.ENTRIES) | {"notes.txt"}
    bw.write_bundle(path, overwrite=True, **_stock_spec())
    assert set(os.listdir(path)) == MANDATORY | {"notes.txt"}  # no stale public-fund entries


def test_low_level_writers_leave_out_the_line_map_when_asked(tmp_path):
    table = bw.write_table(str(tmp_path / "t.bcolz"), {"date": np.array([20180102], np.uint32)})
    assert "line_map" not in bcolz.open(table, mode="r").attrs
    array = bw.write_array(str(tmp_path / "a.bcolz"), [20180102], line_map={"x": (0, 5)})
    assert bcolz.open(array, mode="r").attrs["line_map"] == {"x": [0, 5]}


@pytest.fixture(scope="module")
def large_bundle(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("large") / "bundle")
    return write_large_bundle(path, n_instruments=120, years=2, seed=3)


def test_large_bundle_has_the_same_layout(large_bundle):
    path = large_bundle["path"]
    assert set(os.listdir(path)) == set(bw.ENTRIES)
    records = load_plain(os.path.join(path, bw.INSTRUMENTS))
    assert len(records) == large_bundle["instruments"]
    assert len({record["order_book_id"] for record in records}) == len(records)
    line_maps = {name: check_line_map(open_entry(path, name)) for name in per_id_entries()}
    for name in (bw.STOCKS, bw.INDEXES, bw.FUTURES, bw.FUNDS, bw.PUBLIC_FUNDS):
        table = open_entry(path, name)
        assert table.names == ["date"] + list(bw.BAR_COLUMNS[name])
    assert set(line_maps[bw.STOCKS]) == set(large_bundle["stocks"])
    assert "000001.XSHG" in line_maps[bw.INDEXES]
    kinds = {record["order_book_id"]: record["type"] for record in records}
    for order_book_id in line_maps[bw.EX_CUM_FACTOR]:
        assert kinds[order_book_id] in bw.ADJUSTED_KINDS


def test_large_bundle_suspended_days_are_the_zero_volume_days(large_bundle):
    path = large_bundle["path"]
    stocks = open_entry(path, bw.STOCKS)
    suspended = open_entry(path, bw.SUSPENDED_DAYS)
    for order_book_id, (start, end) in stocks.attrs["line_map"].items():
        rows = stocks[start:end]
        zero = rows["date"][rows["volume"] == 0].tolist()
        span = suspended.attrs["line_map"].get(order_book_id)
        assert zero == (suspended[span[0]:span[1]].tolist() if span else [])


def test_large_bundle_sample_stock_has_two_factor_changes_in_its_last_year(large_bundle):
    path = large_bundle["path"]
    ex = open_entry(path, bw.EX_CUM_FACTOR)
    rows = ex[slice(*ex.attrs["line_map"][large_bundle["sample_stock"]])]
    calendar = open_entry(path, bw.TRADING_DATES)[:]
    window_start = int(calendar[-250]) * 1000000
    assert (rows["start_date"] >= window_start).sum() >= 2
    assert np.all(np.diff(rows["ex_cum_factor"]) > 0)
