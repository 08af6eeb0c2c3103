import inspect
import os

import bcolz
import numpy as np
import pytest

from support.bundles import CALENDAR, standard_bundle
from tavril.data import bundle_writer as bw
from tavril.data import ohlc_table
from tavril.data.converter import FutureDayBarConverter, StockBarConverter
from tavril.data.ohlc_table import DayBarStore
from tavril.utils.compat import clear_all_cached_functions, lru_cache

STOCK_FIELDS = ["open", "close", "high", "low", "limit_up", "limit_down", "volume",
                "total_turnover"]


class RecordingConverter(object):
    """Converts like the stock converter and notes every call it gets."""

    def __init__(self):
        self.calls = []

    def field_type(self, name, stored_dtype):
        self.calls.append(("field_type", name, stored_dtype))
        return StockBarConverter.field_type(name, stored_dtype)

    def convert(self, name, values):
        self.calls.append(("convert", name, values.copy()))
        return StockBarConverter.convert(name, values)


@pytest.fixture(scope="module")
def stocks(standard_bundle):
    return DayBarStore(os.path.join(standard_bundle, bw.STOCKS), StockBarConverter)


def small_table(tmp_path, columns, line_map, name="bars.bcolz"):
    return bw.write_table(str(tmp_path / name), columns, line_map)


def test_module_holds_its_imports_then_the_store():
    names = [name for name in vars(ohlc_table) if not name.startswith("__")]
    assert names == ["bcolz", "np", "six", "gettext", "DayBarStore"]
    assert ohlc_table.bcolz is bcolz and ohlc_table.np is np


def test_store_class_members_and_signatures():
    assert DayBarStore.__bases__ == (object,)
    members = [name for name in vars(DayBarStore) if not name.startswith("__")
               or name == "__init__"]
    assert members == ["__init__", "_remove_", "get_bars", "get_date_range"]
    assert isinstance(vars(DayBarStore)["_remove_"], staticmethod)
    assert str(inspect.signature(DayBarStore.get_bars)) == "(self, order_book_id, fields=None)"
    assert str(inspect.signature(DayBarStore)) == "(main, converter)"


def test_construction_keeps_the_open_table_its_line_map_and_the_converter(standard_bundle,
                                                                           stocks):
    assert list(vars(stocks)) == ["_table", "_index", "_converter"]
    assert isinstance(stocks._table, bcolz.ctable) and stocks._table.mode == "r"
    expected = bcolz.open(os.path.join(standard_bundle, bw.STOCKS), "r").attrs["line_map"]
    assert dict(stocks._index) == expected
    assert stocks._converter is StockBarConverter


def test_all_fields_give_the_day_bar_array(stocks):
    bars = stocks.get_bars("000001.XSHE")
    assert list(bars.dtype.names) == ["datetime"] + STOCK_FIELDS
    assert bars.dtype["datetime"] == np.uint64
    assert all(bars.dtype[name] == np.float64 for name in STOCK_FIELDS)
    assert bars["datetime"].tolist() == [day * 1000000 for day in CALENDAR]
    i = np.arange(len(CALENDAR))
    np.testing.assert_allclose(bars["close"], 10.0 + 0.01 * i, rtol=0, atol=1e-9)
    assert bars["volume"][CALENDAR.index(20180110)] == 0.0


def test_keyword_arguments_and_a_new_array_each_call(stocks):
    first = stocks.get_bars(order_book_id="600000.XSHG", fields=None)
    second = stocks.get_bars("600000.XSHG")
    assert first is not second and np.array_equal(first, second)
    assert not np.shares_memory(first, second)


def test_id_without_rows_prints_one_line_and_gives_none(stocks, capsys):
    assert stocks.get_bars("000003.XSHE") is None
    assert capsys.readouterr().out == "No data for 000003.XSHE\n"
    with pytest.raises(KeyError):
        stocks.get_date_range("000003.XSHE")
    assert capsys.readouterr().out == ""


def test_no_data_line_is_translated_at_call_time(stocks, capsys, monkeypatch):
    monkeypatch.setattr(ohlc_table, "gettext", lambda message: "没有数据 " + message)
    assert stocks.get_bars("NOTHING", ["close"]) is None
    assert capsys.readouterr().out == "没有数据 No data for NOTHING\n"


def test_one_field_gives_the_converted_column_without_asking_its_type(standard_bundle):
    converter = RecordingConverter()
    store = DayBarStore(os.path.join(standard_bundle, bw.STOCKS), converter)
    close = store.get_bars("601138.XSHG", ["close"])
    assert close.dtype == np.float64 and close.shape == (16,)
    np.testing.assert_allclose(close, 15.0 + 0.1 * np.arange(16), rtol=0, atol=1e-9)
    assert [call[:2] for call in converter.calls] == [("convert", "close")]
    assert converter.calls[0][2].dtype == np.uint32  # the stored values, only the id's rows
    assert converter.calls[0][2].shape == (16,)


def test_types_are_asked_in_request_order_before_any_conversion(standard_bundle):
    converter = RecordingConverter()
    store = DayBarStore(os.path.join(standard_bundle, bw.STOCKS), converter)
    bars = store.get_bars("600000.XSHG", ["volume", "close"])
    assert [call[:2] for call in converter.calls] == [
        ("field_type", "volume"), ("field_type", "close"), ("convert", "volume"),
        ("convert", "close")]
    assert converter.calls[0][2] == np.float64 and converter.calls[1][2] == np.uint32
    assert list(bars.dtype.names) == ["datetime", "volume", "close"]


@pytest.mark.parametrize("fields, names", [
    (["close", "open"], ["datetime", "close", "open"]),
    (["datetime", "close"], ["datetime", "close"]),
    (["close", "datetime", "open"], ["datetime", "close", "open"]),
    ([], ["datetime"]),
])
def test_several_fields_give_datetime_first_then_the_request_order(stocks, fields, names):
    bars = stocks.get_bars("000001.XSHE", fields)
    assert list(bars.dtype.names) == names
    assert len(bars) == len(CALENDAR)
    assert bars["datetime"][0] == 20180102000000


def test_datetime_is_taken_out_of_the_callers_list(stocks):
    fields = ["datetime", "close"]
    stocks.get_bars("000001.XSHE", fields)
    assert fields == ["close"]
    fields = ["datetime", "close", "datetime"]
    with pytest.raises(KeyError):  # only the first one goes: the second is read as a column
        stocks.get_bars("000001.XSHE", fields)
    assert fields == ["close", "datetime"]


def test_one_name_counts_before_datetime_is_taken_out(stocks):
    only = stocks.get_bars("000001.XSHE", ["volume"])
    assert only.dtype.names is None and only[CALENDAR.index(20180111)] == 0.0
    with pytest.raises(KeyError):
        stocks.get_bars("000001.XSHE", ["datetime"])  # one name: read as a column


def test_fields_that_cannot_be_edited_fail_when_datetime_goes(stocks):
    with pytest.raises(AttributeError):
        stocks.get_bars("000001.XSHE", ("close", "open"))
    assert stocks.get_bars("000001.XSHE", ("close",)).shape == (len(CALENDAR),)


@pytest.mark.parametrize("fields", [["nothing"], ["close", "nothing"]])
def test_unknown_field_is_a_key_error_not_the_no_data_line(stocks, capsys, fields):
    with pytest.raises(KeyError):
        stocks.get_bars("000001.XSHE", fields)
    assert capsys.readouterr().out == ""


def test_date_range_gives_the_first_and_last_stored_day(stocks, standard_bundle):
    assert stocks.get_date_range("000001.XSHE") == (20180102, 20180629)
    assert stocks.get_date_range("601138.XSHG") == (20180608, 20180629)
    futures = DayBarStore(os.path.join(standard_bundle, bw.FUTURES), FutureDayBarConverter)
    assert futures.get_date_range("IF1803") == (20180102, 20180316)
    assert futures.get_bars("IF1806", ["settlement"])[-1] == pytest.approx(4000 + 0.2 * 113 - 0.2)


def test_table_with_one_bar_column_and_a_one_row_id(tmp_path):
    path = small_table(tmp_path, {"date": np.array([20180102, 20180103, 20180104], np.uint32),
                                  "close": np.array([10.0, 11.0, 12.0])},
                       {"A": (0, 2), "B": (2, 3), "E": (1, 1)})
    store = DayBarStore(path, StockBarConverter)
    only = store.get_bars("A")  # one column besides date: the column alone
    assert only.dtype.names is None and only.tolist() == [10.0, 11.0]
    assert store.get_date_range("B") == (20180104, 20180104)
    assert store.get_bars("E").shape == (0,)


def test_empty_range_gives_zero_rows(tmp_path):
    path = small_table(tmp_path, {"date": np.array([20180102, 20180103], np.uint32),
                                  "open": np.array([1.0, 2.0]), "close": np.array([1.5, 2.5])},
                       {"E": (1, 1)})
    bars = DayBarStore(path, StockBarConverter).get_bars("E")
    assert bars.shape == (0,) and list(bars.dtype.names) == ["datetime", "open", "close"]


@pytest.mark.parametrize("start, end", [(0, 4), (3, 5), (-1, 2), (2, 1), (0, 10 ** 30), (-10 ** 30, 2)])
def test_range_outside_the_table_is_a_clear_error(tmp_path, start, end):
    path = small_table(tmp_path, {"date": np.array([20180102, 20180103, 20180104], np.uint32),
                                  "open": np.array([1.0, 2.0, 3.0]),
                                  "close": np.array([1.5, 2.5, 3.5])},
                       {"X": (start, end)})
    store = DayBarStore(path, StockBarConverter)
    for call in (lambda: store.get_bars("X"), lambda: store.get_bars("X", ["close"]),
                 lambda: store.get_date_range("X")):
        with pytest.raises(IndexError, match="X"):
            call()


def test_date_range_of_an_empty_range_is_an_error_not_a_neighbours_day(tmp_path):
    path = small_table(tmp_path, {"date": np.array([20180102, 20180103], np.uint32),
                                  "close": np.array([1.0, 2.0])}, {"E": (0, 0), "F": (2, 2)})
    store = DayBarStore(path, StockBarConverter)
    for order_book_id in ("E", "F"):
        with pytest.raises(IndexError, match=order_book_id):
            store.get_date_range(order_book_id)


def test_construction_failures_come_from_bcolz_and_the_line_map(tmp_path):
    with pytest.raises(FileNotFoundError):
        DayBarStore(str(tmp_path / "missing.bcolz"), StockBarConverter)
    path = bw.write_table(str(tmp_path / "plain.bcolz"),
                          {"date": np.array([20180102], np.uint32), "close": [1.0]})
    with pytest.raises(KeyError):
        DayBarStore(path, StockBarConverter)


def test_remove_takes_out_the_first_equal_element_or_nothing():
    items = ["a", "datetime", "b", "datetime"]
    assert DayBarStore._remove_(items, "datetime") is None
    assert items == ["a", "b", "datetime"]
    DayBarStore._remove_(items, "zzz")
    assert items == ["a", "b", "datetime"]
    with pytest.raises(TypeError):
        DayBarStore._remove_(items)


def test_converter_errors_reach_the_caller(standard_bundle):
    class Failing(RecordingConverter):
        def convert(self, name, values):
            raise ZeroDivisionError(name)

    store = DayBarStore(os.path.join(standard_bundle, bw.STOCKS), Failing())
    with pytest.raises(ZeroDivisionError, match="open"):
        store.get_bars("000001.XSHE", ["open", "close"])


def test_wrong_length_from_a_converter_is_refused(standard_bundle):
    class Short(RecordingConverter):
        def convert(self, name, values):
            return np.zeros(len(values) + 5)

    store = DayBarStore(os.path.join(standard_bundle, bw.STOCKS), Short())
    with pytest.raises(ValueError):
        store.get_bars("000001.XSHE", ["open", "close"])


def test_a_memoised_reader_prints_the_no_data_line_once(stocks, capsys):
    read = lru_cache(None)(stocks.get_bars)
    try:
        assert read("000003.XSHE") is None and read("000003.XSHE") is None
        assert capsys.readouterr().out == "No data for 000003.XSHE\n"
        bars = read("600000.XSHG")
        assert read("600000.XSHG") is bars
    finally:
        clear_all_cached_functions()


def test_a_table_whose_columns_come_from_any_exporter_is_read_as_it_describes_them():
    # The store's table replaced by one whose column slices are ctypes arrays (buffers without
    # strides) showing numpy dtypes: the days are read as packed rows; days whose items are not
    # the size their dtype says are refused.
    from support.child import run_child
    out = run_child("""
        import ctypes
        import numpy as np
        from tavril.data.ohlc_table import DayBarStore
        from support.exporters import ctypes_copy, shown_as

        class Column:
            def __init__(self, values, slicer=ctypes_copy):
                self.values, self.slicer = values, slicer
                self.dtype = values.dtype
            def __getitem__(self, rows):
                return self.slicer(self.values[rows])

        class Table:
            names = ["date", "open", "close"]
            def __init__(self, dates):
                self.cols = {"date": dates, "open": Column(np.array([1.0, 2.0, 3.0])),
                             "close": Column(np.array([1.5, 2.5, 3.5]))}
            def __len__(self):
                return 3

        class Converter:
            def field_type(self, name, dtype):
                return np.float64
            def convert(self, name, values):
                return np.frombuffer(values, dtype=values.dtype)

        def wide(values):  # 8-byte items that show a dtype of 4
            out = shown_as(ctypes.c_uint64, len(values), values.dtype)
            out[:] = values.tolist()
            return out

        store = DayBarStore.__new__(DayBarStore)
        store._index, store._converter = {"X": (1, 3)}, Converter()
        days = np.array([20180102, 20180103, 20180104], np.uint32)
        store._table = Table(Column(days))
        bars = store.get_bars("X")
        print(bars["datetime"].tolist(), bars["open"].tolist(), bars["close"].tolist())
        store._table = Table(Column(days, wide))
        try:
            store.get_bars("X")
        except TypeError as e:
            print(type(e).__name__)
    """)
    assert out.splitlines() == ["[20180103000000, 20180104000000] [2.0, 3.0] [2.5, 3.5]", "TypeError"]
