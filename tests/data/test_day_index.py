import datetime
import inspect
import os

import numpy as np
import pandas as pd
import pytest

from support.bundles import standard_bundle
from tavril.data import bundle_writer as bw
from tavril.data import day_index
from tavril.data.day_index import DateSet
from tavril.utils import compat

SUSPENDED = [20180110, 20180111]


@pytest.fixture
def suspended(standard_bundle):
    compat.clear_all_cached_functions()
    yield DateSet(os.path.join(standard_bundle, bw.SUSPENDED_DAYS))
    compat.clear_all_cached_functions()


def day_set(tmp_path, days, line_map):
    return DateSet(bw.write_array(str(tmp_path / "set.bcolz"), days, bw.DAY, line_map))


def test_module_and_class_layout():
    assert [name for name in vars(day_index) if not name.startswith("__")] == [
        "bcolz", "np", "lru_cache", "DateSet"]
    assert day_index.lru_cache is compat.lru_cache
    assert DateSet.__bases__ == (object,)
    assert [name for name in vars(DateSet) if not name.startswith("__")] == [
        "_get_set", "get_days", "contains"]
    assert str(inspect.signature(DateSet.contains)) == "(self, order_book_id, dates)"
    assert str(inspect.signature(DateSet.get_days)) == "(self, order_book_id)"


def test_get_set_is_memoised_through_the_registry(suspended):
    get_set = vars(DateSet)["_get_set"]
    assert get_set in compat.cached_functions
    assert hasattr(get_set, "cache_info") and get_set.cache_info().maxsize is None
    first = suspended._get_set(0, 2)
    assert first == set(SUSPENDED) and suspended._get_set(0, 2) is first
    assert all(type(d) is int for d in first)
    compat.clear_all_cached_functions()
    assert suspended._get_set(0, 2) is not first


def test_construction_reads_the_whole_array(standard_bundle, suspended):
    assert list(vars(suspended)) == ["_index", "_dates"]
    assert isinstance(suspended._dates, np.ndarray)
    assert suspended._dates.tolist() == SUSPENDED


def test_get_days_gives_the_memoised_set_itself(suspended):
    days = suspended.get_days("000001.XSHE")
    assert days == set(SUSPENDED) and suspended.get_days("000001.XSHE") is days
    assert suspended.get_days("600000.XSHG") == [] and type(
        suspended.get_days("600000.XSHG")) is list
    assert suspended.get_days("000003.XSHE") == set()  # an empty range


@pytest.mark.parametrize("element", [
    20180110,
    20180110150000,
    np.int64(20180110),
    np.uint64(20180110093000),
    datetime.date(2018, 1, 10),
    datetime.datetime(2018, 1, 10, 15),
    pd.Timestamp("2018-01-10 09:31"),
])
def test_every_form_of_a_day_gives_the_same_answer(suspended, element):
    assert suspended.contains("000001.XSHE", [element, 20180112]) == [True, False]


def test_answers_follow_the_order_of_the_dates(suspended):
    dates = (20180111, 20180109, 20180110000000, 20180112)
    assert suspended.contains("000001.XSHE", dates) == [True, False, True, False]
    assert suspended.contains("000001.XSHE", np.array([20180110, 20180105])) == [True, False]


def test_threshold_is_strict(tmp_path):
    store = day_set(tmp_path, [100000000, 100], {"A": (0, 2)})
    assert store.contains("A", [100000000, 100000001, 100999999]) == [True, True, True]
    assert store.contains("A", [101000000, np.uint64(100000000)]) == [False, True]
    assert store.contains("A", [True, 100]) == [False, True]


def test_empty_dates_and_absent_ids(suspended):
    assert suspended.contains("000001.XSHE", []) == []
    assert suspended.contains("NOTHING", []) == []
    # Nothing is converted for an absent id, so even unconvertible elements give False.
    assert suspended.contains("NOTHING", ["a", 1.5, None]) == [False, False, False]
    assert suspended.contains("000003.XSHE", [20180110]) == [False]


@pytest.mark.parametrize("element", ["20180110", 20180110.0, np.int32(20180110)])
def test_elements_of_other_types_are_read_as_dates(suspended, element):
    with pytest.raises(AttributeError):
        suspended.contains("000001.XSHE", [20180110, element])


def test_absent_id_needs_a_sized_collection(suspended):
    with pytest.raises(TypeError):
        suspended.contains("NOTHING", (d for d in [1, 2]))


def test_dates_may_be_any_iterable_for_a_present_id(suspended):
    assert suspended.contains("000001.XSHE", iter([20180110])) == [True]


def test_day_sets_of_the_bundle(standard_bundle):
    st = DateSet(os.path.join(standard_bundle, bw.ST_STOCK_DAYS))
    assert st.contains("600000.XSHG", [20180228, 20180301, 20180309, 20180312]) == [
        False, True, True, False]
    blocked = DateSet(os.path.join(standard_bundle, bw.NON_SUBSCRIBABLE_DAYS))
    assert blocked.get_days("110022.OF") == {20180105, 20180212}


@pytest.mark.parametrize("start, end", [(0, 3), (-1, 1), (2, 1), (0, 10 ** 30), (-10 ** 30, 1)])
def test_range_outside_the_array_is_a_clear_error(tmp_path, start, end):
    store = day_set(tmp_path, [20180102, 20180103], {"X": (start, end)})
    with pytest.raises(IndexError, match="rows .* of 'X'"):
        store.contains("X", [20180102])
    with pytest.raises(IndexError, match="rows .* of 'X'"):
        store.get_days("X")


def test_construction_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        DateSet(str(tmp_path / "missing.bcolz"))
    with pytest.raises(KeyError):
        day_set(tmp_path, [20180102], None)
