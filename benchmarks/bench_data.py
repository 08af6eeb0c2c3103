"""The day-bar store, price adjustment and day sets against the same work written with bcolz,
numpy and plain Python, over a large generated bundle made once per run in a temporary folder."""
import atexit
import functools
import shutil
import tempfile
from bisect import bisect_right

import numpy as np

from harness import compare
from tavril.data.adjust import adjust_bars
from tavril.data.converter import StockBarConverter
from tavril.data.day_index import DateSet
from tavril.data.large_bundle import write_large_bundle
from tavril.data.ohlc_table import DayBarStore
from tavril.data.ratio_table import SimpleFactorStore

WINDOW = 250
SIX_FIELDS = ["datetime", "open", "high", "low", "close", "volume"]

# ---- the baselines ----------------------------------------------------------------------------

PRICE_FIELDS = {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value",
                "unit_net_value"}


def py_convert_date_to_int(dt):
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000


def py_factor_for_date(dates, factors, d):
    if d < dates[0]:
        return 1
    if d > dates[-1]:
        return factors[-1]
    return factors[bisect_right(dates, d) - 1]


def py_adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig):
    if ex_factors is None or len(bars) == 0:
        return bars if fields is None else bars[fields]
    dates = ex_factors["start_date"]
    ex_cum_factors = ex_factors["ex_cum_factor"]
    if adjust_type == "pre":
        adjust_orig_dt = np.uint64(py_convert_date_to_int(adjust_orig))
        base_adjust_rate = py_factor_for_date(dates, ex_cum_factors, adjust_orig_dt)
    else:
        base_adjust_rate = 1.0
    start_date = bars["datetime"][0]
    end_date = bars["datetime"][-1]
    if (py_factor_for_date(dates, ex_cum_factors, start_date) == base_adjust_rate and
            py_factor_for_date(dates, ex_cum_factors, end_date) == base_adjust_rate):
        return bars if fields is None else bars[fields]
    pos = dates.searchsorted(bars["datetime"], side="right") - 1
    factors = ex_cum_factors.take(np.maximum(pos, 0))
    factors[pos < 0] = 1
    factors = factors / base_adjust_rate
    if isinstance(fields, str):
        if fields in PRICE_FIELDS:
            return bars[fields] * factors
        if fields == "volume":
            return bars[fields] * (1 / factors)
        return bars[fields]
    result = np.copy(bars if fields is None else bars[fields])
    for f in result.dtype.names:
        if f in PRICE_FIELDS:
            result[f] *= factors
        elif f == "volume":
            result[f] *= 1 / factors
    return result


class PyDateSet(object):
    def __init__(self, dates):
        self._index = dates._index
        self._dates = dates._dates

    @functools.lru_cache(None)
    def _get_set(self, s, e):
        return set(self._dates[s:e].tolist())

    def contains(self, order_book_id, dates):
        try:
            s, e = self._index[order_book_id]
        except KeyError:
            return [False] * len(dates)
        date_set = self._get_set(s, e)

        def _to_dt_int(d):
            if isinstance(d, (int, np.int64, np.uint64)):
                return int(d // 1000000) if d > 100000000 else int(d)
            return d.year * 10000 + d.month * 100 + d.day

        return [_to_dt_int(d) in date_set for d in dates]


# ---- the bundle -------------------------------------------------------------------------------

@functools.lru_cache(None)
def _bundle():
    folder = tempfile.mkdtemp(prefix="tavril-bench-")
    atexit.register(shutil.rmtree, folder, True)
    return write_large_bundle(folder + "/bundle")


def figures():
    summary = _bundle()
    path, sample = summary["path"], summary["sample_stock"]
    store = DayBarStore(path + "/stocks.bcolz", StockBarConverter)
    table = store._table
    start, end = store._index[sample]

    # A first read of one stock's whole history, against bcolz reading the same rows itself.
    yield compare("DayBarStore.get_bars, first read of one stock ({} days, all fields)".format(
        end - start), "read(sample)", {"read": store.get_bars, "sample": sample},
        {"read": lambda _: table[start:end], "sample": sample}, target=1.3)

    # The data source memoises each history: a second read is a memo hit, no table read.
    memo = functools.lru_cache(None)(store.get_bars)
    first = memo(sample)
    assert memo(sample) is first and memo.cache_info().hits == 1
    yield compare("DayBarStore.get_bars through lru_cache, second read", "read(sample)",
                  {"read": memo, "sample": sample},
                  {"read": lambda _: table[start:end], "sample": sample})

    # A 250-bar window ending on the last day crosses the sample's two factor changes.
    ex_factors = SimpleFactorStore(path + "/ex_cum_factor.bcolz").get_factors(sample)
    window = first[-WINDOW:]
    orig = __import__("datetime").datetime(2030, 1, 1)
    expected = py_adjust_bars(window, ex_factors, SIX_FIELDS, "pre", orig)
    np.testing.assert_array_equal(adjust_bars(window, ex_factors, SIX_FIELDS, "pre", orig), expected)
    starts = ex_factors["start_date"]
    changes = (starts > window["datetime"][0]) & (starts <= window["datetime"][-1])
    assert changes.sum() == 2, "the window must cross two factor changes"
    stmt = "adjust(window, ex_factors, fields, 'pre', orig)"
    names = {"window": window, "ex_factors": ex_factors, "orig": orig}
    yield compare("adjust_bars, 250 bars, six fields, two factor changes", stmt,
                  dict(names, adjust=adjust_bars, fields=SIX_FIELDS),
                  dict(names, adjust=py_adjust_bars, fields=SIX_FIELDS), target=0.5)
    yield compare("adjust_bars, 250 bars, every field, two factor changes", stmt,
                  dict(names, adjust=adjust_bars, fields=None),
                  dict(names, adjust=py_adjust_bars, fields=None))
    yield compare("adjust_bars, 250 bars, close alone", stmt,
                  dict(names, adjust=adjust_bars, fields="close"),
                  dict(names, adjust=py_adjust_bars, fields="close"))

    # Suspended-day look-ups of a stock for a month of bar times.
    days = DateSet(path + "/suspended_days.bcolz")
    suspended_id = next(i for i, (s, e) in days._index.items() if e > s)
    month = [int(t) for t in first["datetime"][-21:]]
    assert days.contains(suspended_id, month) == PyDateSet(days).contains(suspended_id, month)
    yield compare("DateSet.contains, 21 bar times", "days.contains(order_book_id, month)",
                  {"days": days, "order_book_id": suspended_id, "month": month},
                  {"days": PyDateSet(days), "order_book_id": suspended_id, "month": month})
