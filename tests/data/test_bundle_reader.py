import abc
import datetime
import inspect
import json
import math
import os
import pathlib
import re
import shutil

import numpy as np
import pandas as pd
import pytest

from support.bundles import (CALENDAR, RETYPED, retype, standard_bundle,
                             standard_bundle_without_public_funds)
from tavril.const import MARGIN_TYPE
from tavril.data import bundle_reader
from tavril.data import bundle_writer as bw
from tavril.data.bundle_folder import BundleFileError
from tavril.data.bundle_reader import BaseDataSource
from tavril.data.contract_specs import CN_FUTURE_INFO
from tavril.data.ohlc_table import DayBarStore
from tavril.interface import AbstractDataSource
from tavril.utils import compat
from tavril.utils.compat import clear_all_cached_functions

FIELDS = ["_day_bars", "_instruments", "_dividends", "_trading_dates", "_yield_curve",
          "_split_factor", "_ex_cum_factor", "_st_stock_days", "_suspend_days", "get_yield_curve",
          "get_risk_free_rate"]
PUBLIC_FUND_FIELDS = ["_public_fund_dividends", "_non_subscribable_days", "_non_redeemable_days"]


@pytest.fixture(autouse=True)
def empty_memos():
    yield
    clear_all_cached_functions()


@pytest.fixture(scope="module")
def source(standard_bundle):
    return BaseDataSource(standard_bundle)


@pytest.fixture(scope="module")
def plain_source(standard_bundle_without_public_funds):
    return BaseDataSource(standard_bundle_without_public_funds)


@pytest.fixture(scope="module")
def ids(source):
    return {i.order_book_id: i for i in source.get_all_instruments()}


def at(number, hour=0, minute=0):
    return datetime.datetime(number // 10000, number // 100 % 100, number % 100, hour, minute)


def days_of(bars):
    return [int(t) // 1000000 for t in bars["datetime"]]


def copy_bundle(standard_bundle, tmp_path, drop=()):
    folder = str(tmp_path / "bundle")
    shutil.copytree(standard_bundle, folder)
    for name in drop:
        shutil.rmtree(os.path.join(folder, name))
    return folder


class CountingStore(object):
    """Stands in for a day-bar store and counts the reads."""

    def __init__(self, store):
        self.store, self.reads = store, []

    def get_bars(self, order_book_id, fields=None):
        self.reads.append(order_book_id)
        return self.store.get_bars(order_book_id, fields=fields)


# ---- the module and the class ----------------------------------------------------------------

def test_module_bindings_in_order():
    assert [name for name in vars(bundle_reader) if not name.startswith("__")] == [
        "os", "six", "np", "AbstractDataSource", "MARGIN_TYPE", "lru_cache",
        "convert_date_to_int", "convert_int_to_date", "_", "CN_FUTURE_INFO", "StockBarConverter",
        "IndexBarConverter", "FutureDayBarConverter", "FundDayBarConverter",
        "PublicFundDayBarConverter", "DayBarStore", "DateSet", "DividendStore", "InstrumentStore",
        "TradingDatesStore", "YieldCurveStore", "SimpleFactorStore", "adjust_bars",
        "FIELDS_REQUIRE_ADJUSTMENT", "FEE_SCHEDULE", "BaseDataSource"]


def test_class_is_made_through_its_bases_metaclass_with_members_in_order():
    assert BaseDataSource.__bases__ == (AbstractDataSource,)
    assert type(BaseDataSource) is abc.ABCMeta and not BaseDataSource.__abstractmethods__
    assert BaseDataSource.__doc__ is None and BaseDataSource.__module__ == "tavril.data.bundle_reader"
    assert [name for name in vars(BaseDataSource) if not name.startswith("__")][:-1] == [
        "get_dividend", "get_trading_minutes_for", "get_trading_calendar", "get_all_instruments",
        "is_suspended", "is_st_stock", "INSTRUMENT_TYPE_MAP", "_index_of", "_all_day_bars_of",
        "_filtered_day_bars", "get_bar", "get_settle_price", "_are_fields_valid",
        "get_ex_cum_factor", "history_bars", "get_yield_curve", "get_risk_free_rate",
        "current_snapshot", "get_split", "available_data_range", "get_margin_info",
        "get_commission_info", "get_ticks", "fee_schedule", "non_subscribable", "non_redeemable"]
    assert list(BaseDataSource.INSTRUMENT_TYPE_MAP.items()) == [
        ("CS", 0), ("INDX", 1), ("Future", 2), ("ETF", 3), ("LOF", 3), ("FenjiA", 3),
        ("FenjiB", 3), ("FenjiMu", 3), ("PublicFund", 4)]


def test_signatures_memos_and_static_method():
    assert str(inspect.signature(BaseDataSource.history_bars)) == (
        "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
        "include_now=False, adjust_type='pre', adjust_orig=None)")
    assert str(inspect.signature(BaseDataSource.get_dividend)) == (
        "(self, order_book_id, public_fund=False)")
    assert str(inspect.signature(BaseDataSource.get_yield_curve)) == (
        "(self, start_date, end_date, tenor=None)")
    assert isinstance(vars(BaseDataSource)["_are_fields_valid"], staticmethod)
    memos = [vars(BaseDataSource)[name] for name in ("_all_day_bars_of", "_filtered_day_bars")]
    positions = [compat.cached_functions.index(memo) for memo in memos]
    assert positions[0] < positions[1]
    assert all(memo.cache_parameters()["maxsize"] is None for memo in memos)
    assert str(inspect.signature(memos[0])) == "(self, instrument)"


# ---- construction ----------------------------------------------------------------------------

def test_missing_folder_names_its_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as caught:
        BaseDataSource("no/such/bundle")
    assert caught.value.args == ("bundle path {} not exist".format(str(tmp_path / "no/such/bundle")),)


def test_a_plain_file_fails_at_the_first_table(tmp_path):
    path = tmp_path / "file"
    path.write_text("x")
    with pytest.raises(NotADirectoryError, match="stocks.bcolz"):
        BaseDataSource(str(path))


def test_fields_of_a_bundle_with_public_funds(source, standard_bundle):
    assert list(vars(source)) == FIELDS + PUBLIC_FUND_FIELDS
    assert len(source._day_bars) == 5 and all(type(s) is DayBarStore for s in source._day_bars)
    assert source._day_bars[4]._table.rootdir == os.path.join(standard_bundle, bw.PUBLIC_FUNDS)
    assert source._day_bars[0]._converter is bundle_reader.StockBarConverter


def test_fields_of_a_bundle_without_public_funds(plain_source):
    assert list(vars(plain_source)) == FIELDS
    assert len(plain_source._day_bars) == 4
    for name in PUBLIC_FUND_FIELDS:
        assert not hasattr(plain_source, name)


@pytest.mark.parametrize("drop", [[bw.SPLIT_FACTOR], [bw.NON_REDEEMABLE_DAYS], [bw.YIELD_CURVE]])
def test_a_missing_mandatory_entry_fails_with_its_stores_error(standard_bundle, tmp_path, drop):
    with pytest.raises(FileNotFoundError, match=drop[0]):
        BaseDataSource(copy_bundle(standard_bundle, tmp_path, drop))


class Payload(object):
    """A stored object whose unpickling would print: it must never be loaded."""

    def __reduce__(self):
        return print, ("payload ran",)


# One table (or array) of each store, with the column that is replaced.
TABLES = [(bw.STOCKS, "close"), (bw.DIVIDENDS, "round_lot"), (bw.TRADING_DATES, None),
          (bw.YIELD_CURVE, "Y1"), (bw.EX_CUM_FACTOR, "ex_cum_factor"),
          (bw.SUSPENDED_DAYS, None)]


@pytest.mark.parametrize("entry, column", TABLES)
def test_a_table_that_stores_objects_is_refused_before_anything_is_unpickled(
        standard_bundle, tmp_path, capsys, entry, column):
    import bcolz
    folder = copy_bundle(standard_bundle, tmp_path)
    table = os.path.join(folder, entry)
    stored = table if column is None else os.path.join(table, column)
    n = len(bcolz.open(stored, mode="r"))
    attrs = pathlib.Path(stored, "__attrs__")
    kept = attrs.read_text()
    bcolz.carray(np.array([Payload()] * n, dtype=object), rootdir=stored, mode="w").flush()
    attrs.write_text(kept)  # the line map of an array stays
    named = os.path.join(stored, "meta", "storage")
    with pytest.raises(BundleFileError, match="^the bundle file " + re.escape(named) + " cannot be read: it "
                       "stores values of type object; a bundle table holds numbers only"):
        BaseDataSource(folder)
    assert "payload ran" not in capsys.readouterr().out


def answers(path):
    """Every answer of the data source over the bundle in `path`, as values (the types aside):
    the calendar, the data range, each instrument's bars, adjusted windows, factors, dividends and
    day sets, the curves and the risk-free rates."""
    clear_all_cached_functions()
    source = BaseDataSource(path)
    days = list(CALENDAR)
    found = [list(source.get_trading_calendar()), source.available_data_range("1d")]
    for instrument in source.get_all_instruments():
        i = instrument.order_book_id
        bars = source._all_day_bars_of(instrument)
        found.append(None if bars is None else (bars.dtype.descr, bars.tolist()))
        for adjust_type in ("pre", "post", "none"):
            window = source.history_bars(instrument, 30, "1d", ["close", "volume"], at(20180320),
                                         adjust_type=adjust_type, adjust_orig=at(20180320))
            found.append(None if window is None else window.tolist())
        for factors in (source.get_split(i), source.get_ex_cum_factor(i)):
            found.append(None if factors is None else [tuple(map(float, row)) for row in factors.tolist()])
        for public_fund in (False, True):
            dividends = source.get_dividend(i, public_fund)
            found.append(None if dividends is None else (dividends.dtype.descr, dividends.tolist()))
        found.append([source.is_suspended(i, days), source.is_st_stock(i, days),
                      source.non_subscribable(i, days), source.non_redeemable(i, days)])
    curves = source.get_yield_curve(at(20180102), at(20180629), None)
    found.append((curves.to_dict(), list(curves.columns), list(curves.index)))
    found.append([float(source.get_risk_free_rate(at(day), at(20180629))) for day in (20180102, 20180111, 20180301)])
    return repr(found)


@pytest.mark.parametrize("changes", RETYPED.values(), ids=list(RETYPED))
def test_columns_of_any_type_that_holds_their_values_read_as_the_writers(standard_bundle, tmp_path,
                                                                         changes, capsys):
    folder = copy_bundle(standard_bundle, tmp_path)
    retype(folder, changes)
    assert answers(folder) == answers(standard_bundle)


# A column or array stored as a type that holds no value its reader reads, and the refusal (T
# stands for the stored column's folder).
USED, READ = "the bundle file T/meta/storage cannot be used: ", "the bundle file T/meta/storage cannot be read: "
NO_NUMBERS = "; a bundle table holds numbers only"
WRONG_TYPES = [
    (bw.STOCKS + "/date", "<f8", USED + "column 'date' stores float64; its reader reads a day (YYYYMMDD) of "
                                 "an integer type"),
    (bw.TRADING_DATES, "<f4", USED + "the array stores float32; its reader reads an array, each value a day "
                                     "(YYYYMMDD) of an integer type"),
    (bw.SUSPENDED_DAYS, "|b1", USED + "the array stores bool; its reader reads an array, each value a day "
                                      "(YYYYMMDD) of an integer type"),
    (bw.EX_CUM_FACTOR + "/start_date", "<f8", USED + "column 'start_date' stores float64; its reader reads a "
                                                     "time (YYYYMMDDHHMMSS) of an integer type"),
    (bw.FUTURES + "/settlement", "|b1", USED + "column 'settlement' stores bool; its reader reads a price of an "
                                              "integer type (fixed point) or a float type"),
    (bw.DIVIDENDS + "/round_lot", "|b1", USED + "column 'round_lot' stores bool; its reader reads a number of an "
                                                "integer or a float type"),
    (bw.YIELD_CURVE + "/Y1", "<U4", READ + "it stores values of type <U4" + NO_NUMBERS),
    (bw.STOCKS + "/volume", "|S8", READ + "it stores values of type |S8" + NO_NUMBERS),
    (bw.STOCKS + "/close", "<c8", READ + "it stores values of type complex64" + NO_NUMBERS),
    (bw.NON_REDEEMABLE_DAYS, "<M8[D]", READ + "it stores values of type datetime64[D]" + NO_NUMBERS),
    (bw.SPLIT_FACTOR + "/start_date", "<m8[s]", READ + "it stores values of type timedelta64[s]" + NO_NUMBERS),
    (bw.STOCKS + "/open", "<u2,<u2", READ + "it stores values of type [('f0', '<u2'), ('f1', '<u2')]" + NO_NUMBERS),
    (bw.STOCKS + "/open", "|V4", READ + "it stores values of type |V4" + NO_NUMBERS),
    (bw.INDEXES + "/date", "|O", READ + "it stores values of type object" + NO_NUMBERS),
    # values of another size than the chunk files hold: the type is at fault, not the chunks
    (bw.STOCKS + "/close", "<u8", USED + "its dtype uint64 has values of 8 bytes; its chunk files hold values "
                                         "of 4 bytes"),
    # integers too narrow for a day or a time: no YYYYMMDD fits in 16 bits, no YYYYMMDDHHMMSS in 32
    (bw.STOCKS + "/date", "<u2", USED + "column 'date' stores uint16, too narrow; its reader reads a day "
                                        "(YYYYMMDD) of an integer type of 32 bits or more"),
    (bw.TRADING_DATES, ">i2", USED + "the array stores >i2, too narrow; its reader reads an array, each value a "
                                     "day (YYYYMMDD) of an integer type of 32 bits or more"),
    (bw.DIVIDENDS + "/ex_date", "|i1", USED + "column 'ex_date' stores int8, too narrow; its reader reads a day"),
    (bw.EX_CUM_FACTOR + "/start_date", "<u4", USED + "column 'start_date' stores uint32, too narrow; its reader "
                                                     "reads a time (YYYYMMDDHHMMSS) of an integer type of 64 bits"),
]


@pytest.mark.parametrize("stored, dtype, message", WRONG_TYPES)
def test_a_column_of_a_type_that_holds_no_value_its_reader_reads_is_refused(standard_bundle, tmp_path,
                                                                           stored, dtype, message):
    # Only the metadata changes: each is refused before a chunk is read.
    folder = copy_bundle(standard_bundle, tmp_path)
    storage = pathlib.Path(folder, stored, "meta", "storage")
    storage.write_text(json.dumps(dict(json.loads(storage.read_text()), dtype=dtype)))
    with pytest.raises(BundleFileError) as refused:
        BaseDataSource(folder)
    assert str(refused.value).replace(os.path.join(folder, stored), "T").startswith(message)


def test_table_metadata_that_bcolz_would_trust_or_refuse_is_refused_naming_the_file(standard_bundle,
                                                                                   tmp_path):
    # A chunk length of 0 makes bcolz divide by zero as it opens the folder, a count it cannot
    # hold overflows, a row count far past the chunk files is read as a short chunk; whatever else
    # bcolz would raise, or trust, as it opens a folder is refused before it, naming the file.
    from support.child import run_child
    out = run_child("""
        import json, os, shutil
        from tavril.data.bundle_folder import BundleError
        from tavril.data.bundle_reader import BaseDataSource

        def edit(path, key, value):
            with open(path) as f:
                meta = json.load(f)
            if key is None:
                meta = value
            elif value is KeyError:
                del meta[key]
            else:
                meta[key] = value
            with open(path, "w") as f:
                json.dump(meta, f)

        cparams = {"clevel": 5, "shuffle": 1, "cname": "lz4", "quantize": 0}
        for entry, column in [("stocks.bcolz", "volume"), ("suspended_days.bcolz", None)]:
            stored = os.path.join(entry, column) if column else entry
            for file, key, value in [
                    ("storage", "chunklen", 0), ("storage", "chunklen", 0.5), ("storage", "chunklen", -4),
                    ("storage", "chunklen", 2 ** 40), ("storage", "chunklen", 2 ** 29),
                    ("sizes", "shape", [-1]), ("sizes", "shape", [3, 2]), ("sizes", "shape", [10 ** 20]),
                    ("sizes", "shape", [10 ** 18]), ("sizes", None, [62]), ("sizes", "cbytes", []),
                    ("sizes", "nbytes", KeyError), ("storage", None, None), ("storage", "dtype", "u4,x"),
                    ("storage", "dtype", ["<u4"]), ("storage", "expectedlen", 2 ** 63),
                    ("storage", "cparams", dict(cparams, cname="lzma")),
                    ("storage", "cparams", dict(cparams, clevel="5")), ("storage", "cparams", [])]:
                folder = shutil.copytree(%r, %r)
                edit(os.path.join(folder, stored, "meta", file), key, value)
                try:
                    BaseDataSource(folder)
                except BundleError as e:
                    print(str(e).replace(os.path.join(folder, stored), "T"))
                shutil.rmtree(folder)
    """ % (standard_bundle, str(tmp_path / "bundle")))
    storage, sizes = "the bundle file T/meta/storage cannot read: ", "the bundle file T/meta/sizes cannot read: "
    faults = [storage + "it gives a chunk length of 0 rows of {0} bytes",
              storage + "it gives a chunk length of 0.5 rows of {0} bytes",
              storage + "it gives a chunk length of -4 rows of {0} bytes",
              storage + "it gives a chunk length of 1099511627776 rows of {0} bytes",
              storage + "it gives a chunk length of 536870912 rows of {0} bytes",
              sizes + "its count of rows is -1, not a whole number from 0 to {1}",
              sizes + "it gives the shape [3, 2]; a bundle table holds one value per row",
              sizes + "its count of rows is 100000000000000000000, not a whole number from 0 to {1}",
              sizes.replace("read", "be used") + "{2}",
              sizes + "it holds list, not a JSON object",
              sizes + "its cbytes is [], not a whole number from 0 to 9223372036854775807",
              sizes + "it has no nbytes",
              storage + "it holds NoneType, not a JSON object",
              storage + "its dtype 'u4,x' is no type numpy reads: ",
              storage + "its dtype is ['<u4'], not the name of a type",
              storage + "its expectedlen is 9223372036854775808, not a whole number from 0 to "
              "9223372036854775807",
              storage + "its compressor 'lzma' is none that bcolz has (",
              storage + "its cparams clevel is '5', not a whole number from 0 to 9",
              storage + "its cparams is [], not a JSON object"]
    lines = out.replace("cannot be read: ", "cannot read: ").splitlines()
    assert len(lines) == 2 * len(faults)
    # a table's column claiming more rows than the others is named by them; an array's claim by
    # the chunk files its rows would take
    chunks = -(-10 ** 18 // 4096)
    claims = ["column 'volume' holds 1000000000000000000 rows; column 'date' holds 264",
              "it says the column holds 1000000000000000000 rows, which take {} chunk files of 4096 "
              "rows; there is no data/__{}.blp".format(chunks, chunks - 1)]
    for line, fault in zip(lines, [f.format(8, 2 ** 63 // 8 - 1, claims[0]) for f in faults] +
                           [f.format(4, 2 ** 63 // 4 - 1, claims[1]) for f in faults]):
        assert line.startswith(fault), (line, fault)


def test_a_chunk_file_that_does_not_hold_what_its_header_says_is_refused(standard_bundle, tmp_path):
    # bcolz reads as many bytes as a chunk file's header says and decompresses them as it
    # describes them: a short file would be read past its end. The close column is stored here
    # in chunks of 100 rows of 4 bytes: two full chunks and one of the 64 rows left over. In a
    # message, S stands for the size of the file before it was cut.
    from support.child import run_child
    out = run_child("""
        import os, shutil
        import bcolz
        from tavril.data.bundle_folder import BundleError
        from tavril.data.bundle_reader import BaseDataSource

        def u32(n):
            return n.to_bytes(4, "little")

        base = shutil.copytree(%r, %r)
        close = os.path.join(base, "stocks.bcolz", "close")
        values = bcolz.open(close, mode="r")[:]
        bcolz.carray(values, chunklen=100, rootdir=close, mode="w").flush()
        # stored folder, chunk file, bytes kept (all when None), bytes put at an offset
        for stored, file, kept, offset, put in [
                ("stocks.bcolz/close", "__3.blp", None, 0, b"stale"),  # past the rows' chunks
                ("stocks.bcolz/close", "__1.blp", 40, 0, b""),
                ("stocks.bcolz/close", "__2.blp", -1, 0, b""),
                ("stocks.bcolz/close", "__0.blp", 5, 0, b""),
                ("suspended_days.bcolz", "__0.blp", 5, 0, b""),
                ("stocks.bcolz/close", "__0.blp", None, 28, u32(8)),
                ("stocks.bcolz/close", "__1.blp", None, 20, u32(800)),
                ("stocks.bcolz/close", "__2.blp", None, 20, u32(400)),
                ("stocks.bcolz/close", "__2.blp", None, 19, bytes([8])),
                ("stocks.bcolz/close", "__0.blp", None, 19, bytes([8])),
                ("stocks.bcolz/close", "__1.blp", "pipe", 0, b"")]:
            folder = shutil.copytree(base, %r)
            path = os.path.join(folder, stored, "data", file)
            if kept == "pipe":  # bcolz would wait on it for a writer
                os.unlink(path)
                os.mkfifo(path)
                kept = None
            content = bytearray(open(path, "rb").read() if os.path.isfile(path) else b"")
            size = len(content)
            content = content[:kept] if kept is not None else content
            content[offset:offset + len(put)] = put
            if os.path.isfile(path) or not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(content)
            try:
                BaseDataSource(folder)
                print("opened")
            except BundleError as e:
                text = str(e).replace(os.path.join(folder, stored.split("/")[0]), "T")
                print(text.replace(str(size - 1), "S-1").replace(str(size), "S") if kept else text)
            shutil.rmtree(folder)
    """ % (standard_bundle, str(tmp_path / "base"), str(tmp_path / "bundle")))
    close = "the bundle file T/close/data/"
    assert out.splitlines() == [
        close + "__3.blp cannot be used: it lies past the column's 264 rows, which take 3 chunk files of 100 "
        "rows",
        close + "__1.blp cannot be read: it holds 40 bytes; its header says S",
        close + "__2.blp cannot be read: it holds S-1 bytes; its header says S",
        close + "__0.blp cannot be read: it holds 5 bytes, less than its headers of 32 bytes",
        "the bundle file T/data/__0.blp cannot be read: it holds 5 bytes, less than its headers of 32 bytes",
        close + "__0.blp cannot be read: it says its block holds 8 bytes, less than its header",
        close + "__1.blp cannot be read: it holds 800 bytes of values of 4 bytes; its rows are 400 bytes of "
        "values of 4 bytes",
        close + "__2.blp cannot be read: it holds 400 bytes of values of 4 bytes; its rows are 256 bytes of "
        "values of 4 bytes",
        close + "__2.blp cannot be read: it holds 256 bytes of values of 8 bytes; its rows are 256 bytes of "
        "values of 4 bytes",
        # the first chunk's values of another size, the others' of the stored type's: the chunk is at fault
        close + "__0.blp cannot be read: it holds 400 bytes of values of 8 bytes; its rows are 400 bytes of "
        "values of 4 bytes",
        close + "__1.blp cannot be read: it is not a plain file"]


def _rechunked(folder, stored, chunklen=16, expectedlen=None, size=None):
    """The column or array `stored` of the bundle in `folder` written again by bcolz in chunks of
    `chunklen` rows (or of the length it chooses for `expectedlen`), then cut by bcolz to `size`
    rows when given; its folder."""
    import bcolz
    path = os.path.join(folder, stored)
    attrs = pathlib.Path(path, "__attrs__").read_text()
    values = bcolz.open(path, mode="r")[:]
    bcolz.carray(values, chunklen=chunklen, expectedlen=expectedlen, rootdir=path, mode="w").flush()
    pathlib.Path(path, "__attrs__").write_text(attrs)
    if size is not None:
        column = bcolz.open(path, mode="a")
        column.resize(size)
        column.flush()
    return pathlib.Path(path)


def _copied_column(folder, entry, column, name):
    """The column `column` of the table `entry` copied to a column `name` listed last; its folder."""
    table = pathlib.Path(folder, entry)
    shutil.copytree(table / column, table / name)
    listed = table / "__rootdirs__"
    listed.write_text(json.dumps({"names": json.loads(listed.read_text())["names"] + [name]}))
    return table / name


def _rewritten(folder, entry, chunklen):
    """The table `entry` of the bundle in `folder` written again by bcolz in chunks of `chunklen`
    rows, keeping its attributes."""
    import bcolz
    path = os.path.join(folder, entry)
    attrs = pathlib.Path(path, "__attrs__").read_text()
    stored = bcolz.open(path, mode="r")
    columns, names = [stored[name][:] for name in stored.names], list(stored.names)
    shutil.rmtree(path)
    bcolz.ctable(columns=columns, names=names, chunklen=chunklen, rootdir=path, mode="w").flush()
    pathlib.Path(path, "__attrs__").write_text(attrs)


def _edited(file, **fields):
    file.write_text(json.dumps(dict(json.loads(file.read_text()), **fields)))


def _sizes_cut(column, rows):
    _edited(column / "meta" / "sizes", shape=[rows])


# The chunk files of a column as its rows and chunk length give them: the column or array, the
# change of the bundle and the refusal (T stands for the column's folder), None where it opens.
DATES, STARTS = bw.TRADING_DATES, bw.SPLIT_FACTOR + "/start_date"
CHUNKS = [
    # a chunk longer than the rows, as bcolz chooses it for a long expected length, or a writer
    (DATES, lambda f: _rechunked(f, DATES, None, expectedlen=10 ** 9), None),
    (bw.STOCKS + "/volume", lambda f: _rechunked(f, bw.STOCKS + "/volume", 1 << 20), None),
    # chunks of 2**24 rows (128 MiB of eight-byte values) in every column of a table, as bcolz
    # writes them
    (DATES, lambda f: _rewritten(f, bw.FUTURES, chunklen=2 ** 24), None),
    # bcolz books a whole chunk of each column as it opens it: a chunk longer than the column's rows
    # may book 1 GiB, no more. One of 2 GiB for 124 days; the stocks' volume in 1 GiB reads, the
    # calendar's 1 GiB and 4 bytes do not
    (DATES, lambda f: _edited(pathlib.Path(f, DATES, "meta", "storage"), chunklen=2 ** 29 - 1),
     "T/meta/storage cannot be used: it gives a chunk length of 536870911 rows of 4 bytes, a chunk of "
     "2147483644 bytes for the column's 124 rows; bcolz books a whole chunk of each column as it opens it, "
     "and the project takes no chunk of more than 1073741824 bytes that the rows do not fill"),
    (DATES, lambda f: [_edited(pathlib.Path(f, stored, "meta", "storage"), chunklen=chunklen)
                       for stored, chunklen in [(bw.STOCKS + "/volume", 2 ** 27), (DATES, 2 ** 28 + 1)]],
     "T/meta/storage cannot be used: it gives a chunk length of 268435457 rows of 4 bytes, a chunk of "
     "1073741828 bytes for the column's 124 rows; bcolz books a whole chunk of each column as it opens it, "
     "and the project takes no chunk of more than 1073741824 bytes that the rows do not fill"),
    # a column that no store reads is booked all the same
    (bw.STOCKS + "/note", lambda f: _edited(_copied_column(f, bw.STOCKS, "close", "note") / "meta" / "storage",
                                            chunklen=2 ** 28 + 1),
     "T/meta/storage cannot be used: it gives a chunk length of 268435457 rows of 4 bytes, a chunk of "
     "1073741828 bytes for the column's 264 rows; bcolz books a whole chunk of each column as it opens it, "
     "and the project takes no chunk of more than 1073741824 bytes that the rows do not fill"),
    # a chunk file gone: the sole one, the last one
    (DATES, lambda f: os.unlink(os.path.join(f, DATES, "data", "__0.blp")),
     "T/data/__0.blp cannot be read: it is not there"),
    (DATES, lambda f: os.unlink(_rechunked(f, DATES) / "data" / "__7.blp"),
     "T/data/__7.blp cannot be read: it is not there"),
    # 124 days in 16-day chunks: 7 full ones and a last of 12 days. Rows cut to 96 leave chunk
    # files past them; cut by bcolz to 112, the last chunk stays, unread, as bcolz leaves it
    (DATES, lambda f: _sizes_cut(_rechunked(f, DATES), 96),
     "T/data/__6.blp cannot be used: it lies past the column's 96 rows, which take 6 chunk files of 16 rows"),
    (DATES, lambda f: _rechunked(f, DATES, size=112), None),
    (DATES, lambda f: (_rechunked(f, DATES, size=112) / "data" / "__8.blp").write_bytes(b""),
     "T/data/__7.blp cannot be used: it lies past the column's 112 rows, which take 7 chunk files of 16 "
     "rows"),
    # no cut leaves a whole chunk past the rows
    (DATES, lambda f: shutil.copyfile(_rechunked(f, DATES, size=112) / "data" / "__6.blp",
                                      pathlib.Path(f, DATES, "data", "__7.blp")),
     "T/data/__7.blp cannot be used: it lies past the column's 112 rows, which take 7 chunk files of 16 "
     "rows"),
    # a column of a table, too
    (STARTS, lambda f: [_sizes_cut(_rechunked(f, bw.SPLIT_FACTOR + "/" + column, 1), 3)
                        for column in ("split_factor", "start_date")],
     "T/data/__3.blp cannot be used: it lies past the column's 3 rows, which take 3 chunk files of 1 rows"),
]


@pytest.mark.parametrize("stored, change, message", CHUNKS)
def test_a_columns_chunk_files_are_those_its_rows_take(standard_bundle, tmp_path, stored, change,
                                                       message):
    folder = copy_bundle(standard_bundle, tmp_path)
    change(folder)
    if message is None:
        days = [int(day.strftime("%Y%m%d")) for day in BaseDataSource(folder).get_trading_calendar()]
        assert days == CALENDAR[:len(days)]
        return
    with pytest.raises(BundleFileError) as refused:
        BaseDataSource(folder)
    assert str(refused.value) == "the bundle file " + message.replace("T", os.path.join(folder, stored), 1)


def _booking(folder, entries, size):
    """Every column of each table or array `entries` of the bundle in `folder` said to be in
    chunks of `size` bytes (its rows stay in the one chunk file they take)."""
    for entry in entries:
        listed = pathlib.Path(folder, entry, "__rootdirs__")
        names = json.loads(listed.read_text())["names"] if listed.exists() else [""]
        for name in names:
            storage = pathlib.Path(folder, entry, name, "meta", "storage")
            _edited(storage, chunklen=size // np.dtype(json.loads(storage.read_text())["dtype"]).itemsize)


GIB = 1 << 30
KEPT_OPEN = [bw.STOCKS, bw.INDEXES, bw.FUTURES, bw.FUNDS, bw.YIELD_CURVE, bw.PUBLIC_FUNDS]


# bcolz keeps the chunk it books for each column while its table is open: the day-bar tables and
# the curve for the data source's life, the other tables only while their stores read them whole.
# What the tables open at once book is bound to 16 GiB, the bundle and the tables that pass the
# bound named, largest first. The indexes in 512 MiB chunks, then the futures in 1 GiB ones, book
# 16.5 GiB; every other table in 1 GiB chunks books 21 GiB in all, 6 at once.
@pytest.mark.parametrize("bookings, refused", [
    ([([bw.INDEXES], GIB // 2), ([bw.FUTURES], GIB)],
     "its tables open at once would book 17717329920 bytes (futures.bcolz 13958643712, indexes.bcolz "
     "3758096384, 589824 in the others)"),
    ([([entry for entry in bw.ENTRIES if entry.endswith(".bcolz") and entry not in KEPT_OPEN], GIB)], None),
])
def test_the_tables_a_bundle_keeps_open_book_16_gib_at_most_together(standard_bundle, tmp_path, bookings,
                                                                      refused):
    folder = copy_bundle(standard_bundle, tmp_path)
    for entries, size in bookings:
        _booking(folder, entries, size)
    if refused is None:
        assert BaseDataSource(folder).get_split("000001.XSHE")["split_factor"].tolist() == [1.0, 1.1]
        return
    with pytest.raises(BundleFileError) as refusal:
        BaseDataSource(folder)
    assert str(refusal.value) == (
        "the bundle {} cannot be used: bcolz books a whole chunk of each column of a table as it opens it, and "
        "{}, more than the project's bound of 17179869184 bytes on a bundle as a whole".format(folder, refused))
    assert refusal.value.path == folder


def test_a_table_without_its_list_of_columns_is_named_by_the_list(standard_bundle, tmp_path):
    folder = copy_bundle(standard_bundle, tmp_path)
    listed = pathlib.Path(folder, bw.DIVIDENDS, "__rootdirs__")
    listed.unlink()
    with pytest.raises(BundleFileError) as refused:
        BaseDataSource(folder)
    assert str(refused.value) == "the bundle file {} cannot be read: it is not there".format(listed)
    with pytest.raises(BundleFileError) as refused:
        BaseDataSource.__files__(folder)
    assert str(refused.value) == "the bundle file {} cannot be read: it is not there".format(listed)


def test_a_column_listed_twice_among_many_is_refused(standard_bundle, tmp_path):
    folder = copy_bundle(standard_bundle, tmp_path)
    listed = pathlib.Path(folder, bw.STOCKS, "__rootdirs__")
    names = json.loads(listed.read_text())["names"]
    listed.write_text(json.dumps({"names": names + ["c{}".format(n) for n in range(100000)] + ["close"]}))
    with pytest.raises(BundleFileError, match="^the bundle file {} cannot be read: it lists the column 'close' "
                       "more than once$".format(re.escape(str(listed)))):
        BaseDataSource(folder)


def test_bar_columns_are_read_by_name_in_any_stored_order(standard_bundle, tmp_path):
    folder = copy_bundle(standard_bundle, tmp_path)
    listed = pathlib.Path(folder, bw.STOCKS, "__rootdirs__")
    names = json.loads(listed.read_text())["names"]
    listed.write_text(json.dumps({"names": names[2:] + names[:2][::-1]}))  # ..., open, date
    stock = next(i for i in BaseDataSource(standard_bundle).get_all_instruments() if i.type == "CS")
    bars = BaseDataSource(standard_bundle)._all_day_bars_of(stock)
    reordered = BaseDataSource(folder)._all_day_bars_of(stock)
    assert reordered.dtype.names == ("datetime",) + tuple(names[2:]) + ("open",)
    for field in bars.dtype.names:
        assert np.array_equal(reordered[field], bars[field])


def test_curve_columns_show_in_stored_order(standard_bundle, tmp_path):
    folder = copy_bundle(standard_bundle, tmp_path)
    listed = pathlib.Path(folder, bw.YIELD_CURVE, "__rootdirs__")
    names = json.loads(listed.read_text())["names"]
    listed.write_text(json.dumps({"names": names[::-1]}))  # Y50, ..., S0, date
    day = datetime.date(2018, 1, 9)
    frame = BaseDataSource(standard_bundle).get_yield_curve(day, day, None)
    reordered = BaseDataSource(folder).get_yield_curve(day, day, None)  # in stored order
    assert list(reordered.columns) == list(frame.columns)[::-1]
    pd.testing.assert_frame_equal(reordered[frame.columns], frame)


def _kept(folder, entry, names):
    """The table `entry` of the bundle in `folder` written again by bcolz with the columns
    `names` alone, in that order, keeping its attributes (the line map)."""
    import bcolz
    path = os.path.join(folder, entry)
    attrs = pathlib.Path(path, "__attrs__").read_text()
    stored = bcolz.open(path, mode="r")
    columns = [stored[name][:] for name in names]
    shutil.rmtree(path)
    bcolz.ctable(columns=columns, names=list(names), rootdir=path, mode="w").flush()
    pathlib.Path(path, "__attrs__").write_text(attrs)


BAR_COLUMNS = ["date", "open", "high", "low", "close", "volume", "total_turnover"]
# Tables holding only what their readers need, in an order of their own. A stock, a future and a
# fund then have bars without limits (or net values): the bar's limits are NaN, a history of a
# field the bars lack is None.
LEAN = {bw.STOCKS: BAR_COLUMNS,
        bw.FUTURES: BAR_COLUMNS + ["settlement", "prev_settlement", "open_interest"],
        bw.FUNDS: BAR_COLUMNS[::-1],
        bw.PUBLIC_FUNDS: ["unit_net_value", "close", "date"],
        bw.YIELD_CURVE: ["date", "M3", "Y1"],
        bw.SPLIT_FACTOR: ["split_factor"],
        bw.EX_CUM_FACTOR: ["ex_cum_factor", "start_date"]}


def test_a_table_without_the_columns_it_may_lack_reads_them_as_absent(standard_bundle, tmp_path, capsys):
    from tavril.model.bar import BarObject
    folder = copy_bundle(standard_bundle, tmp_path)
    for entry, names in LEAN.items():
        _kept(folder, entry, names)
    whole, lean = BaseDataSource(standard_bundle), BaseDataSource(folder)
    day = at(20180301)
    for order_book_id in ("000001.XSHE", "IF1806", "510050.XSHG", "110022.OF"):
        full = next(i for i in whole.get_all_instruments() if i.order_book_id == order_book_id)
        instrument = next(i for i in lean.get_all_instruments() if i.order_book_id == order_book_id)
        bars = lean._all_day_bars_of(instrument)
        assert set(bars.dtype.names) == {"datetime"} | set(LEAN[bw.BAR_TABLE_OF_KIND[instrument.type]]) - {"date"}
        for field in bars.dtype.names:
            assert np.array_equal(bars[field], whole._all_day_bars_of(full)[field])
        assert np.array_equal(lean.history_bars(instrument, 5, "1d", "close", day),
                              whole.history_bars(full, 5, "1d", "close", day))
        for fields in ("limit_up", ["close", "limit_down"], "acc_net_value"):
            assert lean.history_bars(instrument, 5, "1d", fields, day) is None
        bar = BarObject(instrument, lean.get_bar(instrument, day, "1d"), day)
        assert math.isnan(bar.limit_up) and math.isnan(bar.limit_down)
        assert bar.close == BarObject(full, whole.get_bar(full, day, "1d"), day).close
    assert capsys.readouterr().out == ""
    factors, stored = lean.get_ex_cum_factor("000001.XSHE"), whole.get_ex_cum_factor("000001.XSHE")
    for field in stored.dtype.names:
        assert factors[field].tolist() == stored[field].tolist()


# A column that every read of its table needs, gone; and a column a table may lack, there but of
# a type that holds no value its reader reads.
NEEDED = [(bw.STOCKS, "volume"), (bw.INDEXES, "close"), (bw.FUTURES, "date"), (bw.FUNDS, "volume"),
          (bw.PUBLIC_FUNDS, "close"), (bw.DIVIDENDS, "round_lot"), (bw.PUBLIC_FUND_DIVIDENDS, "ex_date"),
          (bw.YIELD_CURVE, "date"), (bw.EX_CUM_FACTOR, "start_date"), (bw.EX_CUM_FACTOR, "ex_cum_factor")]


@pytest.mark.parametrize("entry, column", NEEDED)
def test_a_table_without_a_column_every_read_needs_is_refused(standard_bundle, tmp_path, entry, column):
    import bcolz
    folder = copy_bundle(standard_bundle, tmp_path)
    names = [name for name in bcolz.open(os.path.join(folder, entry), mode="r").names if name != column]
    _kept(folder, entry, names)
    listed = os.path.join(folder, entry, "__rootdirs__")
    with pytest.raises(BundleFileError) as refused:
        BaseDataSource(folder)
    assert str(refused.value) == ("the bundle file {} cannot be used: it lists the columns {}; the table has "
                                  "no column '{}'".format(listed, names, column))


# A column a table may lack, there and stored in another type: refused naming the column and the
# type where the type holds no value its reader reads (a public fund's volume, which the writer
# leaves out, made from its close first); None where it opens, the split table's columns, which no
# store reads, checked for their kind of type but not their width.
WHERE_THERE = [
    (bw.STOCKS + "/limit_up", "?", "column 'limit_up' stores bool; "),
    (bw.PUBLIC_FUNDS + "/volume", "?", "column 'volume' stores bool; its reader reads a number of an integer or "
                                       "a float type"),
    (bw.SPLIT_FACTOR + "/start_date", "<u4", None),
]


@pytest.mark.parametrize("stored, dtype, refusal", WHERE_THERE)
def test_a_column_a_table_may_lack_is_of_a_type_that_holds_its_values_where_it_is_there(standard_bundle,
                                                                                          tmp_path, stored,
                                                                                          dtype, refusal):
    folder = copy_bundle(standard_bundle, tmp_path)
    entry, column = stored.split("/")
    if not os.path.exists(os.path.join(folder, stored)):
        _copied_column(folder, entry, "close", column)
    retype(folder, [(stored, dtype, False)])
    if refusal is None:
        assert BaseDataSource(folder).get_split("000001.XSHE")["split_factor"].tolist() == [1.0, 1.1]
        return
    with pytest.raises(BundleFileError, match="^the bundle file {} cannot be used: {}".format(
            re.escape(os.path.join(folder, stored, "meta", "storage")), re.escape(refusal))):
        BaseDataSource(folder)


def test_metadata_of_up_to_one_mebibyte_is_read(standard_bundle, tmp_path):
    # bcolz reads a metadata or attribute file whole: one of 1 MiB is read, one byte more is not
    folder = copy_bundle(standard_bundle, tmp_path)
    for file in (pathlib.Path(folder, bw.STOCKS, "__attrs__"),
                 pathlib.Path(folder, bw.STOCKS, "close", "meta", "storage")):
        kept = file.read_bytes()
        file.write_bytes(kept.rstrip() + b" " * ((1 << 20) - len(kept.rstrip())))
        BaseDataSource(folder)
        file.write_bytes(file.read_bytes() + b" ")
        with pytest.raises(BundleFileError, match="^the bundle file {} cannot be read: it holds more "
                           "than 1048576 bytes, more than any metadata$".format(re.escape(str(file)))):
            BaseDataSource(folder)
        file.write_bytes(kept)


def test_missing_instrument_file_is_the_host_file_error(standard_bundle, tmp_path):
    folder = copy_bundle(standard_bundle, tmp_path)
    os.remove(os.path.join(folder, bw.INSTRUMENTS))
    with pytest.raises(FileNotFoundError):
        BaseDataSource(folder)


def test_relative_path_opens_against_the_working_directory(standard_bundle, monkeypatch):
    monkeypatch.chdir(os.path.dirname(standard_bundle))
    source = BaseDataSource(os.path.basename(standard_bundle))
    assert source._yield_curve._table.rootdir == os.path.join(os.path.basename(standard_bundle),
                                                             bw.YIELD_CURVE)


# ---- forwarding -------------------------------------------------------------------------------

@pytest.mark.parametrize("call, public", [
    (lambda s: s.get_dividend("110022.OF"), False), (lambda s: s.get_dividend("110022.OF", 0), False),
    (lambda s: s.get_dividend("110022.OF", None), False), (lambda s: s.get_dividend("110022.OF", True), True),
    (lambda s: s.get_dividend("110022.OF", public_fund=1), True),
    (lambda s: s.get_dividend(order_book_id="110022.OF", public_fund="yes"), True),
])
def test_dividend_table_chosen_by_the_truth_of_public_fund(source, call, public):
    dividends = call(source)
    if public:
        assert dividends["ex_dividend_date"].tolist() == [20180313]
    else:
        assert dividends is None


def test_forwarders_hand_out_the_stores_answers(source):
    assert source.get_all_instruments() is source._instruments.get_all_instruments()
    assert source.get_trading_calendar() is source._trading_dates.get_trading_calendar()
    assert source.get_dividend("000001.XSHE")["ex_dividend_date"].tolist() == [20180201, 20180301]
    assert source.is_suspended("000001.XSHE", [20180110, at(20180111, 15), 20180112]) == [
        True, True, False]
    assert source.is_st_stock("600000.XSHG", [20180301, 20180312]) == [True, False]
    assert source.get_ex_cum_factor("000001.XSHE")["ex_cum_factor"].tolist() == [1.0, 1.1, 1.21]
    assert source.get_split("000001.XSHE")["split_factor"].tolist() == [1.0, 1.1]
    assert source.get_split("000001.XSHG") is None
    assert source.non_subscribable("110022.OF", [20180105, 20180108]) == [True, False]
    assert source.non_redeemable("000198.OF", [20180228]) == [True]


@pytest.mark.parametrize("call", [
    lambda s: s.get_dividend("110022.OF", True),
    lambda s: s.non_subscribable("110022.OF", [20180105]),
    lambda s: s.non_redeemable("110022.OF", [20180105]),
])
def test_public_fund_queries_without_public_funds_say_so(plain_source, call):
    with pytest.raises(RuntimeError, match="no public-fund data"):
        call(plain_source)


def test_yield_curve_on_the_instance_is_the_stores_own_operation(source):
    assert source.get_yield_curve == source._yield_curve.get_yield_curve
    with pytest.raises(TypeError):
        source.get_yield_curve(at(20180102), at(20180102))
    frame = BaseDataSource.get_yield_curve(source, at(20180102), at(20180102))
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == list(bw.TENORS)
    pd.testing.assert_frame_equal(frame, source.get_yield_curve(at(20180102), at(20180102), None))
    start, end = at(20180111), at(20190111)
    assert source.get_risk_free_rate(start, end) == BaseDataSource.get_risk_free_rate(source, start, end)


def test_two_sources_answer_from_their_own_folders(source, plain_source):
    a = {i.order_book_id: i for i in source.get_all_instruments()}["000001.XSHE"]
    b = {i.order_book_id: i for i in plain_source.get_all_instruments()}["000001.XSHE"]
    assert source._all_day_bars_of(a) is not plain_source._all_day_bars_of(b)
    assert source._all_day_bars_of(b) is not source._all_day_bars_of(a)
    assert source._all_day_bars_of(a) is source._all_day_bars_of(a)


# ---- bar history ------------------------------------------------------------------------------

def test_history_is_read_once_per_source_and_record(standard_bundle, capsys):
    source = BaseDataSource(standard_bundle)
    counting = CountingStore(source._day_bars[0])
    source._day_bars[0] = counting
    stock = {i.order_book_id: i for i in source.get_all_instruments()}["000001.XSHE"]
    first = source.history_bars(stock, 5, "1d", "close", at(20180301), adjust_orig=at(20180301))
    second = source.history_bars(stock, 5, "1d", None, at(20180302), skip_suspended=False,
                                 adjust_type="none")
    assert counting.reads == ["000001.XSHE"] and len(first) == len(second) == 5
    nothing = {i.order_book_id: i for i in source.get_all_instruments()}["000003.XSHE"]
    for _ in range(2):
        assert source.history_bars(nothing, 5, "1d", "close", at(20180301)) is None
        assert source.get_bar(nothing, at(20180301), "1d") is None
        assert math.isnan(source.get_settle_price(nothing, at(20180301)))
    assert capsys.readouterr().out == "No data for 000003.XSHE\n"


def test_other_frequencies_are_refused_before_any_read(source, ids, capsys):
    for call in (lambda: source.history_bars(ids["000003.XSHE"], 5, "1m", "close", at(20180301)),
                 lambda: source.get_bar(ids["000003.XSHE"], at(20180301), "1m")):
        with pytest.raises(NotImplementedError) as caught:
            call()
        assert caught.value.args == ()
    assert capsys.readouterr().out == ""


def test_zero_volume_days_of_stocks_only_are_skipped(source, ids):
    skipped = source.history_bars(ids["000001.XSHE"], 8, "1d", "close", at(20180112),
                                  adjust_orig=at(20180112))
    assert days_of(source.history_bars(ids["000001.XSHE"], 8, "1d", None, at(20180112),
                                       adjust_orig=at(20180112))) == [
        20180102, 20180103, 20180104, 20180105, 20180108, 20180109, 20180112]
    assert len(skipped) == 7
    kept = source.history_bars(ids["000001.XSHE"], 8, "1d", None, at(20180112), skip_suspended=False,
                               adjust_type="none")
    assert days_of(kept) == [20180103, 20180104, 20180105, 20180108, 20180109, 20180110, 20180111,
                             20180112]
    for order_book_id in ("510050.XSHG", "IF1806"):
        window = source.history_bars(ids[order_book_id], 3, "1d", ["datetime", "volume"],
                                     at(20180111), adjust_orig=at(20180111))
        assert days_of(window) == [20180109, 20180110, 20180111]
        assert window["volume"][1] == 0


@pytest.mark.parametrize("dt, bar_count, days", [
    (at(20180301, 15), 2, [20180228, 20180301]),
    (at(20180215, 10), 2, [20180213, 20180214]),            # a holiday: the last bar before
    (datetime.date(2018, 3, 1), 1, [20180301]),
    (pd.Timestamp("2018-03-01 09:31"), 1, [20180301]),
    (at(20171229), 5, []),                                 # before the first bar
    (at(20180104), 10, [20180102, 20180103, 20180104]),    # more than there are
    (at(20180104), 0, []),
    (at(20180104), -3, []),
    (at(20180104), 2 ** 80, [20180102, 20180103, 20180104]),
])
def test_window_ends_with_the_bar_of_dt_day(source, ids, dt, bar_count, days):
    window = source.history_bars(ids["600000.XSHG"], bar_count, "1d", None, dt, adjust_orig=dt)
    assert days_of(window) == days
    # the stock's one factor row leaves its prices as they are: the window stays a view
    assert not days or np.shares_memory(window, source._filtered_day_bars(ids["600000.XSHG"]))


def test_window_is_a_view_of_the_memoised_bars(source, ids):
    stock = ids["600000.XSHG"]
    window = source.history_bars(stock, 5, "1d", "close", at(20180301), adjust_type="none")
    memo = source._filtered_day_bars(stock)
    assert np.shares_memory(window, memo)
    assert window.tolist() == pytest.approx([12.0 + 0.02 * CALENDAR.index(d) for d in
                                             [20180223, 20180226, 20180227, 20180228, 20180301]])
    index = source.history_bars(ids["000300.XSHG"], 3, "1d", None, at(20180301))
    assert np.shares_memory(index, source._all_day_bars_of(ids["000300.XSHG"]))


def test_prices_and_volume_are_adjusted_to_the_basis_day(source, ids):
    stock = ids["000001.XSHE"]
    raw = source.history_bars(stock, 3, "1d", None, at(20180202), adjust_type="none")
    pre = source.history_bars(stock, 3, "1d", None, at(20180202), adjust_orig=at(20180301))
    assert days_of(pre) == [20180131, 20180201, 20180202]
    factors = np.array([1.0, 1.1, 1.1]) / 1.21
    np.testing.assert_allclose(pre["close"], raw["close"] * factors)
    np.testing.assert_allclose(pre["volume"], raw["volume"] / factors)
    np.testing.assert_array_equal(pre["total_turnover"], raw["total_turnover"])
    close = source.history_bars(stock, 3, "1d", "close", at(20180202), adjust_type="post")
    np.testing.assert_allclose(close, raw["close"] * [1.0, 1.1, 1.1])


@pytest.mark.parametrize("order_book_id, dt, factors", [
    ("000001.XSHE", at(20180202, 15), [1.0 / 1.1, 1.0, 1.0]),
    ("000001.XSHE", at(20180301), [1.1 / 1.21, 1.1 / 1.21, 1.0]),
    ("510050.XSHG", at(20180202), [1.0 / 1.05, 1.0, 1.0]),
    ("600000.XSHG", at(20180202), [1.0, 1.0, 1.0]),            # one factor row
])
def test_pre_adjustment_without_a_basis_day_refers_to_the_window_end(source, ids, order_book_id, dt,
                                                                   factors):
    instrument = ids[order_book_id]
    raw = source.history_bars(instrument, 3, "1d", None, dt, adjust_type="none")
    np.testing.assert_allclose(source.history_bars(instrument, 3, "1d", None, dt)["close"],
                               raw["close"] * factors)
    np.testing.assert_allclose(source.history_bars(instrument, 3, "1d", "close", dt, skip_suspended=True,
                                                   include_now=False, adjust_type="pre", adjust_orig=None),
                               raw["close"] * factors)


def test_fields_outside_adjustment_come_raw_and_lists_go_to_adjustment(source, ids, monkeypatch):
    stock = ids["000001.XSHE"]
    turnover = source.history_bars(stock, 3, "1d", "total_turnover", at(20180202))
    assert np.shares_memory(turnover, source._filtered_day_bars(stock))
    times = source.history_bars(stock, 3, "1d", "datetime", at(20180202))
    assert times.tolist() == [20180131000000, 20180201000000, 20180202000000]
    calls = []
    monkeypatch.setattr(bundle_reader, "adjust_bars", lambda *args: calls.append(args) or "adjusted")
    assert source.history_bars(stock, 3, "1d", ["total_turnover"], at(20180202)) == "adjusted"
    window, factors, fields, adjust_type, orig = calls[0]
    assert days_of(window) == [20180131, 20180201, 20180202]
    assert factors["ex_cum_factor"].tolist() == [1.0, 1.1, 1.21]
    assert (fields, adjust_type, orig) == (["total_turnover"], "pre", at(20180202))


def test_indexes_and_futures_are_never_adjusted(source, ids, monkeypatch):
    monkeypatch.setattr(bundle_reader, "adjust_bars", None)
    for order_book_id in ("000300.XSHG", "IF1806"):
        pre = source.history_bars(ids[order_book_id], 4, "1d", "close", at(20180301))
        none = source.history_bars(ids[order_book_id], 4, "1d", "close", at(20180301),
                                   adjust_type="none")
        np.testing.assert_array_equal(pre, none)


@pytest.mark.parametrize("fields", [["close", "nothing"], "nothing", ["settlement"]])
def test_fields_the_bars_lack_give_none(source, ids, fields):
    assert source.history_bars(ids["000001.XSHE"], 3, "1d", fields, at(20180202)) is None


def test_include_now_changes_nothing(source, ids):
    stock = ids["000001.XSHE"]
    for dt in (at(20180202, 9, 31), at(20180202, 15)):
        np.testing.assert_array_equal(
            source.history_bars(stock, 4, "1d", None, dt, include_now=True, adjust_orig=dt),
            source.history_bars(stock, 4, "1d", None, dt, include_now=False, adjust_orig=dt))


def test_public_funds_read_their_own_table_or_say_the_bundle_has_none(source, plain_source, ids):
    window = source.history_bars(ids["110022.OF"], 2, "1d", "unit_net_value", at(20180103),
                                 adjust_type="none")
    assert window.tolist() == pytest.approx([1.0, 1.001])
    fund = ids["110022.OF"]
    with pytest.raises(RuntimeError, match="no public-fund data"):
        plain_source.history_bars(fund, 2, "1d", None, at(20180103))
    with pytest.raises(RuntimeError, match="no public-fund data"):
        plain_source.get_bar(fund, at(20180103), "1d")


def test_unknown_kind_and_bad_day_reach_the_caller(source, ids):
    odd = type(ids["000001.XSHE"])({"order_book_id": "X", "type": "Bond"})
    with pytest.raises(KeyError):
        source.history_bars(odd, 2, "1d", None, at(20180103))
    with pytest.raises(AttributeError):
        source.history_bars(ids["000001.XSHE"], 2, "1d", None, None)


def test_a_store_position_outside_the_list_is_refused(standard_bundle):
    source = BaseDataSource(standard_bundle)
    source.INSTRUMENT_TYPE_MAP = {"CS": 7, "INDX": -1}
    stock = {i.order_book_id: i for i in source.get_all_instruments()}
    for order_book_id in ("000001.XSHE", "000300.XSHG"):
        with pytest.raises(IndexError):
            source.history_bars(stock[order_book_id], 2, "1d", None, at(20180103))
    with pytest.raises(IndexError):
        source.available_data_range("1d")


def test_are_fields_valid():
    valid = ("datetime", "close", "volume")
    assert BaseDataSource._are_fields_valid(None, valid)
    assert BaseDataSource._are_fields_valid("datetime", valid)
    assert not BaseDataSource._are_fields_valid("open", valid)
    assert BaseDataSource._are_fields_valid([], valid)
    assert BaseDataSource._are_fields_valid(iter(["close", "volume"]), valid)
    assert not BaseDataSource._are_fields_valid(("close", "open"), valid)


# ---- one bar ----------------------------------------------------------------------------------

def test_bar_of_a_day(source, ids):
    stock = ids["000001.XSHE"]
    bar = source.get_bar(stock, at(20180110, 15), "1d")
    assert bar["datetime"] == 20180110000000 and bar["volume"] == 0
    assert isinstance(bar, np.void) and bar.dtype == source._all_day_bars_of(stock).dtype
    assert source.get_bar(stock, at(20180215), "1d") is None
    assert source.get_bar(stock, at(20180702), "1d") is None
    assert source.get_bar(stock, at(20171229), "1d") is None
    assert source.get_bar(ids["601138.XSHG"], at(20180607), "1d") is None


def test_settlement_price_of_a_future(source, ids):
    future = ids["IF1806"]
    assert source.get_settle_price(future, at(20180105)) == pytest.approx(
        4000 + 0.2 * CALENDAR.index(20180105) - 0.2)
    assert math.isnan(source.get_settle_price(future, at(20180618)))
    with pytest.raises(ValueError):
        source.get_settle_price(ids["000001.XSHE"], at(20180105))


# ---- reference look-ups -----------------------------------------------------------------------

def test_data_range_is_that_of_the_composite_index(source):
    assert source.available_data_range("1d") == source.available_data_range("tick") == (
        datetime.date(2018, 1, 2), datetime.date(2018, 6, 29))
    with pytest.raises(NotImplementedError):
        source.available_data_range("1m")


@pytest.mark.parametrize("call", [
    lambda s, i: s.get_ticks("000001.XSHE", at(20180102)),
    lambda s, i: s.current_snapshot(i["000001.XSHE"], "1d", at(20180102)),
    lambda s, i: s.get_trading_minutes_for("000001.XSHE", at(20180102)),
])
def test_queries_over_data_a_bundle_lacks(source, ids, call):
    with pytest.raises(NotImplementedError) as caught:
        call(source, ids)
    assert caught.value.args == ()


def test_margin_and_commission(source, ids):
    first = source.get_margin_info(ids["IF1803"])
    assert first == {"margin_type": MARGIN_TYPE.BY_MONEY, "long_margin_ratio": 0.12,
                     "short_margin_ratio": 0.12}
    assert list(first) == ["margin_type", "long_margin_ratio", "short_margin_ratio"]
    assert source.get_margin_info(ids["IF1803"]) is not first
    commission = source.get_commission_info(ids["IF1803"])
    assert commission is source.get_commission_info(ids["IF1806"])
    assert commission is CN_FUTURE_INFO["IF"]["speculation"]
    with pytest.raises(AttributeError):
        source.get_margin_info(ids["000001.XSHE"])


@pytest.mark.parametrize("fund, buy, rate", [
    ("110022.OF", True, 0.015), ("110022.OF", 1, 0.015), ("110022.OF", "x", 0.015),
    ("110022.OF", False, 0.005), ("110022.OF", None, 0.005), ("110022.OF", "", 0.005),
    ("000198.OF", True, 0), ("000198.OF", 0, 0),
])
def test_fund_fees(source, ids, fund, buy, rate):
    fee = source.fee_schedule(ids[fund], buy)
    assert fee == rate and type(fee) is type(rate)


def test_day_conversion_and_field_check_are_looked_up_at_call_time(standard_bundle, monkeypatch):
    source = BaseDataSource(standard_bundle)
    stock = {i.order_book_id: i for i in source.get_all_instruments()}["600000.XSHG"]
    days = []

    def shifted(dt):
        days.append(dt)
        return 20180105000000

    monkeypatch.setattr(bundle_reader, "convert_date_to_int", shifted)
    assert days_of(source.history_bars(stock, 2, "1d", None, at(20180301), adjust_type="none")) == [
        20180104, 20180105]
    assert source.get_bar(stock, at(20180301), "1d")["datetime"] == 20180105000000
    assert days == [at(20180301), at(20180301)]
    monkeypatch.undo()

    class Strict(BaseDataSource):
        @staticmethod
        def _are_fields_valid(fields, valid_fields):
            return fields == "close"

    strict = Strict(standard_bundle)
    record = {i.order_book_id: i for i in strict.get_all_instruments()}["600000.XSHG"]
    assert strict.history_bars(record, 2, "1d", "open", at(20180301), adjust_type="none") is None
    assert len(strict.history_bars(record, 2, "1d", "close", at(20180301), adjust_type="none")) == 2
    source._are_fields_valid = lambda fields, valid_fields: False
    assert source.history_bars(stock, 2, "1d", "close", at(20180301), adjust_type="none") is None


def test_an_instance_dict_replaced_while_it_is_searched_is_held():
    # A key of the source's own dict whose hash collides with "_are_fields_valid" runs its
    # __eq__ while the history query looks for an override there, and replaces the dict.
    from support.child import run_child
    out = run_child("""
        import datetime
        import numpy as np
        from tavril.data.bundle_reader import BaseDataSource

        bars = np.zeros(3, dtype=[("datetime", "<u8"), ("close", "<f8")])

        class Future:
            type = "Future"
            order_book_id = "X"

        class Collide:
            def __init__(self, source):
                self.source = source
            def __hash__(self):
                return hash("_are_fields_valid")
            def __eq__(self, other):
                source, self.source = self.source, None
                if source is not None:
                    source.__dict__ = {"_all_day_bars_of": lambda instrument: bars}
                return False

        sizes = set()
        for _ in range(20):
            source = BaseDataSource.__new__(BaseDataSource)
            source.__dict__ = {"_all_day_bars_of": lambda instrument: bars}
            source.__dict__[Collide(source)] = 0
            window = source.history_bars(Future(), 2, "1d", ["close"], datetime.date(2020, 1, 1),
                                         False, False, "none")
            sizes.add(len(window))
        print(*sizes)
    """)
    assert out.split() == ["2"]


def test_bars_from_any_exporter_are_searched_as_it_describes_them():
    # _all_day_bars_of hands out a ctypes copy of the bars (a buffer without strides) that shows
    # the bars' dtype; the bar look-up and the window search read its packed rows.
    from support.child import run_child
    out = run_child("""
        import datetime
        import numpy as np
        from tavril.data.bundle_reader import BaseDataSource
        from support.exporters import ctypes_copy

        bars = np.zeros(3, dtype=[("datetime", "<u8"), ("close", "<f8")])
        bars["datetime"] = [20180102000000, 20180103000000, 20180105000000]
        bars["close"] = [1.5, 2.5, 3.5]

        class Future:
            type = "Future"
            order_book_id = "X"

        source = BaseDataSource.__new__(BaseDataSource)
        source._all_day_bars_of = lambda instrument: ctypes_copy(bars)
        for day in (3, 4, 5):
            bar = source.get_bar(Future(), datetime.date(2018, 1, day), "1d")
            print(None if bar is None else bar.close)
        window = source.history_bars(Future(), 5, "1d", None, datetime.date(2018, 1, 4), False, False, "none")
        print([bar.datetime for bar in window])
    """)
    assert out.splitlines() == ["2.5", "None", "3.5", "[20180102000000, 20180103000000]"]


@pytest.mark.parametrize("day", [pd.Timestamp("2018-03-01 15:00"), datetime.date(2018, 3, 1),
                                 at(20180301, 23, 59)])
def test_every_kind_of_day_finds_the_same_bar(source, ids, day):
    assert source.get_bar(ids["600000.XSHG"], day, "1d")["datetime"] == 20180301000000
