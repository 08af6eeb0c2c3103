import inspect
import os

import bcolz
import numpy as np
import pytest

from support.bundles import standard_bundle
from tavril.data import bundle_writer as bw
from tavril.data import ratio_table
from tavril.data.ratio_table import SimpleFactorStore


@pytest.fixture(scope="module")
def ex_store(standard_bundle):
    return SimpleFactorStore(os.path.join(standard_bundle, bw.EX_CUM_FACTOR))


@pytest.fixture(scope="module")
def split_store(standard_bundle):
    return SimpleFactorStore(os.path.join(standard_bundle, bw.SPLIT_FACTOR))


def test_module_and_class_layout():
    assert [name for name in vars(ratio_table) if not name.startswith("__")] == [
        "bcolz", "SimpleFactorStore"]
    assert SimpleFactorStore.__bases__ == (object,)
    assert [name for name in vars(SimpleFactorStore) if not name.startswith("__")] == [
        "get_factors"]
    assert str(inspect.signature(SimpleFactorStore.get_factors)) == "(self, order_book_id)"


def test_whole_table_is_held_in_memory_with_its_stored_columns(standard_bundle, ex_store):
    assert list(vars(ex_store)) == ["_index", "_table"]
    stored = bcolz.open(os.path.join(standard_bundle, bw.EX_CUM_FACTOR), "r")
    assert dict(ex_store._index) == stored.attrs["line_map"]
    assert isinstance(ex_store._table, np.ndarray)
    assert ex_store._table.dtype == stored.dtype
    np.testing.assert_array_equal(ex_store._table, stored[:])


def test_rows_of_one_id_are_a_view_in_stored_order(ex_store):
    rows = ex_store.get_factors("000001.XSHE")
    assert rows["start_date"].tolist() == [20180102000000, 20180201000000, 20180301000000]
    assert rows["ex_cum_factor"].tolist() == [1.0, 1.1, 1.21]
    again = ex_store.get_factors(order_book_id="000001.XSHE")
    assert rows is not again
    assert np.shares_memory(rows, ex_store._table) and np.shares_memory(rows, again)
    assert rows.base is ex_store._table or rows.base is ex_store._table.base


def test_absent_id_gives_none_and_empty_range_an_empty_array(ex_store):
    assert ex_store.get_factors("000001.XSHG") is None
    empty = ex_store.get_factors("160105.XSHE")
    assert empty is not None and empty.shape == (0,)
    assert empty.dtype.names == ("start_date", "ex_cum_factor")


def test_the_two_tables_are_independent(ex_store, split_store):
    assert split_store.get_factors("000001.XSHE").tolist() == [(20180102000000, 1.0),
                                                               (20180301000000, 1.1)]
    assert split_store.get_factors("510050.XSHG").tolist() == [(20180102000000, 1.0)]
    assert ex_store.get_factors("510050.XSHG").tolist() == [(20180102000000, 1.0),
                                                            (20180201000000, 1.05)]
    assert split_store._table.dtype.names == ("start_date", "split_factor")


@pytest.mark.parametrize("start, end", [(0, 4), (4, 4), (-1, 1), (2, 1), (0, 10 ** 30), (-10 ** 30, 1)])
def test_range_outside_the_table_is_a_clear_error(tmp_path, start, end):
    path = bw.write_table(str(tmp_path / "f.bcolz"), {
        "start_date": np.array([1, 2, 3], np.uint64), "ex_cum_factor": np.ones(3)},
        {"X": (start, end), "Y": (0, 3)})
    store = SimpleFactorStore(path)
    with pytest.raises(IndexError, match="X"):
        store.get_factors("X")
    assert len(store.get_factors("Y")) == 3


def test_construction_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        SimpleFactorStore(str(tmp_path / "missing.bcolz"))
    path = bw.write_table(str(tmp_path / "f.bcolz"), {"start_date": np.array([1], np.uint64)})
    with pytest.raises(KeyError):
        SimpleFactorStore(path)
