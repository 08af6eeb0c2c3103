"""Arrays and structured rows read in place; dates to and from their integer forms."""
import ctypes
import datetime

import numpy as np
import pytest

from support.exporters import ctypes_copy, shown_as


def test_columns_are_read_in_place_with_any_stride(probe):
    values = np.arange(10, dtype=np.float64)
    assert probe.column_sum(values) == 45.0
    assert probe.column_sum(values[::3]) == 0 + 3 + 6 + 9
    assert probe.column_sum(np.empty(0)) == 0


@pytest.mark.parametrize("array, error", [
    (np.arange(3, dtype=np.int32), "array of int32, expected float64"),
    (np.zeros((2, 2)), "one-dimensional"),
    ([1.0, 2.0], "bytes-like object is required"),
])
def test_columns_of_the_wrong_kind_are_refused(probe, array, error):
    with pytest.raises((TypeError, ValueError), match=error):
        probe.column_sum(array)


@pytest.mark.parametrize("index", [-1, 3, 2 ** 40])
def test_every_element_index_is_checked(probe, index):
    with pytest.raises(IndexError):
        probe.column_at(np.array([1, 2, 3], dtype=np.int64), index)


def test_structured_rows_by_field_name(probe):
    rows = np.array([(20200102, 1.5), (20200103, 2.5)], dtype=[("date", "<u4"), ("close", "<f8")])
    assert probe.record_at(rows, 1, "date") == 20200103
    assert probe.record_at(rows, 0, "close") == 1.5
    with pytest.raises(KeyError):
        probe.record_at(rows, 0, "open")
    with pytest.raises(IndexError):
        probe.record_at(rows, 2, "close")
    wrong = np.array([(1, 2)], dtype=[("date", "<i8"), ("close", "<f8")])
    with pytest.raises(TypeError, match="field 'date' holds int64"):
        probe.record_at(wrong, 0, "date")



def test_buffers_of_any_exporter_are_read_as_they_describe_themselves(probe):
    # ctypes gives no strides (packed rows); a reversed memoryview gives negative ones.
    assert probe.column_sum((ctypes.c_double * 4)(1.0, 2.0, 3.0, 4.5)) == 10.5
    assert probe.column_sum(memoryview(np.arange(5, dtype=np.float64))[::-2]) == 4 + 2 + 0
    rows = np.array([(20200102, 1.5), (20200103, 2.5)], dtype=[("date", "<u4"), ("close", "<f8")])
    copy = ctypes_copy(rows)
    assert probe.record_at(copy, 1, "date") == 20200103 and probe.record_at(copy, 1, "close") == 2.5
    with pytest.raises(ValueError, match="one-dimensional"):
        probe.column_sum(ctypes.c_double(1.0))
    with pytest.raises(ValueError, match="one-dimensional"):
        probe.column_sum((ctypes.c_double * 2 * 2)())
    narrow = shown_as(ctypes.c_uint32, 2, rows.dtype)  # 4-byte items shown as 12-byte records
    with pytest.raises(TypeError, match="records of 12 bytes"):
        probe.record_at(narrow, 1, "close")

def test_dates_and_their_integer_forms(probe):
    assert probe.date_of_int(20240229) == datetime.date(2024, 2, 29)
    assert probe.datetime_of_int(20240229093000) == datetime.datetime(2024, 2, 29, 9, 30)
    assert probe.int_of_date(datetime.date(1999, 12, 31)) == 19991231
    assert probe.int_of_date(datetime.datetime(2001, 2, 3, 4, 5, 6)) == 20010203040506
    with pytest.raises(ValueError, match="day is out of range for month"):
        probe.date_of_int(20230229)
    with pytest.raises(ValueError, match="year 0 is out of range"):
        probe.date_of_int(229)
    with pytest.raises(TypeError):
        probe.int_of_date("20200101")


@pytest.mark.parametrize("start, days", [(20200101, 0), (20200228, 1), (20191231, 366), (20240301, -1),
                                         (19700101, -1), (99991231, 0), (10000101, 10 ** 5)])
def test_date_arithmetic_matches_the_host(probe, start, days):
    d = datetime.date(start // 10000, start // 100 % 100, start % 100) + datetime.timedelta(days=days)
    assert probe.add_days(start, days) == d.year * 10000 + d.month * 100 + d.day
