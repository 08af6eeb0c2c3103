"""A large, realistic bundle for benchmarks, written column by column with numpy.

Ten years of about 2,500 trading days for 3,000 instruments make some 7.5 million bar rows; every
table is generated as whole columns (random walks restarted per instrument, events drawn per row)
and written in one call, so the whole bundle takes seconds. The layout is the one
:mod:`tavril.data.bundle_writer` writes.
"""
import datetime
import math
import os

import numpy as np

from tavril.data.bundle_writer import (
    BAR_COLUMNS, BAR_TIME, DAY, DIVIDENDS, EX_CUM_FACTOR, FIXED_POINT_FIELDS, FLOAT, FUNDS,
    FUTURES, INDEXES, INSTRUMENTS, NON_REDEEMABLE_DAYS, NON_SUBSCRIBABLE_DAYS, PUBLIC_FUND_DIVIDENDS,
    PUBLIC_FUNDS, SPLIT_FACTOR, ST_STOCK_DAYS, STOCKS, SUSPENDED_DAYS, TENOR_DAYS, TENORS,
    TRADING_DATES, YIELD_CURVE, TIME_OF_DAY, date_of, day_text, encode_fixed, fund, future,
    index, prepare_folder, public_fund, stock, to_day, weekdays, write_array, write_instruments,
    write_table, yield_curve_columns,
)


_INDEXES = (
    ("000001.XSHG", "上证指数", 3000.0), ("000300.XSHG", "沪深300", 3500.0),
    ("000905.XSHG", "中证500", 5500.0), ("000016.XSHG", "上证50", 2500.0),
    ("000010.XSHG", "上证180", 8000.0), ("399001.XSHE", "深证成指", 10000.0),
    ("SSE180.INDX", "上证180", 8000.0),
)
# Product code, first price, contract multiplier, margin rate.
_FUTURE_PRODUCTS = (
    ("IF", 3500.0, 300.0, 0.12), ("IH", 2500.0, 300.0, 0.12), ("IC", 5500.0, 200.0, 0.12),
    ("RB", 3500.0, 10.0, 0.08), ("CU", 50000.0, 5.0, 0.08), ("M", 3000.0, 10.0, 0.07),
    ("SR", 5500.0, 10.0, 0.07), ("TA", 5000.0, 5.0, 0.07),
)
_SECTORS = ("Energy", "Materials", "Industrials", "ConsumerDiscretionary", "ConsumerStaples",
            "HealthCare", "Financials", "InformationTechnology", "TelecommunicationServices",
            "Utilities")
_INDUSTRIES = ("A01", "B06", "C13", "C26", "C39", "D44", "E47", "F51", "G54", "I65", "J66",
               "J67", "K70", "M73")
_FUND_TYPES = ("Hybrid", "Stock", "Bond", "StockIndex", "BondIndex", "QDII", "Other", "Related")
# Month and day of the days the exchanges close every year besides weekends.
_CLOSED = {(1, 1), (5, 1), (5, 2), (5, 3), (10, 1), (10, 2), (10, 3), (10, 4), (10, 5), (10, 6),
           (10, 7)}


def _large_calendar(start, years):
    first = date_of(to_day(start))
    last = datetime.date(first.year + years, first.month, min(first.day, 28)) - \
        datetime.timedelta(days=1)
    return np.array([day for day in weekdays(first, last)
                     if (day // 100 % 100, day % 100) not in _CLOSED], dtype=DAY)


def _to_dt64(days):
    days = np.asarray(days, dtype=np.int64)
    text = np.char.mod("%08d", days)
    return np.array([t[:4] + "-" + t[4:6] + "-" + t[6:] for t in text], dtype="datetime64[D]")


def _from_dt64(values):
    text = np.datetime_as_string(values, unit="D")
    return np.char.replace(text, "-", "").astype(np.int64).astype(DAY)


class _Segments:
    """Row layout of a per-id table: each id's rows are one run of calendar positions."""

    def __init__(self, ids, first, end):
        self.ids = list(ids)
        self.first = np.asarray(first, dtype=np.int64)
        self.lengths = np.asarray(end, dtype=np.int64) - self.first
        self.total = int(self.lengths.sum())
        self.offsets = np.cumsum(self.lengths) - self.lengths
        self.owner = np.repeat(np.arange(len(self.ids)), self.lengths)
        self.position = (np.arange(self.total) - np.repeat(self.offsets, self.lengths)
                         + np.repeat(self.first, self.lengths))
        self.starts = self.offsets[self.lengths > 0]

    def line_map(self):
        return {order_book_id: (int(start), int(start + length)) for order_book_id, start, length
                in zip(self.ids, self.offsets, self.lengths) if length}

    def within(self, values):
        """Per-row cumulative sums of `values` restarted at each id's first row."""
        sums = np.cumsum(values)
        before = np.concatenate(([0.0], sums))[self.offsets]
        return sums - np.repeat(before, self.lengths)

    def previous(self, values):
        """Each row's value of the row before within its id (the first row keeps its own)."""
        shifted = np.empty_like(values)
        if self.total:
            shifted[1:] = values[:-1]
            shifted[self.starts] = values[self.starts]
        return shifted

    def subset_line_map(self, mask):
        """Line map of the rows where `mask` holds, which stay grouped by id in row order."""
        counts = np.bincount(self.owner[mask], minlength=len(self.ids))
        ends = np.cumsum(counts)
        return {order_book_id: (int(end - count), int(end)) for order_book_id, end, count
                in zip(self.ids, ends, counts) if count}


def _bar_columns(rng, segments, base, volatility, factor=None, suspend_rate=0.0):
    """Price path columns in currency units (close = the walk divided by the factor)."""
    steps = rng.normal(0.0, volatility, segments.total)
    steps[segments.starts] = 0.0
    walk = np.repeat(base, segments.lengths) * np.exp(segments.within(steps))
    close = walk if factor is None else walk / factor
    close = np.clip(np.round(close, 2), 0.01, 400000.0)
    prev = segments.previous(close)
    open_ = np.clip(np.round(prev * (1.0 + rng.normal(0.0, 0.005, segments.total)), 2), 0.01,
                    400000.0)
    spread = np.abs(rng.normal(0.0, 0.006, segments.total))
    high = np.round(np.maximum(open_, close) * (1.0 + spread), 2)
    low = np.round(np.minimum(open_, close) * (1.0 - spread), 2)
    volume = np.round(rng.lognormal(13.0, 1.0, segments.total), -2)
    if suspend_rate:
        volume[rng.random(segments.total) < suspend_rate] = 0.0
    return {"open": open_, "close": close, "high": high, "low": low,
            "limit_up": np.round(prev * 1.1, 2), "limit_down": np.round(prev * 0.9, 2),
            "volume": volume, "total_turnover": np.round(volume * (high + low) / 2.0, 2)}


def _write_bars(path, segments, calendar, values):
    names = BAR_COLUMNS[os.path.basename(path)]
    columns = {"date": calendar[segments.position]}
    for name in names:
        columns[name] = (encode_fixed(values[name], name) if name in FIXED_POINT_FIELDS
                         else np.asarray(values[name], dtype=FLOAT))
    write_table(path, columns, segments.line_map(), expectedlen=segments.total)


def _listing(rng, count, n_days, late_share=0.2, delist_share=0.03):
    """First and end calendar positions of `count` ids, and their listing and de-listing texts."""
    first = np.where(rng.random(count) < late_share, rng.integers(0, max(n_days - 40, 1), count),
                     0)
    end = np.full(count, n_days)
    delisted = (rng.random(count) < delist_share) & (first + 60 < n_days)
    end[delisted] = first[delisted] + 30 + rng.integers(0, np.maximum(n_days - first - 30, 1))[
        delisted]
    end = np.minimum(end, n_days)
    return first, end, delisted


def _events(rng, segments, rate, forced=()):
    """Rows on which an ex-rights event happens: never an id's first row."""
    mask = rng.random(segments.total) < rate
    mask[segments.starts] = False
    for row in forced:
        mask[row] = True
    return mask


def write_large_bundle(path, n_instruments=3000, years=10, seed=0, start=20100104,
                       overwrite=False):
    """Write a realistic bundle of about `n_instruments` instruments over `years` years of
    trading days into `path`; return a summary dict of what it holds.

    Mostly stocks (random-walk prices, about one ex-rights event a year with its dividend or
    split, rare zero-volume suspended days listed in the suspended-day set, a few special-
    treatment runs, late listings and de-listings), the seven main indexes ("000001.XSHG" first),
    futures contracts of eight products with their "88" and "99" pseudo-contracts, exchange funds
    and public funds. The same seed gives the same bundle. The summary names the ids per kind,
    the calendar's first and last day and ``sample_stock``: a stock with bars on every day and
    two factor changes within its last 250 bars.
    """
    rng = np.random.default_rng(seed)
    path = prepare_folder(path, overwrite)
    join = lambda name: os.path.join(path, name)
    calendar = _large_calendar(start, years)
    n_days = len(calendar)
    if n_days < 300:
        raise ValueError("a large bundle needs at least 300 trading days")
    dt64 = _to_dt64(calendar)

    n_indexes = len(_INDEXES)
    n_futures = max(len(_FUTURE_PRODUCTS) * 3, int(round(0.08 * n_instruments)))
    n_funds = max(2, int(round(0.04 * n_instruments)))
    n_public = max(2, int(round(0.03 * n_instruments)))
    n_stocks = max(1, n_instruments - n_indexes - n_futures - n_funds - n_public)
    records = []

    # Stocks: the first one is listed throughout and has two factor changes near the end.
    stock_ids = ["{:06d}.XSHE".format(1 + i // 2) if i % 2 == 0
                 else "{:06d}.XSHG".format(600000 + i // 2) for i in range(n_stocks)]
    first, end, delisted = _listing(rng, n_stocks, n_days)
    first[0], end[0], delisted[0] = 0, n_days, False
    stocks = _Segments(stock_ids, first, end)
    forced = (stocks.offsets[0] + n_days - 180, stocks.offsets[0] + n_days - 90)
    events = _events(rng, stocks, 1.0 / 250.0, forced)
    last_year = slice(stocks.offsets[0] + n_days - 250, stocks.offsets[0] + n_days)
    events[last_year] = False  # the sample's last 250 bars cross exactly the two forced events
    events[list(forced)] = True
    is_split = events & (rng.random(stocks.total) < 0.1)
    ratio = np.where(is_split, rng.choice([1.5, 2.0, 1.2], stocks.total),
                     1.0 + rng.uniform(0.005, 0.04, stocks.total))
    log_ratio = np.where(events, np.log(ratio), 0.0)
    factor = np.exp(stocks.within(log_ratio))
    bars = _bar_columns(rng, stocks, rng.lognormal(2.5, 0.6, n_stocks), 0.02, factor, 0.01)
    bars["volume"][stocks.offsets[0]:stocks.offsets[0] + n_days] = np.maximum(
        bars["volume"][stocks.offsets[0]:stocks.offsets[0] + n_days], 100.0)
    _write_bars(join(STOCKS), stocks, calendar, bars)
    for i, order_book_id in enumerate(stock_ids):
        listed = (day_text(calendar[first[i]]) if first[i] else
                  "{:04d}-{:02d}-{:02d}".format(1991 + i % 18, 1 + i % 12, 1 + i % 28))
        records.append(stock(
            order_book_id, "股票{:04d}".format(i), listed,
            day_text(calendar[end[i]]) if delisted[i] else "0000-00-00",
            sector_code=_SECTORS[i % len(_SECTORS)],
            industry_code=_INDUSTRIES[i % len(_INDUSTRIES)]))

    factor_rows = events.copy()
    factor_rows[stocks.starts] = True
    ex_groups = {"start_date": calendar[stocks.position[factor_rows]].astype(BAR_TIME)
                 * TIME_OF_DAY, "ex_cum_factor": np.round(factor[factor_rows], 8)}
    split_rows = is_split.copy()
    split_rows[stocks.starts] = True
    split_groups = {"start_date": calendar[stocks.position[split_rows]].astype(BAR_TIME)
                    * TIME_OF_DAY, "split_factor": np.where(is_split, ratio, 1.0)[split_rows]}
    cash_rows = events & ~is_split
    prev_close = stocks.previous(bars["close"])
    ex_days = calendar[stocks.position[cash_rows]]
    ex_dt = dt64[stocks.position[cash_rows]]
    dividend_columns = {
        "announcement_date": _from_dt64(ex_dt - np.timedelta64(14, "D")),
        "closure_date": calendar[stocks.position[cash_rows] - 1],
        "ex_date": ex_days,
        "payable_date": _from_dt64(ex_dt + np.timedelta64(7, "D")),
        "cash_before_tax": encode_fixed(np.round(prev_close[cash_rows] * (1.0 - 1.0 / ratio[
            cash_rows]), 4), "cash_before_tax"),
        "round_lot": np.ones(int(cash_rows.sum()), dtype=DAY),
    }
    suspended = bars["volume"] == 0.0
    st_run = np.zeros(stocks.total, dtype=bool)
    for i in np.flatnonzero(rng.random(n_stocks) < 0.03):
        if stocks.lengths[i] > 30:
            s = int(rng.integers(0, stocks.lengths[i] - 20))
            st_run[stocks.offsets[i] + s:stocks.offsets[i] + min(s + 120, stocks.lengths[i])] = True

    del bars, factor, log_ratio  # the largest arrays; the rest of the bundle is small

    # Exchange funds share the stocks' factor and dividend tables, after the stocks.
    fund_ids = ["{:06d}.XSHG".format(510000 + i) if i % 3 else "{:06d}.XSHE".format(160100 + i)
                for i in range(n_funds)]
    fund_kinds = ["ETF" if i % 3 else ("LOF" if i % 2 else "FenjiMu") for i in range(n_funds)]
    first, end, _ = _listing(rng, n_funds, n_days, delist_share=0.0)
    funds = _Segments(fund_ids, first, end)
    values = _bar_columns(rng, funds, rng.uniform(0.8, 4.0, n_funds), 0.012)
    values["unit_net_value"] = np.round(values["close"] * (1 + rng.normal(0, 0.002, funds.total)),
                                        4)
    values["acc_net_value"] = values["unit_net_value"] + 0.1
    values["discount_rate"] = np.round(values["close"] / values["unit_net_value"] - 1.0, 6)
    _write_bars(join(FUNDS), funds, calendar, values)
    for i, order_book_id in enumerate(fund_ids):
        records.append(fund(order_book_id, fund_kinds[i], "基金{:04d}".format(i),
                            day_text(calendar[first[i]]) if first[i] else "2008-06-16"))
    fund_starts = np.zeros(funds.total, dtype=bool)
    fund_starts[funds.starts] = True
    fund_days = calendar[funds.position[fund_starts]].astype(BAR_TIME) * TIME_OF_DAY

    funds_with_rows = [fund_ids[i] for i in range(n_funds) if funds.lengths[i]]
    for name, rows, groups in ((EX_CUM_FACTOR, factor_rows, ex_groups),
                               (SPLIT_FACTOR, split_rows, split_groups)):
        # The funds' single rows follow the stocks' rows.
        line_map = stocks.subset_line_map(rows)
        offset = len(groups["start_date"])
        for k, order_book_id in enumerate(funds_with_rows):
            line_map[order_book_id] = (offset + k, offset + k + 1)
        value_name = name[:-len(".bcolz")]
        write_table(join(name), {
            "start_date": np.concatenate([groups["start_date"], fund_days]),
            value_name: np.concatenate([groups[value_name], np.ones(len(fund_days))])},
            line_map)
    write_table(join(DIVIDENDS), dividend_columns, stocks.subset_line_map(cash_rows))
    write_array(join(SUSPENDED_DAYS), calendar[stocks.position[suspended]], DAY,
                stocks.subset_line_map(suspended))
    write_array(join(ST_STOCK_DAYS), calendar[stocks.position[st_run]], DAY,
                stocks.subset_line_map(st_run))
    summary_stocks, summary_funds = stock_ids, fund_ids

    # Indexes over every day.
    indexes = _Segments([i for i, _, _ in _INDEXES], np.zeros(n_indexes, dtype=np.int64),
                        np.full(n_indexes, n_days))
    values = _bar_columns(rng, indexes, np.array([b for _, _, b in _INDEXES]), 0.013)
    values["volume"] = np.round(values["volume"] * 1000.0, -2)
    _write_bars(join(INDEXES), indexes, calendar, values)
    for order_book_id, symbol, _ in _INDEXES:
        records.append(index(order_book_id, symbol, "1991-07-15"))

    # Futures: contracts a year long, maturing month after month, and the pseudo-contracts.
    per_product = max(1, (n_futures - 2 * len(_FUTURE_PRODUCTS)) // len(_FUTURE_PRODUCTS))
    future_ids, first, end, bases, specs = [], [], [], [], []
    first_month = dt64[0].astype("datetime64[M]")
    for product, base, multiplier, margin in _FUTURE_PRODUCTS:
        for suffix in ("88", "99"):
            future_ids.append(product + suffix)
            first.append(0)
            end.append(n_days)
            bases.append(base)
            specs.append((product, multiplier, margin, "1990-01-01", "0000-00-00"))
        step = max(1, (years * 12) // per_product)
        for k in range(per_product):
            maturity = first_month + np.timedelta64(1 + k * step, "M")
            last_day = maturity.astype("datetime64[D]") + np.timedelta64(14, "D")
            listed = (maturity - np.timedelta64(12, "M")).astype("datetime64[D]")
            lo = int(np.searchsorted(dt64, listed))
            hi = int(np.searchsorted(dt64, last_day, side="right"))
            code = str(maturity)  # "YYYY-MM"
            future_ids.append("{}{}{}".format(product, code[2:4], code[5:7]))
            first.append(min(lo, n_days))
            end.append(min(max(hi, lo), n_days))
            bases.append(base)
            specs.append((product, multiplier, margin, day_text(str(listed)),
                          day_text(str(last_day))))
    futures = _Segments(future_ids, first, end)
    values = _bar_columns(rng, futures, np.array(bases), 0.015)
    values["settlement"] = np.round((values["close"] + values["open"]) / 2.0, 2)
    values["prev_settlement"] = futures.previous(values["settlement"])
    values["open_interest"] = np.round(rng.lognormal(10.0, 1.0, futures.total))
    values["basis_spread"] = np.round(rng.normal(0.0, 5.0, futures.total), 2)
    _write_bars(join(FUTURES), futures, calendar, values)
    for order_book_id, (product, multiplier, margin, listed, de_listed) in zip(future_ids, specs):
        records.append(future(order_book_id, product, listed, de_listed,
                              margin_rate=margin, contract_multiplier=multiplier))

    # Public funds: net values only, with their blocks and dividends.
    public_ids = ["{:06d}.OF".format(110000 + i) for i in range(n_public)]
    first, end, _ = _listing(rng, n_public, n_days, delist_share=0.0)
    public = _Segments(public_ids, first, end)
    steps = rng.normal(0.0003, 0.006, public.total)
    steps[public.starts] = 0.0
    unit = np.round(np.repeat(rng.uniform(0.9, 1.5, n_public), public.lengths)
                    * np.exp(public.within(steps)), 4)
    _write_bars(join(PUBLIC_FUNDS), public, calendar, {
        "open": unit, "close": unit, "high": unit, "low": unit, "unit_net_value": unit,
        "acc_net_value": np.round(unit + 0.2, 4)})
    for i, order_book_id in enumerate(public_ids):
        records.append(public_fund(order_book_id, _FUND_TYPES[i % len(_FUND_TYPES)],
                                   "公募{:04d}".format(i),
                                   day_text(calendar[first[i]]) if first[i] else "2009-03-02"))
    for name, rate in ((NON_SUBSCRIBABLE_DAYS, 0.01), (NON_REDEEMABLE_DAYS, 0.005)):
        mask = rng.random(public.total) < rate
        write_array(join(name), calendar[public.position[mask]], DAY,
                    public.subset_line_map(mask))
    payout = _events(rng, public, 1.0 / 250.0)
    payout_dt = dt64[public.position[payout]]
    write_table(join(PUBLIC_FUND_DIVIDENDS), {
        "announcement_date": _from_dt64(payout_dt - np.timedelta64(7, "D")),
        "closure_date": calendar[public.position[payout] - 1],
        "ex_date": calendar[public.position[payout]],
        "payable_date": _from_dt64(payout_dt + np.timedelta64(3, "D")),
        "cash_before_tax": encode_fixed(np.round(unit[payout] * 0.01, 4), "cash_before_tax"),
        "round_lot": np.ones(int(payout.sum()), dtype=DAY)}, public.subset_line_map(payout))

    write_instruments(join(INSTRUMENTS), records)
    write_array(join(TRADING_DATES), calendar, DAY)
    level = np.clip(np.cumsum(rng.normal(0.0, 0.0004, n_days)), -0.015, 0.02)
    curve = {label: np.round(0.015 + 0.025 * (1.0 - math.exp(-days / 2000.0)) + level, 6)
             for label, days in zip(TENORS, TENOR_DAYS)}
    for label in ("0S", "50Y"):
        curve[label][rng.random(n_days) < 0.01] = np.nan
    write_table(join(YIELD_CURVE), yield_curve_columns(calendar, curve))

    return {
        "path": path,
        "first_day": int(calendar[0]),
        "last_day": int(calendar[-1]),
        "days": n_days,
        "instruments": len(records),
        "stocks": summary_stocks,
        "indexes": [i for i, _, _ in _INDEXES],
        "futures": future_ids,
        "funds": summary_funds,
        "public_funds": public_ids,
        "sample_stock": summary_stocks[0],
    }
