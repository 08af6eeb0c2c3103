import inspect
import os

import numpy as np
import pytest

from support.bundles import standard_bundle
from tavril.data import bundle_writer as bw
from tavril.data import payout_table
from tavril.data.payout_table import DividendStore

LAYOUT = [("announcement_date", "<u4"), ("book_closure_date", "<u4"),
          ("ex_dividend_date", "<u4"), ("payable_date", "<u4"),
          ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")]


@pytest.fixture(scope="module")
def dividends(standard_bundle):
    return DividendStore(os.path.join(standard_bundle, bw.DIVIDENDS))


def raw_table(tmp_path, cash, line_map, name="d.bcolz", **overrides):
    n = len(cash)
    columns = {"announcement_date": np.full(n, 20180101, np.uint32),
               "closure_date": np.full(n, 20180110, np.uint32),
               "ex_date": np.arange(20180111, 20180111 + n, dtype=np.uint32),
               "payable_date": np.full(n, 20180120, np.uint32),
               "cash_before_tax": np.asarray(cash, np.uint32),
               "round_lot": np.full(n, 10, np.uint32)}
    columns.update(overrides)
    return bw.write_table(str(tmp_path / name), columns, line_map)


def test_module_and_class_layout():
    assert [name for name in vars(payout_table) if not name.startswith("__")] == [
        "bcolz", "np", "DividendStore"]
    assert DividendStore.__bases__ == (object,)
    assert [name for name in vars(DividendStore) if not name.startswith("__")] == [
        "get_dividend"]
    assert str(inspect.signature(DividendStore.get_dividend)) == "(self, order_book_id)"


def test_records_take_the_systems_names_and_types(dividends):
    assert list(vars(dividends)) == ["_index", "_table"]
    assert dividends._table.dtype == np.dtype(LAYOUT)
    rows = dividends.get_dividend("000001.XSHE")
    assert rows.tolist() == [(20180115, 20180131, 20180201, 20180201, 1.0, 10),
                             (20180215, 20180228, 20180301, 20180301, 0.5, 10)]
    assert np.shares_memory(rows, dividends._table)
    assert np.shares_memory(rows, dividends.get_dividend(order_book_id="000001.XSHE"))


def test_cash_is_divided_by_ten_thousand(tmp_path):
    store = DividendStore(raw_table(tmp_path, [12345, 0, 7], {"A": (0, 2), "B": (2, 3)}))
    cash = store.get_dividend("A")["dividend_cash_before_tax"]
    assert cash.tolist() == [1.2345, 0.0] and cash.dtype == np.float64
    assert store.get_dividend("B")["dividend_cash_before_tax"][0] == 7 / 10000.0
    assert store.get_dividend("B")["ex_dividend_date"][0] == 20180113


def test_absent_id_gives_none_and_empty_range_an_empty_array(dividends):
    assert dividends.get_dividend("000001.XSHG") is None
    empty = dividends.get_dividend("600000.XSHG")
    assert empty.shape == (0,) and empty.dtype == np.dtype(LAYOUT)


def test_public_fund_store_is_independent(standard_bundle, dividends):
    public = DividendStore(os.path.join(standard_bundle, bw.PUBLIC_FUND_DIVIDENDS))
    assert public._table.dtype == dividends._table.dtype
    assert public.get_dividend("110022.OF").tolist() == [
        (20180303, 20180312, 20180313, 20180313, 0.05, 1)]
    assert dividends.get_dividend("110022.OF") is None


def test_stored_columns_of_other_integer_types_are_converted(tmp_path):
    path = raw_table(tmp_path, [5], {"A": (0, 1)},
                     round_lot=np.array([100], np.int64),
                     announcement_date=np.array([20180101], np.uint64))
    rows = DividendStore(path).get_dividend("A")
    assert rows.dtype == np.dtype(LAYOUT)
    assert rows["round_lot"][0] == 100 and rows["announcement_date"][0] == 20180101


@pytest.mark.parametrize("start, end", [(0, 4), (-2, 1), (3, 2), (0, 10 ** 30), (-10 ** 30, 1)])
def test_range_outside_the_table_is_a_clear_error(tmp_path, start, end):
    store = DividendStore(raw_table(tmp_path, [1, 2, 3], {"X": (start, end)}))
    with pytest.raises(IndexError, match="X"):
        store.get_dividend("X")


@pytest.mark.parametrize("missing", ["closure_date", "cash_before_tax", "round_lot"])
def test_missing_stored_column_fails_construction(tmp_path, missing):
    columns = {"announcement_date": [1], "closure_date": [1], "ex_date": [1],
               "payable_date": [1], "cash_before_tax": [1], "round_lot": [1]}
    del columns[missing]
    path = bw.write_table(str(tmp_path / "d.bcolz"),
                          {k: np.array(v, np.uint32) for k, v in columns.items()}, {"A": (0, 1)})
    with pytest.raises(KeyError):
        DividendStore(path)


def test_missing_line_map_or_folder_fails_construction(tmp_path):
    with pytest.raises(FileNotFoundError):
        DividendStore(str(tmp_path / "missing.bcolz"))
    path = raw_table(tmp_path, [1], None)
    with pytest.raises(KeyError):
        DividendStore(path)
