"""Bundles for the data-layer tests, written with the project's bundle writer.

Import the fixtures where they are used::

    from support.bundles import standard_bundle, standard_bundle_without_public_funds

The standard bundle (``standard_description()``), with day i counted from 0 along the calendar:

Calendar: the weekdays of 2018-01-02 .. 2018-06-29 without the holidays 2018-02-15, 02-16,
04-05, 04-06 and 05-01: 124 days (``CALENDAR``); day 6 is 20180110, day 22 20180201, day 40
20180301.

Instruments, in catalogue order (every price below is in currency units):

- "000001.XSHE" 平安银行, CS, Financials, J66, listed 1991-04-03. Bars on every day, close
  10.00 + 0.01 i, volume 1e6 except 0 on 20180110 and 20180111 (its two suspended days, listed in
  the suspended-day set). Ex-rights factors (20180102, 1.0), (20180201, 1.1), (20180301, 1.21);
  split factors (20180102, 1.0), (20180301, 1.1); dividends: ex 20180201, 1.0 per 10 shares, and
  ex 20180301, 0.5 per 10 shares (announced 20180115 and 20180215).
- "600000.XSHG" 浦发银行, CS, Financials, J66, listed 1999-11-10. Bars on every day, close
  12.00 + 0.02 i; under special treatment 20180301 .. 20180309 (seven days); factor rows by
  default (one row: 20180102, 1.0); an empty dividend range.
- "601138.XSHG" 工业富联, CS, InformationTechnology, C39, listed 2018-06-08. Bars from its
  listing day (16 days), close 15.00 + 0.1 k for its k-th bar.
- "000003.XSHE" PT金田A, CS, listed 1991-07-03, de-listed 2002-06-14: no bars, no factors, and
  an empty suspended-day range.
- Indexes "000001.XSHG" 上证指数 (close 3300 + i), "000300.XSHG" 沪深300 (4000 + 2 i),
  "000905.XSHG" 中证500 (6000 - i), "000010.XSHG" 上证180 and "SSE180.INDX" 上证180 (both
  8000 + i), on every day.
- Futures "IF1803" (listed 2017-07-24, de-listed 2018-03-16, bars to 20180316),
  "IF1806" (2017-10-23 .. 2018-06-15, bars to 20180615, volume 0 on 20180110), "IF88" (the
  continuous pseudo-contract, every day): underlying "IF", margin rate 0.12, multiplier 300,
  close 4000 + 0.2 i, settlement close - 0.2. "RB1805" (2017-05-16 .. 2018-05-15, bars to
  20180515): underlying "RB", margin rate 0.09, multiplier 10, close 3800 - i, settlement = close.
- Exchange funds "510050.XSHG" 50ETF (ETF, close 2.800 + 0.001 i, volume 0 on 20180110,
  ex-rights factors (20180102, 1.0), (20180201, 1.05)) and "160105.XSHE" 南方积配 (LOF, close
  1.5, an empty ex-rights factor range, default split factor row).
- Public funds "110022.OF" 易方达消费行业 (fund type "Stock") and "000198.OF" 天弘余额宝 (fund
  type "Other"): unit net value 1.000 + 0.001 i (the first) and 1.0 (the second), accumulated
  net value unit + 1.5, on every day. "110022.OF" pays 0.05 per share, ex 20180313; takes no
  subscriptions on 20180105 and 20180212; "000198.OF" takes no redemptions on 20180228.

Yield curve: the writer's default curve on every day except 20180110 (no row); "1Y" is NaN on
20180111 and "0S" on 20180102 and 20180103.
"""
import os

import bcolz
import numpy as np
import pytest

from tavril.data import bundle_writer as bw

HOLIDAYS = (20180215, 20180216, 20180405, 20180406, 20180501)
CALENDAR = bw.weekdays(20180102, 20180629, HOLIDAYS)
PUBLIC_FUND_IDS = ("110022.OF", "000198.OF")


def _upto(day):
    return [d for d in CALENDAR if d <= day]


def standard_description(public_funds=True):
    """The description of the standard bundle (see the module text); a new object each call."""
    n = len(CALENDAR)
    i = np.arange(n)
    volume = np.full(n, 1e6)
    volume[[CALENDAR.index(20180110), CALENDAR.index(20180111)]] = 0.0
    fund_volume = np.full(n, 5e5)
    fund_volume[CALENDAR.index(20180110)] = 0.0
    if_close = 4000 + 0.2 * i

    def futures_bars(last_day, close, settlement, volume=None):
        k = len(_upto(last_day))
        bars = {"date": CALENDAR[:k], "close": close[:k], "settlement": settlement[:k]}
        if volume is not None:
            bars["volume"] = volume[:k]
        return bars

    if_volume = np.full(n, 2e4)
    if_volume[CALENDAR.index(20180110)] = 0.0
    listed_late = [d for d in CALENDAR if d >= 20180608]
    curve_days = [d for d in CALENDAR if d != 20180110]
    default_curve = bw.default_yield_curve(curve_days)
    curve = {day: {label: float(default_curve[label][k]) for label in bw.TENORS}
             for k, day in enumerate(curve_days)}
    curve[20180111]["1Y"] = float("nan")
    curve[20180102]["0S"] = curve[20180103]["0S"] = float("nan")

    description = bw.BundleSpec(
        trading_dates=CALENDAR,
        instruments=[
            bw.stock("000001.XSHE", "平安银行", "1991-04-03"),
            bw.stock("600000.XSHG", "浦发银行", "1999-11-10"),
            bw.stock("601138.XSHG", "工业富联", "2018-06-08", sector_code="InformationTechnology",
                     industry_code="C39"),
            bw.stock("000003.XSHE", "PT金田A", "1991-07-03", "2002-06-14"),
            bw.index("000001.XSHG", "上证指数", "1991-07-15"),
            bw.index("000300.XSHG", "沪深300", "2005-04-08"),
            bw.index("000905.XSHG", "中证500", "2007-01-15"),
            bw.index("000010.XSHG", "上证180", "2002-07-01"),
            bw.index("SSE180.INDX", "上证180", "2002-07-01"),
            bw.future("IF1803", "IF", "2017-07-24", "2018-03-16", margin_rate=0.12),
            bw.future("IF1806", "IF", "2017-10-23", "2018-06-15", margin_rate=0.12),
            bw.future("IF88", "IF", "2010-04-16", "0000-00-00", margin_rate=0.12),
            bw.future("RB1805", "RB", "2017-05-16", "2018-05-15", margin_rate=0.09,
                      contract_multiplier=10.0),
            bw.fund("510050.XSHG", "ETF", "50ETF", "2005-02-23"),
            bw.fund("160105.XSHE", "LOF", "南方积配", "2004-12-20"),
        ],
        bars={
            "000001.XSHE": {"close": 10.0 + 0.01 * i, "volume": volume},
            "600000.XSHG": {"close": 12.0 + 0.02 * i},
            "601138.XSHG": {"date": listed_late, "close": 15.0 + 0.1 * np.arange(len(listed_late))},
            "000001.XSHG": {"close": 3300.0 + i},
            "000300.XSHG": {"close": 4000.0 + 2 * i},
            "000905.XSHG": {"close": 6000.0 - i},
            "000010.XSHG": {"close": 8000.0 + i},
            "SSE180.INDX": {"close": 8000.0 + i},
            "IF1803": futures_bars(20180316, if_close, if_close - 0.2),
            "IF1806": futures_bars(20180615, if_close, if_close - 0.2, if_volume),
            "IF88": futures_bars(20180629, if_close, if_close - 0.2),
            "RB1805": futures_bars(20180515, 3800.0 - i, 3800.0 - i),
            "510050.XSHG": {"close": 2.8 + 0.001 * i, "volume": fund_volume},
            "160105.XSHE": {"close": np.full(n, 1.5)},
        },
        ex_factors={
            "000001.XSHE": [(20180102, 1.0), (20180201, 1.1), (20180301, 1.21)],
            "510050.XSHG": [(20180102, 1.0), (20180201, 1.05)],
            "160105.XSHE": [],
        },
        split_factors={"000001.XSHE": [(20180102, 1.0), (20180301, 1.1)]},
        dividends={
            "000001.XSHE": [
                {"announcement_date": 20180115, "ex_date": 20180201, "cash_before_tax": 1.0,
                 "round_lot": 10},
                {"announcement_date": 20180215, "ex_date": 20180301, "cash_before_tax": 0.5,
                 "round_lot": 10},
            ],
            "600000.XSHG": [],
        },
        yield_curve=curve,
        suspended={"000001.XSHE": [20180110, 20180111], "000003.XSHE": []},
        st_days={"600000.XSHG": [d for d in CALENDAR if 20180301 <= d <= 20180309]},
        public_funds=public_funds,
    )
    if public_funds:
        description.instruments += [
            bw.public_fund("110022.OF", "Stock", "易方达消费行业", "2010-08-20"),
            bw.public_fund("000198.OF", "Other", "天弘余额宝", "2013-05-29"),
        ]
        description.bars["110022.OF"] = {"unit_net_value": 1.0 + 0.001 * i,
                                  "acc_net_value": 2.5 + 0.001 * i}
        description.bars["000198.OF"] = {"unit_net_value": np.full(n, 1.0),
                                  "acc_net_value": np.full(n, 2.5)}
        description.public_fund_dividends = {"110022.OF": [{"ex_date": 20180313,
                                                     "cash_before_tax": 0.05}]}
        description.non_subscribable = {"110022.OF": [20180105, 20180212]}
        description.non_redeemable = {"000198.OF": [20180228]}
    return description


@pytest.fixture(scope="session")
def standard_bundle(tmp_path_factory):
    """Path (text) of the standard bundle, public funds included. Treat it as read-only."""
    return bw.write_bundle(str(tmp_path_factory.mktemp("standard") / "bundle"), standard_description())


@pytest.fixture(scope="session")
def standard_bundle_without_public_funds(tmp_path_factory):
    """Path (text) of the standard bundle without the public-fund group and its two funds."""
    return bw.write_bundle(str(tmp_path_factory.mktemp("standard_plain") / "bundle"),
                           standard_description(public_funds=False))


def per_id_entries(public_funds=True):
    """Entries whose rows are grouped by order book id under a ``line_map``."""
    entries = [bw.STOCKS, bw.INDEXES, bw.FUTURES, bw.FUNDS, bw.DIVIDENDS, bw.SPLIT_FACTOR,
               bw.EX_CUM_FACTOR, bw.ST_STOCK_DAYS, bw.SUSPENDED_DAYS]
    if public_funds:
        entries += [bw.PUBLIC_FUNDS, bw.PUBLIC_FUND_DIVIDENDS, bw.NON_SUBSCRIBABLE_DAYS,
                    bw.NON_REDEEMABLE_DAYS]
    return entries


def check_line_map(entry):
    """Assert that an opened table's ``line_map`` splits its rows into contiguous runs that
    cover every row once, and that day-ordered columns ascend within each run."""
    line_map = entry.attrs["line_map"]
    runs = sorted((start, end) for start, end in line_map.values())
    position = 0
    for start, end in runs:
        assert start == position and start <= end, (entry.rootdir, start, end)
        position = end
    assert position == len(entry), entry.rootdir
    names = getattr(entry, "names", None)
    key = {"date": "date", "start_date": "start_date"}.get(names[0]) if names else None
    if key is not None:
        column = entry[key][:].astype(np.int64)
        for start, end in runs:
            assert np.all(np.diff(column[start:end]) > 0), (entry.rootdir, start, end)
    return line_map


def open_entry(path, name):
    return bcolz.open(str(path) + "/" + name, mode="r")


# The stored columns and arrays of the standard bundle by what their readers read of them.
DAYS = ([entry + "/date" for entry in (bw.STOCKS, bw.INDEXES, bw.FUTURES, bw.FUNDS, bw.PUBLIC_FUNDS,
                                       bw.YIELD_CURVE)] +
        [entry + "/" + column for entry in (bw.DIVIDENDS, bw.PUBLIC_FUND_DIVIDENDS)
         for column in ("announcement_date", "closure_date", "ex_date", "payable_date")] +
        [bw.TRADING_DATES, bw.ST_STOCK_DAYS, bw.SUSPENDED_DAYS, bw.NON_SUBSCRIBABLE_DAYS,
         bw.NON_REDEEMABLE_DAYS])
START_TIMES = [bw.SPLIT_FACTOR + "/start_date", bw.EX_CUM_FACTOR + "/start_date"]
PRICES = ([bw.STOCKS + "/" + c for c in ("open", "close", "high", "low", "limit_up", "limit_down")] +
          [bw.FUTURES + "/" + c for c in ("close", "settlement", "prev_settlement")] +
          [bw.FUNDS + "/close", bw.PUBLIC_FUNDS + "/unit_net_value",
           bw.PUBLIC_FUNDS + "/acc_net_value"])
VOLUMES = [entry + "/volume" for entry in (bw.STOCKS, bw.INDEXES, bw.FUTURES, bw.FUNDS)]
DIVIDEND_FIGURES = [entry + "/" + column for entry in (bw.DIVIDENDS, bw.PUBLIC_FUND_DIVIDENDS)
                    for column in ("cash_before_tax", "round_lot")]
FACTORS = [bw.SPLIT_FACTOR + "/split_factor", bw.EX_CUM_FACTOR + "/ex_cum_factor",
           bw.YIELD_CURVE + "/Y1", bw.YIELD_CURVE + "/S0"]

# Bundles whose columns are stored in other types that hold the same values, each as the changes
# that make it from the standard bundle: (stored column or array, numpy type, currency). Prices
# stored in a float type count currency units (`currency` divides the writer's fixed point);
# the writer stores them in fixed point, days as uint32, start times as uint64, every other
# number as float64.
RETYPED = {
    "64-bit signed days and times": [(stored, "<i8", False) for stored in DAYS + START_TIMES],
    "big-endian and 32-bit signed days and times": (
        [(stored, ">u4" if n % 2 else "<i4", False) for n, stored in enumerate(DAYS)] +
        [(stored, ">i8" if n % 2 else ">u8", False) for n, stored in enumerate(START_TIMES)]),
    "64-bit fixed-point prices and whole numbers": (
        [(stored, "<i8" if n % 2 else ">u8", False) for n, stored in enumerate(PRICES)] +
        [(stored, "<i8", False) for stored in VOLUMES + DIVIDEND_FIGURES]),
    "float prices in currency units and big-endian floats": (
        [(stored, "<f8" if n % 2 else ">f8", True) for n, stored in enumerate(PRICES)] +
        [(stored, ">f8", False) for stored in VOLUMES + DIVIDEND_FIGURES + FACTORS]),
}


def retype(folder, changes):
    """Stores each column or array of the bundle in `folder` named in `changes` in another type,
    as bcolz writes it, keeping its attributes (an array's line map)."""
    for stored, dtype, currency in changes:
        path = os.path.join(str(folder), stored)
        values = bcolz.open(path, mode="r")[:]
        if currency:
            values = values / 10000.0
        with open(os.path.join(path, "__attrs__")) as f:
            attrs = f.read()
        bcolz.carray(values.astype(dtype), rootdir=path, mode="w").flush()
        with open(os.path.join(path, "__attrs__"), "w") as f:
            f.write(attrs)
