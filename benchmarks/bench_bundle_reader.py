"""The bundle data source against the bare work it stands on, over a large generated bundle made
once per run in a temporary folder: a bar window against numpy slicing the memoised bars, one day's
bar against the same look-up in Python, and opening the bundle against bcolz opening its tables."""
import atexit
import datetime
import functools
import os
import pickle
import shutil
import tempfile
import tracemalloc

import bcolz
import numpy as np

from harness import Figure, compare
from tavril.data import bundle_writer as bw
from tavril.data.bundle_reader import BaseDataSource
from tavril.data.data_proxy import DataProxy
from tavril.data.large_bundle import write_large_bundle

WINDOW = 20


@functools.lru_cache(None)
def _bundle():
    folder = tempfile.mkdtemp(prefix="tavril-bench-")
    atexit.register(shutil.rmtree, folder, True)
    return write_large_bundle(folder + "/bundle")


def _datetime(time):
    day = int(time) // 1000000
    return datetime.datetime(day // 10000, day // 100 % 100, day % 100, 15)


# ---- the baselines ----------------------------------------------------------------------------

def py_get_bar(source, instrument, dt, frequency):
    """The day's bar as Python finds it in the memoised bars."""
    if frequency != "1d":
        raise NotImplementedError
    bars = source._all_day_bars_of(instrument)
    if bars is None:
        return None
    dt = np.uint64((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000)
    pos = bars["datetime"].searchsorted(dt)
    if pos >= len(bars) or bars["datetime"][pos] != dt:
        return None
    return bars[pos]


def py_open_bundle(path):
    """bcolz opening the bundle's tables, reading what the stores read, and the instrument file."""
    def p(name):
        return os.path.join(path, name)
    opened = {}
    for name in (bw.STOCKS, bw.INDEXES, bw.FUTURES, bw.FUNDS, bw.PUBLIC_FUNDS):
        table = bcolz.open(p(name), mode="r")
        opened[name] = (table, table.attrs["line_map"])
    with open(p(bw.INSTRUMENTS), "rb") as stream:
        opened[bw.INSTRUMENTS] = pickle.load(stream)
    for name in (bw.DIVIDENDS, bw.SPLIT_FACTOR, bw.EX_CUM_FACTOR, bw.ST_STOCK_DAYS,
                 bw.SUSPENDED_DAYS, bw.PUBLIC_FUND_DIVIDENDS, bw.NON_SUBSCRIBABLE_DAYS,
                 bw.NON_REDEEMABLE_DAYS):
        table = bcolz.open(p(name), mode="r")
        opened[name] = (table.attrs["line_map"], table[:])
    opened[bw.TRADING_DATES] = bcolz.open(p(bw.TRADING_DATES), mode="r")[:]
    curve = bcolz.open(p(bw.YIELD_CURVE), mode="r")
    opened[bw.YIELD_CURVE] = (curve, curve.cols["date"][:])
    return opened


def _peak_kib(make, path):
    tracemalloc.start()
    try:
        made = make(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del made
    return peak / 1024.0


# ---- the figures ------------------------------------------------------------------------------

def _short_history_stock(source, summary):
    """A stock of about 250 traded days, every day with volume."""
    store = source._day_bars[0]
    best = None
    for order_book_id in summary["stocks"]:
        start, end = store._index.get(order_book_id, (0, 0))
        if 240 <= end - start <= 300 and (best is None or abs(end - start - 250) < best[0]):
            best = (abs(end - start - 250), order_book_id)
    return best[1]


def figures():
    summary = _bundle()
    path = summary["path"]
    source = BaseDataSource(path)
    proxy = DataProxy(source)
    sample = proxy.instruments(summary["sample_stock"])
    short = proxy.instruments(_short_history_stock(source, summary))

    # A window of 20 closes, no adjustment, at the end of a long and of a short history.
    for instrument in (sample, short):
        bars = source._filtered_day_bars(instrument)
        end = _datetime(bars["datetime"][-1])
        i = len(bars)
        window = source.history_bars(instrument, WINDOW, "1d", "close", end, True, False, "none")
        np.testing.assert_array_equal(window, bars[i - WINDOW:i]["close"])
        yield compare(
            "history_bars, {} closes, no adjustment, {} days of history".format(WINDOW, len(bars)),
            "read()",
            {"read": functools.partial(source.history_bars, instrument, WINDOW, "1d", "close", end,
                                       True, False, "none")},
            {"read": lambda bars=bars, i=i: bars[i - WINDOW:i]["close"].copy()}, target=3)

    # The same window ending five bars after a change of the ex-rights factor, referred to the
    # last day: every bar before the change is scaled.
    bars = source._filtered_day_bars(sample)
    factors = source.get_ex_cum_factor(sample.order_book_id)
    change = int(np.searchsorted(bars["datetime"], factors["start_date"][-1]))
    end = _datetime(bars["datetime"][change + 5])
    basis = _datetime(bars["datetime"][-1])
    i = change + 6
    window = source.history_bars(sample, WINDOW, "1d", "close", end, True, False, "pre", basis)
    assert not np.array_equal(window, bars[i - WINDOW:i]["close"]), "the window must be scaled"
    yield compare(
        "history_bars, {} closes, 'pre' across a factor change".format(WINDOW), "read()",
        {"read": functools.partial(source.history_bars, sample, WINDOW, "1d", "close", end, True,
                                   False, "pre", basis)},
        {"read": lambda: bars[i - WINDOW:i]["close"].copy()}, target=8)

    # The whole road a strategy's call takes below the API: the proxy with the API's keywords.
    end = _datetime(bars["datetime"][-1])
    yield compare(
        "DataProxy.history_bars by id, {} closes, 'pre'".format(WINDOW), "read()",
        {"read": functools.partial(proxy.history_bars, sample.order_book_id, WINDOW, "1d", "close",
                                   end, skip_suspended=True, include_now=False, adjust_type="pre",
                                   adjust_orig=end)},
        {"read": lambda: bars[len(bars) - WINDOW:]["close"].copy()})

    # One day's bar.
    day = _datetime(bars["datetime"][-100])
    assert source.get_bar(sample, day, "1d") == py_get_bar(source, sample, day, "1d")
    yield compare("get_bar, one day", "get_bar(source, instrument, day, '1d')",
                  {"get_bar": BaseDataSource.get_bar, "source": source, "instrument": sample,
                   "day": day},
                  {"get_bar": py_get_bar, "source": source, "instrument": sample, "day": day},
                  target=0.5)

    # Opening the bundle: time, then peak memory.
    yield compare("BaseDataSource(path), {} instruments, {} days".format(
        summary["instruments"], summary["days"]), "make(path)", {"make": BaseDataSource, "path": path},
        {"make": py_open_bundle, "path": path}, target=1.5, rounds=7)
    ours = min(_peak_kib(BaseDataSource, path) for _ in range(3))
    base = min(_peak_kib(py_open_bundle, path) for _ in range(3))
    yield Figure("BaseDataSource(path), peak memory in KiB (not ns)", ours, base, 0.0, None)
