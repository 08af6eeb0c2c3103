"""Writes data bundle folders: the platform's side of the bundle, for tests, benchmarks and demos.

A bundle folder holds compressed column tables (bcolz) and one pickled instrument list. This
module writes one from a compact description (:mod:`tavril.data.large_bundle` makes a large,
realistic one for benchmarks in the same layout). The folder holds these entries:

==============================  ======================================================================
entry                           layout
==============================  ======================================================================
stocks.bcolz                    day bars of "CS": table, columns as told below, attr ``line_map``
indexes.bcolz                   day bars of "INDX"
futures.bcolz                   day bars of "Future"
funds.bcolz                     day bars of "ETF", "LOF", "FenjiA", "FenjiB", "FenjiMu"
instruments.pk                  pickle of a list of dicts holding plain values only
original_dividends.bcolz        table announcement_date, closure_date, ex_date, payable_date
                                (uint32 YYYYMMDD), cash_before_tax (uint32, 1/10000 currency unit),
                                round_lot (uint32); attr ``line_map``
trading_dates.bcolz             array of uint32 YYYYMMDD, one per trading day, in calendar order
yield_curve.bcolz               table date (uint32 YYYYMMDD, ascending), then S0, M1, M2, M3, M6,
                                M9, Y1 ... Y10, Y15, Y20, Y30, Y40, Y50 (float64, NaN = no yield)
split_factor.bcolz              table start_date (uint64 YYYYMMDD000000), split_factor (float64);
                                attr ``line_map``
ex_cum_factor.bcolz             table start_date (uint64 YYYYMMDD000000), ex_cum_factor (float64);
                                attr ``line_map``
st_stock_days.bcolz             array of uint32 YYYYMMDD; attr ``line_map``
suspended_days.bcolz            array of uint32 YYYYMMDD; attr ``line_map``
public_funds.bcolz              day bars of "PublicFund" (the optional public-fund group ...)
public_fund_dividends.bcolz     ... dividends of public funds, as original_dividends.bcolz
non_subscribable_days.bcolz     ... days without subscriptions, as suspended_days.bcolz
non_redeemable_days.bcolz       ... days without redemptions, as suspended_days.bcolz
==============================  ======================================================================

Day-bar tables: the first column is "date" (uint32 YYYYMMDD); the bar columns of ``BAR_COLUMNS``
follow (unless a description names others), prices in fixed point (uint32 counting 1/10000 of
the currency unit, see ``tavril.data.converter``) and every other column float64. ``line_map`` maps an order book id to ``[start, end]``, end
exclusive; an id's rows are contiguous and ascend by date, and an id without rows has no entry.

The description is a :class:`BundleSpec` (or its fields given to :func:`write_bundle` as
keywords). Days may be given as integers YYYYMMDD, ``datetime.date`` values or texts
"YYYY-MM-DD"; prices and amounts as numbers in currency units.
"""
import dataclasses
import datetime
import math
import os
import pickle
import shutil
from typing import Any, Dict, List, Mapping, Optional, Sequence

import bcolz
import numpy as np

from tavril.data.converter import FIXED_POINT_FIELDS, PRICE_SCALE

STOCKS = "stocks.bcolz"
INDEXES = "indexes.bcolz"
FUTURES = "futures.bcolz"
FUNDS = "funds.bcolz"
INSTRUMENTS = "instruments.pk"
DIVIDENDS = "original_dividends.bcolz"
TRADING_DATES = "trading_dates.bcolz"
YIELD_CURVE = "yield_curve.bcolz"
SPLIT_FACTOR = "split_factor.bcolz"
EX_CUM_FACTOR = "ex_cum_factor.bcolz"
ST_STOCK_DAYS = "st_stock_days.bcolz"
SUSPENDED_DAYS = "suspended_days.bcolz"
PUBLIC_FUNDS = "public_funds.bcolz"
PUBLIC_FUND_DIVIDENDS = "public_fund_dividends.bcolz"
NON_SUBSCRIBABLE_DAYS = "non_subscribable_days.bcolz"
NON_REDEEMABLE_DAYS = "non_redeemable_days.bcolz"

# Every entry, in the order a reader opens them; the last four form the optional public-fund group.
ENTRIES = (
    STOCKS, INDEXES, FUTURES, FUNDS, INSTRUMENTS, DIVIDENDS, TRADING_DATES, YIELD_CURVE,
    SPLIT_FACTOR, EX_CUM_FACTOR, ST_STOCK_DAYS, SUSPENDED_DAYS,
    PUBLIC_FUNDS, PUBLIC_FUND_DIVIDENDS, NON_SUBSCRIBABLE_DAYS, NON_REDEEMABLE_DAYS,
)
PUBLIC_FUND_ENTRIES = ENTRIES[12:]

# The day-bar table of each instrument kind.
BAR_TABLE_OF_KIND = {
    "CS": STOCKS,
    "INDX": INDEXES,
    "Future": FUTURES,
    "ETF": FUNDS,
    "LOF": FUNDS,
    "FenjiA": FUNDS,
    "FenjiB": FUNDS,
    "FenjiMu": FUNDS,
    "PublicFund": PUBLIC_FUNDS,
}

# The bar columns of each day-bar table, after "date", unless a description names others.
BAR_COLUMNS = {
    STOCKS: ("open", "close", "high", "low", "limit_up", "limit_down", "volume", "total_turnover"),
    INDEXES: ("open", "close", "high", "low", "volume", "total_turnover"),
    FUTURES: ("open", "close", "high", "low", "limit_up", "limit_down", "settlement",
              "prev_settlement", "open_interest", "volume", "total_turnover", "basis_spread"),
    FUNDS: ("open", "close", "high", "low", "limit_up", "limit_down", "volume", "total_turnover",
            "acc_net_value", "unit_net_value", "discount_rate"),
    PUBLIC_FUNDS: ("open", "close", "high", "low", "acc_net_value", "unit_net_value"),
}

# Kinds whose prices are adjusted for splits and dividends, and so get a factor row by default.
ADJUSTED_KINDS = frozenset(("CS", "ETF", "LOF", "FenjiA", "FenjiB", "FenjiMu"))

# Tenor labels of the yield curve, shortest first; the table names each column letter first.
TENORS = ("0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y",
          "10Y", "15Y", "20Y", "30Y", "40Y", "50Y")
TENOR_DAYS = (0, 30, 60, 90, 180, 270, 365, 730, 1095, 1460, 1825, 2190, 2555, 2920, 3285, 3650,
              5475, 7300, 10950, 14600, 18250)

DIVIDEND_COLUMNS = ("announcement_date", "closure_date", "ex_date", "payable_date",
                    "cash_before_tax", "round_lot")

DAY = np.dtype(np.uint32)
BAR_TIME = np.dtype(np.uint64)
FIXED = np.dtype(np.uint32)
FLOAT = np.dtype(np.float64)
_FIXED_MAX = np.iinfo(np.uint32).max / PRICE_SCALE
TIME_OF_DAY = 1000000

_DEFAULT_START = 20180102
_DEFAULT_END = 20181228


def tenor_column(label):
    """The yield-curve column of a tenor label: its unit letter first ("10Y" -> "Y10")."""
    return label[-1] + label[:-1]


# ---------------------------------------------------------------------------------------------
# Days

def to_day(value):
    """The day number YYYYMMDD of an integer YYYYMMDD, a date, or a text "YYYY-MM-DD"/"YYYYMMDD".

    Raises ValueError for anything that is not a real calendar day.
    """
    if isinstance(value, datetime.date):
        return value.year * 10000 + value.month * 100 + value.day
    if isinstance(value, str):
        text = value.replace("-", "")
        if len(text) != 8 or not text.isdigit():
            raise ValueError("not a day: {!r}".format(value))
        number = int(text)
    elif isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        number = int(value)
    else:
        raise ValueError("not a day: {!r}".format(value))
    try:
        datetime.date(number // 10000, number // 100 % 100, number % 100)
    except ValueError:
        raise ValueError("not a day: {!r}".format(value)) from None
    return number


def day_text(value):
    """The instrument-file form "YYYY-MM-DD" of a day; "0000-00-00" passes through."""
    if value == "0000-00-00":
        return value
    number = to_day(value)
    return "{:04d}-{:02d}-{:02d}".format(number // 10000, number // 100 % 100, number % 100)


def date_of(number):
    return datetime.date(number // 10000, number // 100 % 100, number % 100)


def _shift_day(number, days):
    return to_day(date_of(number) + datetime.timedelta(days=days))


def weekdays(start, end, holidays=()):
    """The days from `start` to `end`, both included, that are Monday to Friday and no holiday."""
    first, last = date_of(to_day(start)), date_of(to_day(end))
    closed = {to_day(day) for day in holidays}
    days = []
    day = first
    while day <= last:
        number = to_day(day)
        if day.weekday() < 5 and number not in closed:
            days.append(number)
        day += datetime.timedelta(days=1)
    return days


def _days(values, what):
    try:
        return np.array([to_day(value) for value in values], dtype=DAY)
    except ValueError as error:
        raise ValueError("{}: {}".format(what, error)) from None


# ---------------------------------------------------------------------------------------------
# Instrument records

def _exchange(order_book_id):
    return order_book_id.rpartition(".")[2]


def _record(order_book_id, symbol, kind, listed_date, de_listed_date, extra):
    record = {
        "order_book_id": order_book_id,
        "symbol": symbol if symbol is not None else order_book_id.partition(".")[0],
        "type": kind,
        "exchange": _exchange(order_book_id),
        "listed_date": day_text(listed_date),
        "de_listed_date": day_text(de_listed_date),
    }
    record.update(extra)
    return record


def stock(order_book_id, symbol=None, listed_date="2005-01-04", de_listed_date="0000-00-00",
          sector_code="Financials", industry_code="J66", round_lot=100, **extra):
    """The instrument record of a stock ("CS"); further keys go into the record as given."""
    fields = {"round_lot": round_lot, "sector_code": sector_code, "industry_code": industry_code,
              "board_type": "MainBoard", "special_type": "Normal",
              "status": "Active" if de_listed_date == "0000-00-00" else "Delisted"}
    fields.update(extra)
    return _record(order_book_id, symbol, "CS", listed_date, de_listed_date, fields)


def index(order_book_id, symbol=None, listed_date="2005-01-04", de_listed_date="0000-00-00",
          **extra):
    """The instrument record of an index ("INDX")."""
    fields = {"round_lot": 1}
    fields.update(extra)
    return _record(order_book_id, symbol, "INDX", listed_date, de_listed_date, fields)


def future(order_book_id, underlying_symbol, listed_date, de_listed_date, symbol=None,
           maturity_date=None, margin_rate=0.1, contract_multiplier=300.0, **extra):
    """The instrument record of a futures contract ("Future").

    The maturity day defaults to the de-listing day; a continuous ("88") or dominant ("99")
    pseudo-contract is written like any contract.
    """
    fields = {
        "round_lot": 1,
        "underlying_symbol": underlying_symbol,
        "maturity_date": day_text(de_listed_date if maturity_date is None else maturity_date),
        "margin_rate": margin_rate,
        "contract_multiplier": contract_multiplier,
        "product": "Index" if underlying_symbol in ("IF", "IH", "IC") else "Commodity",
    }
    fields.update(extra)
    return _record(order_book_id, symbol, "Future", listed_date, de_listed_date, fields)


def fund(order_book_id, kind="ETF", symbol=None, listed_date="2005-02-23",
         de_listed_date="0000-00-00", **extra):
    """The instrument record of an exchange fund: kind "ETF", "LOF", "FenjiA", "FenjiB", "FenjiMu"."""
    if BAR_TABLE_OF_KIND.get(kind) != FUNDS:
        raise ValueError("not an exchange fund kind: {!r}".format(kind))
    fields = {"round_lot": 100}
    fields.update(extra)
    return _record(order_book_id, symbol, kind, listed_date, de_listed_date, fields)


def public_fund(order_book_id, fund_type="Stock", symbol=None, listed_date="2010-01-04",
                de_listed_date="0000-00-00", **extra):
    """The instrument record of a public open-end fund ("PublicFund"); `fund_type` keys the fees."""
    fields = {"round_lot": 1, "fund_type": fund_type}
    fields.update(extra)
    return _record(order_book_id, symbol, "PublicFund", listed_date, de_listed_date, fields)


_PLAIN_SCALARS = (str, int, float, bool, type(None))


def check_plain(value, where="instruments"):
    """Raise TypeError unless `value` is built of dicts keyed by text, lists, tuples, texts,
    numbers, booleans and None only: the instrument file must name no class, so that it loads
    without running one, and the reader hashes no key but text."""
    if type(value) in _PLAIN_SCALARS:
        return
    if type(value) in (list, tuple):
        for position, item in enumerate(value):
            check_plain(item, "{}[{}]".format(where, position))
        return
    if type(value) is dict:
        for key, item in value.items():
            if type(key) is not str:
                raise TypeError("{} has the key {!r}; the instrument file keys its dicts by text "
                                "only".format(where, key))
            check_plain(item, "{}[{!r}]".format(where, key))
        return
    raise TypeError("{} holds a {} ({!r}); the instrument file takes plain values only"
                    .format(where, type(value).__name__, value))


# ---------------------------------------------------------------------------------------------
# The description

@dataclasses.dataclass
class BundleSpec:
    """What a bundle holds. Every field has a default, so a test names only what it needs.

    instruments
        Instrument records in catalogue order: plain dicts, as made by :func:`stock`,
        :func:`index`, :func:`future`, :func:`fund`, :func:`public_fund` or by hand.
    bars
        order book id -> {column: values}. "close" is required (for public funds "close" or
        "unit_net_value"); "date" may be left out, and the bars then take the trading days from
        the instrument's listing day on. Missing columns of the table are derived: open = close,
        high/low the larger/smaller of open and close, limit_up/limit_down 1.1/0.9 of the
        previous close, settlement = close, prev_settlement the previous settlement, volume 1e5,
        total_turnover close * volume, open_interest 1e4, net values = close, discount_rate and
        basis_spread 0. Days must ascend strictly. The record's "type" picks the table.
    bar_columns
        day-bar table entry (such as "stocks.bcolz") -> its bar columns, replacing the defaults.
        The data source reads every default column of a table by name and type: a table without
        one of them is refused as it opens (other columns may follow them).
    trading_dates
        The calendar, written exactly as given (any order, repeats kept). When None: the
        weekdays from `start` to `end` without `holidays`.
    ex_factors, split_factors
        order book id -> [(day, factor), ...] with ascending days; the factor holds from that
        day's start. An id left out gets one row (its first bar day, 1.0) when it is a stock or
        an exchange fund with bars; None writes no entry; [] an empty range.
    dividends, public_fund_dividends
        order book id -> [row, ...]; a row is a dict with "ex_date" and "cash_before_tax"
        (currency units, for `round_lot` shares), and optionally "announcement_date" (default
        ten days before the ex-date), "closure_date" (the day before), "payable_date" (the
        ex-date) and "round_lot" (1). [] writes an empty range.
    yield_curve
        day -> {tenor label: yield}; labels left out are NaN. When None: a smooth curve on every
        trading day. {} writes a table without rows.
    suspended, st_days, non_subscribable, non_redeemable
        order book id -> days, written in the order given. [] writes an empty range.
    public_funds
        Whether the public-fund group is written. When None: when any record is a "PublicFund"
        or any public-fund field is filled.
    """

    instruments: List[Dict[str, Any]] = dataclasses.field(default_factory=list)
    bars: Dict[str, Mapping[str, Sequence]] = dataclasses.field(default_factory=dict)
    bar_columns: Dict[str, Sequence[str]] = dataclasses.field(default_factory=dict)
    trading_dates: Optional[Sequence] = None
    start: Any = _DEFAULT_START
    end: Any = _DEFAULT_END
    holidays: Sequence = ()
    ex_factors: Dict[str, Optional[Sequence]] = dataclasses.field(default_factory=dict)
    split_factors: Dict[str, Optional[Sequence]] = dataclasses.field(default_factory=dict)
    dividends: Dict[str, Sequence[Mapping]] = dataclasses.field(default_factory=dict)
    yield_curve: Optional[Mapping] = None
    suspended: Dict[str, Sequence] = dataclasses.field(default_factory=dict)
    st_days: Dict[str, Sequence] = dataclasses.field(default_factory=dict)
    public_funds: Optional[bool] = None
    public_fund_dividends: Dict[str, Sequence[Mapping]] = dataclasses.field(default_factory=dict)
    non_subscribable: Dict[str, Sequence] = dataclasses.field(default_factory=dict)
    non_redeemable: Dict[str, Sequence] = dataclasses.field(default_factory=dict)

    def calendar(self):
        """The trading days as written, an array of YYYYMMDD."""
        if self.trading_dates is not None:
            return _days(self.trading_dates, "trading_dates")
        return np.array(weekdays(self.start, self.end, self.holidays), dtype=DAY)

    def has_public_funds(self):
        if self.public_funds is not None:
            return bool(self.public_funds)
        return (any(isinstance(record, dict) and record.get("type") == "PublicFund"
                    for record in self.instruments)
                or bool(self.public_fund_dividends or self.non_subscribable
                        or self.non_redeemable))


# ---------------------------------------------------------------------------------------------
# Low-level writers (also for tests that need a malformed entry)

def _finish(entry, path, line_map, attrs):
    # bcolz keeps attributes as JSON: plain ids and ints, the row pairs as lists.
    if line_map is not None:
        entry.attrs["line_map"] = {str(key): [int(start), int(end)]
                                   for key, (start, end) in line_map.items()}
    for key, value in (attrs or {}).items():
        entry.attrs[key] = value
    entry.flush()
    return path


def write_table(path, columns, line_map=None, attrs=None, expectedlen=None):
    """Write a bcolz table at `path` from an ordered {name: array} and return `path`.

    `line_map` ({id: (start, end)}) goes into the table's attributes unless it is None;
    `attrs` adds further attributes as given.
    """
    names = list(columns)
    arrays = [np.asarray(columns[name]) for name in names]
    rows = len(arrays[0]) if arrays else 0
    table = bcolz.ctable(columns=arrays, names=names, rootdir=str(path), mode="w",
                         expectedlen=expectedlen or max(rows, 1))
    return _finish(table, path, line_map, attrs)


def write_array(path, values, dtype=DAY, line_map=None, attrs=None):
    """Write a one-column bcolz array at `path`; `line_map` and `attrs` as for :func:`write_table`."""
    array = bcolz.carray(np.asarray(values, dtype=dtype), rootdir=str(path), mode="w",
                         expectedlen=max(len(values), 1))
    return _finish(array, path, line_map, attrs)


def write_instruments(path, records):
    """Pickle the list of plain instrument records at `path`."""
    records = list(records)
    check_plain(records)
    with open(path, "wb") as stream:
        pickle.dump(records, stream, protocol=pickle.HIGHEST_PROTOCOL)
    return path


def _concat(groups, names, dtypes):
    """Whole columns and their line map from per-id groups [(id, {column: array}), ...]."""
    line_map = {}
    start = 0
    for order_book_id, columns in groups:
        rows = len(columns[names[0]])
        line_map[order_book_id] = (start, start + rows)
        start += rows
    columns = {}
    for name in names:
        parts = [columns_of[name] for _, columns_of in groups]
        columns[name] = (np.concatenate(parts).astype(dtypes[name], copy=False) if parts
                         else np.zeros(0, dtype=dtypes[name]))
    return columns, line_map


def encode_fixed(values, what):
    """Fixed-point storage of prices given in currency units (uint32, 1/10000 unit)."""
    values = np.asarray(values, dtype=FLOAT)
    bad = ~np.isfinite(values) | (values < 0) | (values > _FIXED_MAX)
    if bad.any():
        raise ValueError("{}: {!r} cannot be stored as a price (0 to {:.4f})"
                         .format(what, values[bad][0], _FIXED_MAX))
    return np.rint(values * PRICE_SCALE).astype(FIXED)


# ---------------------------------------------------------------------------------------------
# Day bars

def _previous(values):
    shifted = np.empty_like(values)
    if len(values):
        shifted[0] = values[0]
        shifted[1:] = values[:-1]
    return shifted


def _derive(name, col, order_book_id):
    """The default of bar column `name` from the columns `col` given or derived so far."""
    if name in ("open", "acc_net_value", "unit_net_value", "settlement"):
        return col["close"]
    if name == "high":
        return np.maximum(col["open"], col["close"])
    if name == "low":
        return np.minimum(col["open"], col["close"])
    if name == "limit_up":
        return np.round(_previous(col["close"]) * 1.1, 2)
    if name == "limit_down":
        return np.round(_previous(col["close"]) * 0.9, 2)
    if name == "prev_settlement":
        return _previous(col["settlement"])
    if name == "volume":
        return np.full(len(col["close"]), 1e5)
    if name == "total_turnover":
        return col["close"] * col["volume"]
    if name == "open_interest":
        return np.full(len(col["close"]), 1e4)
    if name in ("discount_rate", "basis_spread"):
        return np.zeros(len(col["close"]))
    raise ValueError("bars of {}: give column {!r}, it has no default".format(order_book_id, name))


# The order defaults are derived in, so each finds what it derives from.
_DERIVATION_ORDER = ("close", "open", "high", "low", "limit_up", "limit_down", "settlement",
                     "prev_settlement", "volume", "total_turnover", "open_interest",
                     "acc_net_value", "unit_net_value", "discount_rate", "basis_spread")


def _bar_group(order_book_id, given, names, record, calendar):
    given = dict(given)
    unknown = set(given) - set(names) - {"date"}
    if unknown:
        raise ValueError("bars of {} give {} that its table does not hold ({})"
                         .format(order_book_id, sorted(unknown), ", ".join(names)))
    lengths = {name: len(values) for name, values in given.items()}
    if len(set(lengths.values())) > 1:
        raise ValueError("bars of {}: columns of different lengths {}".format(order_book_id,
                                                                            lengths))
    if "date" in given:
        dates = _days(given.pop("date"), "bars of {}".format(order_book_id))
    else:
        count = next(iter(lengths.values()), 0)
        listed = record.get("listed_date", "0000-00-00")
        first = 0 if listed == "0000-00-00" else to_day(listed)
        dates = calendar[calendar >= first][:count]
        if len(dates) < count:
            raise ValueError("bars of {}: {} bars but only {} trading days from its listing day"
                             .format(order_book_id, count, len(dates)))
    if np.any(np.diff(dates.astype(np.int64)) <= 0):
        raise ValueError("bars of {}: days must ascend strictly".format(order_book_id))

    col = {name: np.asarray(values, dtype=FLOAT) for name, values in given.items()}
    if "close" not in col and "unit_net_value" in col:
        col["close"] = col["unit_net_value"]
    needed = [name for name in names if name not in col]
    if needed and "close" not in col:
        raise ValueError("bars of {}: give 'close' (the other columns derive from it)"
                         .format(order_book_id))
    for name in sorted(needed, key=lambda n: (_DERIVATION_ORDER.index(n)
                                              if n in _DERIVATION_ORDER else len(_DERIVATION_ORDER))):
        col[name] = _derive(name, col, order_book_id)
    group = {"date": dates}
    for name in names:
        values = col[name]
        group[name] = (encode_fixed(values, "bars of {}, {}".format(order_book_id, name))
                       if name in FIXED_POINT_FIELDS else values)
    return group


def _bar_dtypes(names):
    dtypes = {"date": DAY}
    for name in names:
        dtypes[name] = FIXED if name in FIXED_POINT_FIELDS else FLOAT
    return dtypes


# ---------------------------------------------------------------------------------------------
# Per-id tables

def _ordered_ids(catalogue_ids, mapping):
    """Ids of `mapping` in catalogue order, then those the catalogue lacks in mapping order."""
    known = [i for i in catalogue_ids if i in mapping]
    seen = set(known)
    return known + [i for i in mapping if i not in seen]


def _factor_groups(factors, value_name, defaults, catalogue_ids):
    rows = dict(defaults)
    rows.update(factors)
    groups = []
    for order_book_id in _ordered_ids(catalogue_ids, rows):
        pairs = rows[order_book_id]
        if pairs is None:
            continue
        days = _days([day for day, _ in pairs], "{} of {}".format(value_name, order_book_id))
        if np.any(np.diff(days.astype(np.int64)) <= 0):
            raise ValueError("{} of {}: days must ascend strictly".format(value_name,
                                                                          order_book_id))
        values = np.array([factor for _, factor in pairs], dtype=FLOAT)
        if not np.all(np.isfinite(values) & (values > 0)):
            raise ValueError("{} of {}: factors must be positive numbers".format(value_name,
                                                                                 order_book_id))
        groups.append((order_book_id, {"start_date": days.astype(BAR_TIME) * TIME_OF_DAY,
                                       value_name: values}))
    return groups


def _factor_table(factors, value_name, defaults, catalogue_ids):
    groups = _factor_groups(factors, value_name, defaults, catalogue_ids)
    return _concat(groups, ("start_date", value_name), {"start_date": BAR_TIME, value_name: FLOAT})


_DIVIDEND_KEYS = frozenset(DIVIDEND_COLUMNS)


def _dividend_row(order_book_id, row):
    unknown = set(row) - _DIVIDEND_KEYS
    missing = {"ex_date", "cash_before_tax"} - set(row)
    if unknown or missing:
        raise ValueError("dividend of {}: unknown keys {} or missing keys {}"
                         .format(order_book_id, sorted(unknown), sorted(missing)))
    ex_date = to_day(row["ex_date"])
    round_lot = row.get("round_lot", 1)
    if not isinstance(round_lot, (int, np.integer)) or not 0 < round_lot <= 0xFFFFFFFF:
        raise ValueError("dividend of {}: round_lot must be a positive integer".format(
            order_book_id))
    return (to_day(row.get("announcement_date", _shift_day(ex_date, -10))),
            to_day(row.get("closure_date", _shift_day(ex_date, -1))),
            ex_date,
            to_day(row.get("payable_date", ex_date)),
            row["cash_before_tax"],
            int(round_lot))


def _dividend_table(dividends, catalogue_ids):
    groups = []
    for order_book_id in _ordered_ids(catalogue_ids, dividends):
        rows = [_dividend_row(order_book_id, row) for row in dividends[order_book_id]]
        columns = {name: np.array([r[i] for r in rows], dtype=FLOAT if i == 4 else np.int64)
                   for i, name in enumerate(DIVIDEND_COLUMNS)}
        columns["cash_before_tax"] = encode_fixed(columns["cash_before_tax"],
                                                  "dividend of {}".format(order_book_id))
        groups.append((order_book_id, columns))
    return _concat(groups, DIVIDEND_COLUMNS, dict.fromkeys(DIVIDEND_COLUMNS, DAY))


def _day_set(day_lists, catalogue_ids, what):
    groups = [(order_book_id, {"day": _days(day_lists[order_book_id],
                                            "{} of {}".format(what, order_book_id))})
              for order_book_id in _ordered_ids(catalogue_ids, day_lists)
              if day_lists[order_book_id] is not None]
    columns, line_map = _concat(groups, ("day",), {"day": DAY})
    return columns["day"], line_map


def default_yield_curve(calendar):
    """A smooth, slowly drifting curve on every day of `calendar`: {tenor label: yields}."""
    days = np.asarray(calendar)
    drift = 0.004 * np.sin(np.arange(len(days)) / 60.0)
    curve = {}
    for label, tenor_days in zip(TENORS, TENOR_DAYS):
        level = 0.015 + 0.025 * (1.0 - math.exp(-tenor_days / 2000.0))
        curve[label] = np.round(level + drift, 6)
    return curve


def yield_curve_columns(days, curve):
    """The yield-curve table's columns: `days` ascending, `curve` {tenor label: values per day}."""
    days = np.asarray(days, dtype=DAY)
    if np.any(np.diff(days.astype(np.int64)) <= 0):
        raise ValueError("yield curve: days must ascend strictly")
    unknown = set(curve) - set(TENORS)
    if unknown:
        raise ValueError("yield curve: unknown tenor labels {}".format(sorted(unknown)))
    columns = {"date": days}
    for label in TENORS:
        values = curve.get(label)
        columns[tenor_column(label)] = (np.full(len(days), np.nan) if values is None
                                        else np.asarray(values, dtype=FLOAT))
        if len(columns[tenor_column(label)]) != len(days):
            raise ValueError("yield curve: {} has {} values for {} days".format(
                label, len(columns[tenor_column(label)]), len(days)))
    return columns


def _curve_from_rows(rows):
    days = sorted(to_day(day) for day in rows)
    by_day = {to_day(day): values for day, values in rows.items()}
    curve = {label: [by_day[day].get(label, np.nan) for day in days] for label in TENORS}
    for day in days:
        unknown = set(by_day[day]) - set(TENORS)
        if unknown:
            raise ValueError("yield curve of {}: unknown tenor labels {}".format(day,
                                                                                sorted(unknown)))
    return days, curve


# ---------------------------------------------------------------------------------------------
# The bundle

def prepare_folder(path, overwrite=False):
    """Make `path` ready for a bundle: created when missing; an existing folder must be empty
    unless `overwrite`, which removes the bundle's own entries from it (and nothing else)."""
    path = os.fspath(path)
    if os.path.isdir(path):
        if os.listdir(path) and not overwrite:
            raise FileExistsError("bundle folder {} is not empty".format(path))
        for name in ENTRIES:
            entry = os.path.join(path, name)
            if os.path.isdir(entry) and not os.path.islink(entry):
                shutil.rmtree(entry)
            elif os.path.lexists(entry):
                os.remove(entry)
    else:
        os.makedirs(path)
    return path


def _bar_tables(description, calendar, by_id, catalogue_ids):
    groups = {}
    for order_book_id in _ordered_ids(catalogue_ids, description.bars):
        record = by_id.get(order_book_id)
        if record is None:
            raise ValueError("bars of {}: no instrument record with that id".format(
                order_book_id))
        table = BAR_TABLE_OF_KIND.get(record.get("type"))
        if table is None:
            raise ValueError("bars of {}: kind {!r} has no day-bar table".format(
                order_book_id, record.get("type")))
        names = tuple(description.bar_columns.get(table, BAR_COLUMNS[table]))
        group = _bar_group(order_book_id, description.bars[order_book_id], names, record, calendar)
        groups.setdefault(table, []).append((order_book_id, group))
    return groups


def _plan(description):
    """Every entry of the bundle as (name, form, content, line map), all checked and built
    before anything is written; form is "table", "array" or "pickle"."""
    check_plain(description.instruments)
    calendar = description.calendar()
    by_id = {}
    for record in description.instruments:
        if isinstance(record, dict) and "order_book_id" in record:
            by_id[record["order_book_id"]] = record
    catalogue_ids = list(by_id)
    public = description.has_public_funds()
    bar_groups = _bar_tables(description, calendar, by_id, catalogue_ids)
    if not public and bar_groups.get(PUBLIC_FUNDS):
        raise ValueError("bars of public funds given but the bundle has no public-fund group")

    plan = []
    for table in (STOCKS, INDEXES, FUTURES, FUNDS):
        names = tuple(description.bar_columns.get(table, BAR_COLUMNS[table]))
        plan.append((table, "table") + _concat(bar_groups.get(table, []), ("date",) + names,
                                               _bar_dtypes(names)))
    plan.append((INSTRUMENTS, "pickle", description.instruments, None))
    plan.append((DIVIDENDS, "table") + _dividend_table(description.dividends, catalogue_ids))
    plan.append((TRADING_DATES, "array", calendar, None))
    if description.yield_curve is None:
        curve_days = np.unique(calendar)
        curve = yield_curve_columns(curve_days, default_yield_curve(curve_days))
    else:
        curve = yield_curve_columns(*_curve_from_rows(description.yield_curve))
    plan.append((YIELD_CURVE, "table", curve, None))
    first_days = {}
    for table_groups in bar_groups.values():
        for order_book_id, group in table_groups:
            if by_id[order_book_id].get("type") in ADJUSTED_KINDS and len(group["date"]):
                first_days[order_book_id] = [(int(group["date"][0]), 1.0)]
    plan.append((SPLIT_FACTOR, "table") + _factor_table(description.split_factors, "split_factor",
                                                        first_days, catalogue_ids))
    plan.append((EX_CUM_FACTOR, "table") + _factor_table(description.ex_factors, "ex_cum_factor",
                                                         first_days, catalogue_ids))
    plan.append((ST_STOCK_DAYS, "array") + _day_set(description.st_days, catalogue_ids, "st_days"))
    plan.append((SUSPENDED_DAYS, "array") + _day_set(description.suspended, catalogue_ids,
                                                     "suspended"))
    if public:
        names = tuple(description.bar_columns.get(PUBLIC_FUNDS, BAR_COLUMNS[PUBLIC_FUNDS]))
        plan.append((PUBLIC_FUNDS, "table") + _concat(bar_groups.get(PUBLIC_FUNDS, []),
                                                      ("date",) + names, _bar_dtypes(names)))
        plan.append((PUBLIC_FUND_DIVIDENDS, "table")
                    + _dividend_table(description.public_fund_dividends, catalogue_ids))
        plan.append((NON_SUBSCRIBABLE_DAYS, "array")
                    + _day_set(description.non_subscribable, catalogue_ids, "non_subscribable"))
        plan.append((NON_REDEEMABLE_DAYS, "array")
                    + _day_set(description.non_redeemable, catalogue_ids, "non_redeemable"))
    return plan


def write_bundle(path, description=None, overwrite=False, **fields):
    """Write the bundle that `description` (or the :class:`BundleSpec` fields given as keywords)
    describes into the folder `path`, and return `path`.

    The folder is created when missing; an existing one must be empty unless `overwrite`.
    The whole description is checked before the folder is touched, so a bad one raises
    ValueError (TypeError for an instrument record that is not plain) and changes nothing.
    """
    if description is None:
        description = BundleSpec(**fields)
    elif fields:
        description = dataclasses.replace(description, **fields)
    plan = _plan(description)
    path = prepare_folder(path, overwrite)
    for name, form, content, line_map in plan:
        target = os.path.join(path, name)
        if form == "table":
            write_table(target, content, line_map)
        elif form == "array":
            write_array(target, content, DAY, line_map)
        else:
            write_instruments(target, content)
    return path
