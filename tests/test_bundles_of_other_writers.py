"""Bundles written apart from the project's writer (support.parts_bundles), in other types, column
orders and chunk lengths, some with only the columns every read needs: the command runs each to
the report of the project writer's bundle of the same values. A day-bar table of one bar column is
refused as the bundle opens."""
import datetime
import os

import pytest

from support.command import commands
from support.parts_bundles import Form, write_bundle
from tavril.data import bundle_writer as bw
from tavril.data.bundle_folder import BundleError, open_source

DAYS = [int(day.strftime("%Y%m%d")) for day in
        (datetime.date(2018, 1, 2) + datetime.timedelta(days=n) for n in range(58))
        if day.weekday() < 5 and day not in (datetime.date(2018, 2, 15), datetime.date(2018, 2, 16))]


def _prices(first, step):
    """One price a day, each the double nearest its ten-thousandths (as fixed point reads)."""
    return [(first + step * n) / 10000.0 for n in range(len(DAYS))]


def description():
    n = len(DAYS)
    close = _prices(100000, 100)
    volume = [0.0 if day in (20180110, 20180111) else 1e6 for day in DAYS]
    stock = {"close": close, "volume": volume,
             "open": _prices(99500, 100), "high": _prices(101000, 100), "low": _prices(99000, 100),
             "limit_up": _prices(110000, 110), "limit_down": _prices(90000, 90),
             "total_turnover": [v * 10 for v in volume]}
    future = {"close": _prices(40000000, 2000), "volume": [2e4] * n,
              "settlement": _prices(39998000, 2000), "prev_settlement": _prices(39996000, 2000),
              "open_interest": [5e4] * n, "basis_spread": [3.0] * n}
    for field in ("open", "high", "low", "limit_up", "limit_down"):
        future[field] = future["close"]
    future["total_turnover"] = [4e11] * n
    fund = {"close": _prices(28000, 10), "volume": [0.0 if day == 20180110 else 5e5 for day in DAYS],
            "acc_net_value": _prices(28100, 10), "unit_net_value": _prices(28050, 10),
            "discount_rate": [1.0] * n}
    for field in ("open", "high", "low", "limit_up", "limit_down", "total_turnover"):
        fund[field] = fund["close"]
    index = {"close": _prices(40000000, 20000), "volume": [3e9] * n}
    for field in ("open", "high", "low", "total_turnover"):
        index[field] = index["close"]
    other = dict(stock, close=_prices(120000, 200), volume=[2e6] * n)
    # a public fund's bars; the project's writer keeps no volume of them
    public_fund = {"close": _prices(15000, 5), "unit_net_value": _prices(15000, 5),
                   "acc_net_value": _prices(25000, 5), "volume": [1e4] * n}
    for field in ("open", "high", "low"):
        public_fund[field] = public_fund["close"]
    curve = {day: {label: 0.01 + 0.001 * k + 0.0001 * d for k, label in enumerate(bw.TENORS)}
             for d, day in enumerate(DAYS) if day != 20180112}
    curve[20180116]["1Y"] = float("nan")
    return {
        "days": DAYS,
        "instruments": [
            {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
             "listed_date": "1991-04-03", "de_listed_date": "0000-00-00",
             "sector_code": "Financials", "industry_code": "J66"},
            {"order_book_id": "600000.XSHG", "symbol": "浦发银行", "type": "CS",
             "listed_date": "1999-11-10", "de_listed_date": "0000-00-00",
             "sector_code": "Financials", "industry_code": "J66"},
            {"order_book_id": "000300.XSHG", "symbol": "沪深300", "type": "INDX",
             "listed_date": "2005-04-08", "de_listed_date": "0000-00-00"},
            {"order_book_id": "IF1803", "symbol": "IF1803", "type": "Future",
             "listed_date": "2017-07-24", "de_listed_date": "2018-03-16",
             "maturity_date": "2018-03-16", "underlying_symbol": "IF", "margin_rate": 0.12},
            {"order_book_id": "510050.XSHG", "symbol": "50ETF", "type": "ETF",
             "listed_date": "2005-02-23", "de_listed_date": "0000-00-00"},
            {"order_book_id": "110022.OF", "symbol": "易方达消费行业", "type": "PublicFund",
             "listed_date": "2010-08-20", "de_listed_date": "0000-00-00", "fund_type": "Stock",
             "round_lot": 1},
        ],
        "bars": {"000001.XSHE": stock, "600000.XSHG": other, "000300.XSHG": index,
                 "IF1803": future, "510050.XSHG": fund, "110022.OF": public_fund},
        "dividends": {"000001.XSHE": [
            {"announcement_date": 20180105, "closure_date": 20180118, "ex_date": 20180119,
             "payable_date": 20180119, "cash_before_tax": 1.5, "round_lot": 10}]},
        "ex_factors": {"000001.XSHE": [(20180102, 1.0), (20180119, 1.015)],
                       "600000.XSHG": [(20180102, 1.0)],
                       "510050.XSHG": [(20180102, 1.0), (20180201, 1.05)]},
        "split_factors": {"000001.XSHE": [(20180102, 1.0)], "600000.XSHG": [(20180102, 1.0)],
                          "510050.XSHG": [(20180102, 1.0)]},
        "curve": curve,
        "suspended": {"000001.XSHE": [20180110, 20180111]},
        "st_days": {"600000.XSHG": [20180201, 20180202, 20180205]},
        "public_fund_dividends": {"110022.OF": [
            {"announcement_date": 20180110, "closure_date": 20180123, "ex_date": 20180124,
             "payable_date": 20180125, "cash_before_tax": 0.05, "round_lot": 1}]},
        "non_subscribable": {"110022.OF": [20180206, 20180207]},
        "non_redeemable": {"110022.OF": [20180208]},
    }


def _project_bundle(folder, described):
    """The same values through the project's writer, a public fund's bars without a volume."""
    bars = {order_book_id: {field: values for field, values in bars.items()
                            if not (order_book_id.endswith(".OF") and field == "volume")}
            for order_book_id, bars in described["bars"].items()}
    return bw.write_bundle(
        str(folder), bw.BundleSpec(
            trading_dates=described["days"],
            instruments=[dict(record) for record in described["instruments"]],
            bars=bars, dividends=described["dividends"],
            ex_factors={i: list(rows) for i, rows in described["ex_factors"].items()},
            split_factors={i: list(rows) for i, rows in described["split_factors"].items()},
            yield_curve=described["curve"], suspended=described["suspended"],
            st_days=described["st_days"], public_fund_dividends=described["public_fund_dividends"],
            non_subscribable=described["non_subscribable"],
            non_redeemable=described["non_redeemable"]))


# Reads what each bundle holds as a strategy and the engine do: the calendar and the day sets, then
# every five days each instrument's closes and volumes (adjusted; a public fund's closes and net
# values, its bars having a volume or not), its bar, the dividends, the curve's tenors, the
# risk-free rate and a settlement; buys each day, so that orders fill at the close, where the
# volume allows, and the dividend is paid.
READER = """\
import datetime

from tavril.environment import Environment

IDS = ["000001.XSHE", "600000.XSHG", "000300.XSHG", "IF1803", "510050.XSHG"]


def init(context):
    context.days = 0
    proxy = Environment.get_instance().data_proxy
    days = [int(d.strftime("%Y%m%d")) for d in get_trading_dates("2018-01-01", "2018-03-01")]
    logger.info("calendar {}", days)
    logger.info("special treatment {}", proxy.is_st_stock("600000.XSHG", days))
    logger.info("suspended {}", [d for d in days if proxy.is_suspended("000001.XSHE", d)])
    logger.info("public fund blocks {} {}", proxy.non_subscribable("110022.OF", days),
                proxy.non_redeemable("110022.OF", days))


def handle_bar(context, bar_dict):
    context.days += 1
    order("000001.XSHE", 100)
    order("510050.XSHG", 1000)
    if context.days % 5 != 2:
        return
    proxy = Environment.get_instance().data_proxy
    for i in IDS:
        logger.info("{} {} {} {}", i, history_bars(i, 3, "1d", "close").tolist(),
                    history_bars(i, 3, "1d", ["close", "volume"]).tolist(), bar_dict[i].close)
    logger.info("110022.OF {} {} {}", history_bars("110022.OF", 3, "1d", "close").tolist(),
                history_bars("110022.OF", 3, "1d", ["close", "unit_net_value"]).tolist(),
                bar_dict["110022.OF"].close)
    logger.info("dividends {} {}", get_dividend("000001.XSHE", "2018-01-01").tolist(),
                get_dividend("110022.OF", "2018-01-01").tolist())
    logger.info("curve {} {}", get_yield_curve(tenor="1Y").tolist(),
                get_yield_curve(tenor="10Y").tolist())
    logger.info("rate {}", proxy.get_risk_free_rate(context.now,
                                                    context.now + datetime.timedelta(days=365)))
    try:
        settlement = proxy.get_settle_price("IF1803", context.now)
    except Exception as exc:
        settlement = type(exc).__name__
    logger.info("settlement {}", settlement)
"""

FORMS = {
    # 64-bit days and times, float prices in currency units, only the columns every read needs
    # (the curve's tenors but the two read; a public fund's bars without a volume), each table's
    # columns in an order of its own, chunks of 2**24 rows (bcolz books 128 MiB for each column as
    # it opens it: 3 GiB for the tables the data source keeps open)
    "lean": Form(days="<i8", times="<i8", prices="<f8", numbers="<f8", lean=True, shuffle=True,
                 tenors=["1Y", "10Y"], chunklen=2 ** 24),
    # 32-bit signed and big-endian days and times, 64-bit fixed-point prices and whole numbers,
    # every column (a public fund's volume too), in an order of their own, chunks of 7 rows, and a
    # curve column no reader knows
    "wide": Form(days="<i4", times=">u8", prices="<i8", numbers="<i8", shuffle=True, chunklen=7,
                 extra=True),
}


def _report(child):
    """The child's report but for its bundle line, which names the folder it was given."""
    return [line for line in child.stdout.splitlines() if not line.startswith("bundle: ")]


def test_bundles_of_another_writer_run_as_the_project_writers(strategy, tmp_path):
    described = description()
    reader = strategy(READER)
    folders = [_project_bundle(tmp_path / "project", described)]
    folders += [write_bundle(tmp_path / name, described, form) for name, form in FORMS.items()]
    written, *others = commands(*[["--unsafe", "-f", reader, "-d", folder, "-s", "2018-01-03"]
                                  for folder in folders])
    assert written.returncode == 0 and "Traceback" not in written.text, written.text
    report = _report(written)
    assert "2018-01-04 INFO    settlement 4000.2" in written.stdout
    assert "dividends [(20180105, 20180118, 20180119, 20180119, 1.5, 10)] [(20180110, 20180123, " \
        "20180124, 20180125, 0.05, 1)]" in written.stdout
    assert "2018-01-04 INFO    110022.OF [1.5, 1.5005, 1.501] [(1.5, 1.5), (1.5005, 1.5005), " \
        "(1.501, 1.501)] 1.501" in written.stdout
    assert "curve [0.0161] [0.0251]" in written.stdout and "rate 0.0162" in written.stdout
    for (name, form), child in zip(FORMS.items(), others):
        assert child.returncode == 0 and "Traceback" not in child.text, (name, child.text)
        if not form.lean:
            assert _report(child) == report, name
        else:
            # a future without settlements: the bar has no such field, the strategy's to catch
            assert "2018-01-04 INFO    settlement ValueError" in child.stdout, child.text
            assert [line for line in _report(child) if " settlement " not in line] == \
                [line for line in report if " settlement " not in line], name


# Day-bar tables of the fewest columns, in an order of their own. A table of one bar column besides
# its day would be read as that column alone, not as bars: every kind refuses it as the bundle
# opens, naming the table (a public fund's bars need no volume, the others' a close and a volume);
# two bar columns read, in any order.
ONE_ALONE = "a table of day bars holds two columns or more besides 'date' (its reader reads one alone " \
    "as that column, not as bars)"
SHAPES = [
    (bw.PUBLIC_FUNDS, ["date", "close"], ONE_ALONE),
    (bw.PUBLIC_FUNDS, ["close", "date"], ONE_ALONE),
    (bw.STOCKS, ["date", "close"], "the table has no column 'volume'"),
    (bw.INDEXES, ["volume", "date"], "the table has no column 'close'"),
    (bw.FUTURES, ["close", "date"], "the table has no column 'volume'"),
    (bw.FUNDS, ["date", "volume"], "the table has no column 'close'"),
    (bw.PUBLIC_FUNDS, ["volume", "date", "close"], None),
    (bw.PUBLIC_FUNDS, ["acc_net_value", "close", "date"], None),
    (bw.STOCKS, ["volume", "close", "date"], None),
]


@pytest.mark.parametrize("table, columns, refusal", SHAPES)
def test_a_day_bar_table_of_one_bar_column_is_refused_naming_it(tmp_path, table, columns, refusal):
    described = description()
    folder = write_bundle(tmp_path / "bundle", described, Form(bars={table: columns}))
    if refusal is not None:
        with pytest.raises(BundleError) as refused:
            open_source(folder)
        assert str(refused.value) == "the bundle file {} cannot be used: it lists the columns {}; {}".format(
            os.path.join(folder, table, "__rootdirs__"), columns, refusal)
        return
    order_book_id = {bw.PUBLIC_FUNDS: "110022.OF", bw.STOCKS: "000001.XSHE"}[table]
    tables = [bw.STOCKS, bw.INDEXES, bw.FUTURES, bw.FUNDS, bw.PUBLIC_FUNDS]
    bars = open_source(folder)._day_bars[tables.index(table)].get_bars(order_book_id)
    assert bars.dtype.names == ("datetime",) + tuple(name for name in columns if name != "date")
    assert bars["datetime"].tolist() == [day * 1000000 for day in DAYS]
    for name in bars.dtype.names[1:]:
        assert bars[name].tolist() == described["bars"][order_book_id][name]
