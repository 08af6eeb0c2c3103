"""The whole road: strategies run by the runner over a bundle written by the bundle writer."""
import base64
import contextlib
import datetime as dt
import decimal
import fractions
import json
import os
import pickle
import sys
import types

import numpy

import pytest
from click.testing import CliRunner

from support.bundles import standard_bundle  # noqa: F401 (a fixture)

# the core objects' state is written with jsonpickle's defaults, which it warns will change
pytestmark = pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")
from tavril import persist_folder, runner
from tavril.__main__ import main
from tavril.const import EXC_TYPE, EXECUTION_PHASE, ORDER_STATUS, ORDER_TYPE, SIDE
from tavril.environment import Environment
from tavril.phase_guard import ExecutionContext
from tavril.utils.exception import EXC_EXT_NAME, CustomException


@pytest.fixture(autouse=True)
def fresh_run_state():
    yield
    ExecutionContext.stack.stack.clear()
    Environment.set_instance(None)


TRADER = """\
    def init(context):
        subscribe(["000001.XSHE", "浦发银行"])
        context.watched = sorted(context.universe)
        context.seen = {}
        context.bars = 0
        context.before = None

    def before_trading(context):
        if context.now.date() > get_trading_dates("2018-01-01", "2018-12-31")[0]:
            context.before = history_bars("000001.XSHE", 1, "1d", "close")[-1]

    def handle_bar(context, bar_dict):
        context.bars += 1
        day = context.now.date().isoformat()
        context.seen[day] = (
            [float(x) for x in history_bars("000001.XSHE", 3, "1d", "close")],
            [float(x) for x in history_bars("000001.XSHE", 3, "1d", "close", adjust_type="none")],
            float(bar_dict["000001.XSHE"].close), context.before)
        plot("close", float(bar_dict["000001.XSHE"].close))
        if context.bars == 2:
            order("000001.XSHE", 100)
        if context.bars == 5:
            order_to("000001.XSHE", 0)
    """


def test_a_strategy_subscribes_reads_adjusted_history_plots_and_orders(standard_bundle, strategy):
    report = runner.run(strategy(TRADER), standard_bundle)
    context = report.context
    assert report.days[0] == dt.date(2018, 1, 2) and report.days[-1] == dt.date(2018, 6, 29)
    assert len(report.days) == 124 == context.bars
    assert context.watched == ["000001.XSHE", "600000.XSHG"]

    # On 2018-02-01 the ex-rights factor of 000001.XSHE goes from 1.0 to 1.1: the window read that
    # day is forward-adjusted to it, the raw one is not. Its close is 10.00 + 0.01 i on day i.
    adjusted, raw, close, before = context.seen["2018-02-01"]
    assert raw == pytest.approx([10.20, 10.21, 10.22])
    assert adjusted == pytest.approx([10.20 / 1.1, 10.21 / 1.1, 10.22])
    assert close == pytest.approx(10.22)
    # before trading, the day's history ends with the day before
    assert before == pytest.approx(10.21 / 1.1)
    # the suspended days 2018-01-10 and 01-11 (no volume) are skipped in the window
    assert context.seen["2018-01-12"][1] == pytest.approx([10.04, 10.05, 10.08])

    points = report.plots["close"]
    assert len(points) == 124
    assert points[dt.datetime(2018, 1, 2, 15, 0)] == pytest.approx(10.0)

    bought, sold = report.orders
    assert (bought.side, bought.quantity, bought.status) == (SIDE.BUY, 100, ORDER_STATUS.FILLED)
    assert (sold.side, sold.quantity, sold.status) == (SIDE.SELL, 100, ORDER_STATUS.FILLED)
    assert [(day, price) for day, _, _, price in report.fills] == [
        (dt.date(2018, 1, 3), pytest.approx(10.01)), (dt.date(2018, 1, 8), pytest.approx(10.04))]
    assert report.positions == {}
    assert report.cash == pytest.approx(runner.DEFAULT_CASH + 100 * (10.04 - 10.01))
    assert any("000001.XSHE" in line and "FILLED" in line for line in report.lines())


@pytest.mark.parametrize("source, line, func, message", [
    ("""\
        def init(context):
            context.ready = True
            history_bars("000001.XSHE", 5, "1d", "close")
        """, 3, "init", "You cannot call history_bars when executing " + EXECUTION_PHASE.ON_INIT.value),
    ("""\
        def handle_bar(context, bar_dict):
            plot("ok", 1)
            current_snapshot("000001.XSHE")
            get_yield_curve()

        def before_trading(context):
            if context.now.day > 3:
                note(context)

        def note(context):
            plot("not here", 1)
        """, 11, "note", "You cannot call plot when executing"),
])
def test_an_api_call_in_the_wrong_phase_points_at_the_strategys_line(
        standard_bundle, strategy, source, line, func, message):
    path = strategy(source)
    with pytest.raises(CustomException) as info:
        runner.run(path, standard_bundle, start_date=dt.date(2018, 1, 3), end_date=dt.date(2018, 1, 5))
    error = info.value.error
    assert message in error.msg
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.USER_EXC
    assert all(entry[0] == path for entry in error.stacks)
    assert error.stacks[-1][1:3] == (line, func)


def test_an_error_of_the_strategy_itself_is_reported_at_its_line(standard_bundle, strategy):
    path = strategy("""\
        def handle_bar(context, bar_dict):
            context.ratio = 1 / (context.now.day - 4)
        """)
    with pytest.raises(CustomException) as info:
        runner.run(path, standard_bundle)
    assert info.value.error.stacks[-1][:3] == (path, 2, "handle_bar")
    assert isinstance(info.value.error.exc_val, ZeroDivisionError)


COUNTER = """\
    def init(context):
        subscribe("000001.XSHE")
        context.days = 0
        logger.info("init")

    def handle_bar(context, bar_dict):
        context.days += 1
        closes = history_bars("000001.XSHE", 5, "1d", "close")
        if len(closes) == 5:
            if closes[-1] > closes.mean() and not context.portfolio.positions:
                order("000001.XSHE", 100)
            elif context.days % 7 == 0 and context.portfolio.positions:
                order_to("000001.XSHE", 0)
    """


def test_a_run_resumed_from_persisted_state_goes_on_where_it_stopped(standard_bundle, strategy,
                                                                     tmp_path):
    path = strategy(COUNTER)
    persist = str(tmp_path / "persist")
    whole = runner.run(path, standard_bundle)
    first = runner.run(path, standard_bundle, end_date=dt.date(2018, 3, 15), persist_path=persist)
    assert os.listdir(persist) == ["run"]  # one whole day in one file
    assert first.context.days == len(first.days)

    second = runner.run(path, standard_bundle, end_date="2018-06-29", persist_path=persist,
                        resume=True)
    assert second.resumed_from == dt.date(2018, 3, 15)
    assert second.days[0] == dt.date(2018, 3, 16)
    assert second.log[0] == (dt.date(2018, 3, 16), "INFO", "init")  # init on the first day run
    assert first.orders + second.orders != [] and second.value == pytest.approx(whole.value)
    assert first.days + second.days == whole.days
    # the context's count, the holding and the cash went on as in the run without a break
    assert second.context.days == whole.context.days
    assert second.positions == whole.positions
    assert second.cash == pytest.approx(whole.cash)
    assert len(first.orders) + len(second.orders) == len(whole.orders)
    assert sorted(second.context.universe) == ["000001.XSHE"]


@pytest.mark.parametrize("given, option, message", [
    (dict(resume=True), "--resume", "--resume needs --persist"),
    # an empty path names nothing: not the default, nor the folder the run is started in
    (dict(strategy_file=""), "--strategy", "an empty path names no strategy file"),
    (dict(bundle_path=""), "--bundle", "an empty path names no bundle folder"),
    (dict(persist_path="", resume=True), "--persist", "an empty path names no persist folder"),
    (dict(persist_path=b""), "--persist", "an empty path names no persist folder"),
])
def test_a_run_without_a_path_it_needs_is_refused_naming_the_option(standard_bundle, strategy,
                                                                     tmp_path, given, option,
                                                                     message):
    arguments = {"strategy_file": strategy(COUNTER), "bundle_path": standard_bundle, **given}
    with contextlib.chdir(tmp_path), pytest.raises(runner.RunError) as refused:
        runner.run(**arguments)
    assert (refused.value.option, str(refused.value)) == (option, message)
    assert os.listdir(tmp_path) == ["strategy.py"]


# ---- the command -------------------------------------------------------------------------------

def invoke(*args):
    """The command `python -m tavril ARGS` run by `main` in this process: its exit status and
    its output (standard output and standard error as they came)."""
    with CliRunner().isolation() as (_, _, output):
        status = main(list(args))
        sys.stdout.flush()
        sys.stderr.flush()
    return types.SimpleNamespace(exit_code=status, output=output.getvalue().decode())


def test_the_run_command_prints_what_the_strategy_saw_and_ordered(standard_bundle, strategy):
    result = invoke("run", "--strategy", strategy(TRADER), "--bundle", standard_bundle,
                    "--start", "2018-01-02", "--end", "20180131")
    assert result.exit_code == 0, result.output
    assert "days: 22 trading days, 2018-01-02 .. 2018-01-31" in result.output
    assert "orders (2):" in result.output
    assert "close: 22 points" in result.output


def test_the_run_command_reports_a_failing_strategy_at_its_line(standard_bundle, strategy):
    path = strategy("""\
        def init(context):
            history_bars("000001.XSHE", 5, "1d", "close")
        """)
    result = invoke("run", "-f", path, "-d", standard_bundle)
    assert result.exit_code == 1
    assert 'File "{}", line 2, in init'.format(path) in result.output
    assert "You cannot call history_bars" in result.output


@pytest.mark.parametrize("source, unsafe, message", [
    ("x = 1\n\ndef init(context):\n    if x:\n        import os\n", False,
     "the strategy was refused: {}, line 5: Cannot import os"),
    ("def init(context)\n    pass\n", False, "the strategy does not parse: {}, line 1: "),
    ("def init(context)\n    pass\n", True, 'File "{}", line 1'),
])
def test_the_run_command_reports_a_strategy_it_cannot_load(standard_bundle, strategy, source,
                                                           unsafe, message):
    path = strategy(source)
    result = invoke("run", "-f", path, "-d", standard_bundle, *(["--unsafe"] if unsafe else []))
    assert result.exit_code == 1
    assert message.format(path) in result.output


def test_the_run_command_resumes_only_from_a_persist_folder(standard_bundle):
    result = invoke("run", "--bundle", standard_bundle, "--resume")
    assert result.exit_code == 2 and "--resume needs --persist" in result.output


def test_the_run_command_runs_the_example_on_a_bundle_of_its_own():
    result = invoke("run", "--end", "2010-06-30")
    assert result.exit_code == 0, result.output
    assert "moving_averages.py" in result.output
    assert "watching 000001.XSHE" in result.output
    assert "2010-06-30" in result.output


def test_without_a_command_every_compiled_module_is_loaded():
    result = invoke()
    assert result.exit_code == 0
    assert "tavril.api.core_calls" in result.output and "compiled modules loaded" in result.output


# ---- the report's figures -----------------------------------------------------------------------

def _order(quantity=100, price=None, fill=None):
    return types.SimpleNamespace(
        type=ORDER_TYPE.MARKET if price is None else ORDER_TYPE.LIMIT, price=price,
        avg_price=fill, filled_quantity=quantity if fill is not None else 0,
        datetime=dt.datetime(2018, 1, 3, 15), order_book_id="000001.XSHE", side=SIDE.BUY,
        quantity=quantity, status=ORDER_STATUS.FILLED if fill is not None else ORDER_STATUS.ACTIVE)


class _Unsaid(int):
    """A whole number of the strategy's own class that says nothing of itself."""

    def _refuse(self, *args):
        raise ValueError("not telling")

    __repr__ = __str__ = __int__ = __index__ = __float__ = __format__ = _refuse


# each figure from its shortest decimal text, rounded (money to the cent, prices to four decimals,
# quantities and plotted values to twelve significant digits, or to the unit where the whole part
# has more; a tie away from zero) and written out in full: never in exponent form, never with a
# float's noise, never losing a digit of the whole part
@pytest.mark.parametrize("field, value, line", [
    ("cash", 1e16, "cash 10000000000000000.00, value 10000000000000000.00"),
    ("cash", 1000123.0000000001, "cash 1000123.00, value 1000123.00"),
    # the text rounded, not the binary value ({:.2f} gives 99999999999999991611392.00)
    ("cash", 1e23, "cash 100000000000000000000000.00, value 100000000000000000000000.00"),
    ("cash", -0.001, "cash 0.00, value 0.00"),
    ("cash", -11858618.272499999, "cash -11858618.27, value -11858618.27"),
    ("plot", 13.559499999999996, "  equity: 1 points, last 13.5595"),
    ("plot", 0.30000000000000004, "  equity: 1 points, last 0.3"),
    ("plot", 999986.5, "  equity: 1 points, last 999986.5"),
    ("plot", 1e-9, "  equity: 1 points, last 0.000000001"),
    ("plot", 1e20, "  equity: 1 points, last 100000000000000000000"),
    ("plot", 1 / 3, "  equity: 1 points, last 0.333333333333"),
    ("plot", numpy.float32(0.1), "  equity: 1 points, last 0.1"),
    ("plot", float("nan"), "  equity: 1 points, last nan"),
    ("position", 1234567, "positions: 000001.XSHE 1234567"),
    ("position", 1284577.25, "positions: 000001.XSHE 1284577.25"),
    ("position", 123456789012345678, "positions: 000001.XSHE 123456789012345678"),
    ("position", 123456789012345.67, "positions: 000001.XSHE 123456789012346"),
    ("position", -123456789012345.5, "positions: 000001.XSHE -123456789012346"),
    ("plot", 2 ** 62, "  equity: 1 points, last 4611686018427387904"),
    ("plot", numpy.uint64(2 ** 64 - 1), "  equity: 1 points, last 18446744073709551615"),
    ("plot", 2.0 ** 62, "  equity: 1 points, last 4611686018427388000"),
    ("plot", fractions.Fraction(10 ** 30, 3), "  equity: 1 points, last " + "3" * 30),
    pytest.param("plot", _Unsaid(5), "  equity: 1 points, last 5", id="plot-unsaid"),
    # a tie at the twelfth digit, and at the cent and the fourth decimal, rounds away from zero
    ("plot", 1234567.890125, "  equity: 1 points, last 1234567.89013"),
    ("position", -1234567.890125, "positions: 000001.XSHE -1234567.89013"),
    ("cash", 1000000.005, "cash 1000000.01, value 1000000.01"),
    ("cash", 0.125, "cash 0.13, value 0.13"),
    ("cash", -0.125, "cash -0.13, value -0.13"),
    ("cash", fractions.Fraction(-1, 8), "cash -0.13, value -0.13"),
    ("cash", decimal.Decimal("2.675"), "cash 2.68, value 2.68"),
    # a NaN or an infinity of any width or kind as Python writes a float's
    ("plot", numpy.float32("nan"), "  equity: 1 points, last nan"),
    ("plot", numpy.float16("inf"), "  equity: 1 points, last inf"),
    ("plot", numpy.longdouble("-inf"), "  equity: 1 points, last -inf"),
    ("position", decimal.Decimal("sNaN"), "positions: 000001.XSHE nan"),
    ("cash", decimal.Decimal("-Infinity"), "cash -inf, value -inf"),
    ("plot", numpy.float16(0.1), "  equity: 1 points, last 0.1"),
    ("plot", numpy.longdouble("0.1"), "  equity: 1 points, last 0.1"),
    ("order", _order(1e-07), "  2018-01-03 000001.XSHE  BUY  0.0000001 at market      ACTIVE"),
    ("order", _order(fill=12.179999999999998),
     "  2018-01-03 000001.XSHE  BUY       100 at market      FILLED at 12.1800"),
    ("order", _order(price=10.000430000000001, fill=10.0),
     "  2018-01-03 000001.XSHE  BUY       100 limit 10.0004  FILLED at 10.0000"),
    ("order", _order(price=52.35), "  2018-01-03 000001.XSHE  BUY       100 limit 52.3500  ACTIVE"),
    ("order", _order(price=10.00005, fill=10.00015),
     "  2018-01-03 000001.XSHE  BUY       100 limit 10.0001  FILLED at 10.0002"),
    ("order", _order(123456789012345),
     "  2018-01-03 000001.XSHE  BUY  123456789012345 at market      ACTIVE"),
])
def test_the_report_writes_each_figure_out_rounded_from_its_shortest_text(field, value, line):
    report = runner.RunReport()
    if field == "cash":
        report.cash = report.value = value
    elif field == "plot":
        report.plots["equity"] = {dt.datetime(2018, 1, 3): value}
    elif field == "position":
        report.positions["000001.XSHE"] = value
    else:
        report.orders.append(value)
    assert line in report.lines()


# ---- what the strategy sees of its money and of the market -------------------------------------

MONEY = """\
    def init(context):
        subscribe("000001.XSHE")
        context.seen = []

    def look(context, phase):
        account, portfolio = context.stock_account, context.portfolio
        position = portfolio.positions["000001.XSHE"]
        context.seen.append((context.now.date().isoformat(), phase, portfolio.cash,
                             portfolio.market_value, portfolio.total_value, account.cash,
                             account.market_value, account.total_value, position.quantity,
                             current_snapshot("000001.XSHE").last))

    def before_trading(context):
        look(context, "before")

    def handle_bar(context, bar_dict):
        look(context, "bar")
        if context.now.day == 3:
            order("000001.XSHE", 100)

    def after_trading(context):
        look(context, "after")
    """


def test_the_strategy_sees_its_cash_and_holdings_valued_without_look_ahead(standard_bundle,
                                                                          strategy):
    report = runner.run(strategy(MONEY), standard_bundle, end_date=dt.date(2018, 1, 5),
                        cash=10000)
    close = {"2018-01-02": 10.00, "2018-01-03": 10.01, "2018-01-04": 10.02, "2018-01-05": 10.03}
    rows = {(day, phase): row for day, phase, *row in report.context.seen}
    # before the fill: all cash, nothing held; the snapshot before the close is the last close
    assert rows["2018-01-03", "bar"] == pytest.approx(
        [10000, 0, 10000, 10000, 0, 10000, 0, 10.01])
    assert rows["2018-01-03", "before"][-1] == pytest.approx(10.00)
    # filled at the close of 01-03: the cash paid, the holding valued at that close
    assert rows["2018-01-03", "after"] == pytest.approx(
        [8999, 1001, 10000, 8999, 1001, 10000, 100, 10.01])
    # before the next bar, valued at the previous close; at the bar, at the day's close
    assert rows["2018-01-04", "before"] == pytest.approx(
        [8999, 1001, 10000, 8999, 1001, 10000, 100, 10.01])
    assert rows["2018-01-04", "bar"] == pytest.approx(
        [8999, 1002, 10001, 8999, 1002, 10001, 100, 10.02])
    assert report.positions == {"000001.XSHE": 100}
    assert (report.cash, report.value) == pytest.approx((8999, 8999 + 100 * close["2018-01-05"]))
    assert report.lines()[-2:] == ["positions: 000001.XSHE 100", "cash 8999.00, value 10002.00"]


@pytest.fixture(scope="module")
def default_bundle(tmp_path_factory):
    """The command's default bundle, and a window of days in which each kind below trades."""
    from tavril.data.large_bundle import write_large_bundle

    path = str(tmp_path_factory.mktemp("default") / "bundle")
    write_large_bundle(path, n_instruments=100, years=2)
    return path, "2011-01-24", "2011-01-26"


@pytest.fixture(scope="module")
def lean_bundle(tmp_path_factory):
    """A bundle of the second writer holding only the columns every read needs (date, close,
    volume; a public fund's date, close and net value): one instrument of each kind it writes."""
    from support.parts_bundles import Form, write_bundle

    days = [20180102, 20180103, 20180104]
    records = [
        {"order_book_id": "000001.XSHE", "symbol": "S", "type": "CS", "listed_date": "2000-01-04",
         "de_listed_date": "0000-00-00", "sector_code": "Financials", "industry_code": "J66"},
        {"order_book_id": "000300.XSHG", "symbol": "I", "type": "INDX",
         "listed_date": "2005-04-08", "de_listed_date": "0000-00-00"},
        {"order_book_id": "IF1803", "symbol": "F", "type": "Future", "listed_date": "2017-07-24",
         "de_listed_date": "2018-03-16", "maturity_date": "2018-03-16",
         "underlying_symbol": "IF", "margin_rate": 0.12},
        {"order_book_id": "510050.XSHG", "symbol": "E", "type": "ETF",
         "listed_date": "2005-02-23", "de_listed_date": "0000-00-00"},
        {"order_book_id": "160105.XSHE", "symbol": "L", "type": "LOF",
         "listed_date": "2004-12-20", "de_listed_date": "0000-00-00"},
        {"order_book_id": "110022.OF", "symbol": "P", "type": "PublicFund",
         "listed_date": "2010-08-20", "de_listed_date": "0000-00-00", "fund_type": "Stock",
         "round_lot": 1}]
    bars = {record["order_book_id"]: {"close": [10.0 + n, 10.5 + n, 11.0 + n], "volume": [1e5] * 3}
            for n, record in enumerate(records)}
    # a public fund's table holds its net value beside its close, and no volume
    bars["110022.OF"] = {"close": [1.01, 1.02, 1.03], "unit_net_value": [1.01, 1.02, 1.03]}
    path = write_bundle(tmp_path_factory.mktemp("lean") / "bundle",
                        {"days": days, "instruments": records, "bars": bars,
                         "curve": {day: {"1Y": 0.03} for day in days}},
                        Form(lean=True, tenors=["1Y"]))
    return path, None, None


ORDERS_ONE = """\
    def init(context):
        context.closes = []

    def handle_bar(context, bar_dict):
        context.closes.append(float(bar_dict[{0!r}].close))
        if len(context.closes) == 1:
            order({0!r}, 100)
        current_snapshot({0!r})
    """


# every kind the bundles hold, whatever columns beyond the needed ones its table lacks (a public
# fund's has no volume): ordered, filled at the close, held and valued at the last close
@pytest.mark.parametrize("bundle, order_book_id", [
    *[("default_bundle", order_book_id) for order_book_id in (
        "000001.XSHE", "000300.XSHG", "IF88", "RB99", "510001.XSHG", "160103.XSHE",
        "160100.XSHE", "110000.OF")],
    *[("lean_bundle", order_book_id) for order_book_id in (
        "000001.XSHE", "000300.XSHG", "IF1803", "510050.XSHG", "160105.XSHE", "110022.OF")],
])
def test_every_kind_of_instrument_is_ordered_and_fills_at_the_close(request, strategy, bundle,
                                                                    order_book_id):
    path, start, end = request.getfixturevalue(bundle)
    report = runner.run(strategy(ORDERS_ONE.format(order_book_id)), path, start, end)
    closes = report.context.closes
    assert len(closes) == len(report.days) == 3
    [(day, order, quantity, price)] = report.fills
    assert (day, order.order_book_id, quantity, price) == \
        (report.days[0], order_book_id, 100, closes[0])
    assert order.status == ORDER_STATUS.FILLED
    assert report.positions == {order_book_id: 100}
    assert report.value == pytest.approx(report.cash + 100 * closes[-1])
    assert any(order_book_id in line and " FILLED at " in line for line in report.lines())


def test_a_resumed_run_withdraws_the_orders_of_init_and_a_finished_one_values_its_holdings(
        standard_bundle, strategy, tmp_path):
    path = strategy("""\
        def init(context):
            order("000001.XSHE", 100)
            context.days = 0

        def handle_bar(context, bar_dict):
            context.days += 1
        """)
    persist = str(tmp_path / "persist")
    first = runner.run(path, standard_bundle, end_date=dt.date(2018, 1, 5), persist_path=persist)
    assert first.positions == {"000001.XSHE": 100}
    second = runner.run(path, standard_bundle, end_date=dt.date(2018, 1, 10),
                        persist_path=persist, resume=True)
    assert second.orders == [] and second.positions == {"000001.XSHE": 100}
    assert second.context.days == 7
    # a run that reached its last day goes on only to a later one, given as a day or a text
    for end in (None, dt.date(2018, 1, 10)):
        with pytest.raises(runner.RunError, match="already reached its last day, 2018-01-10"):
            runner.run(path, standard_bundle, end_date=end, persist_path=persist, resume=True)
    rest = runner.run(path, standard_bundle, end_date="2018/12/31", persist_path=persist,
                      resume=True)
    assert (rest.days[0], rest.days[-1]) == (dt.date(2018, 1, 11), dt.date(2018, 6, 29))
    # past the bundle's last day nothing is left to run: the holdings at the last close
    done = runner.run(path, standard_bundle, end_date="20190104", persist_path=persist,
                      resume=True)
    assert done.days == [] and done.resumed_from == dt.date(2018, 6, 29)
    assert done.value == pytest.approx(rest.value) and done.positions == rest.positions


def test_a_strategy_imports_a_helper_from_its_own_folder_policed_there(standard_bundle, tmp_path,
                                                                       monkeypatch):
    folder = tmp_path / "strategies"
    folder.mkdir()
    (folder / "signals.py").write_text("def double(x):\n    return 2 * x\n", encoding="utf-8")
    (folder / "sneaky.py").write_text("import os\n", encoding="utf-8")
    (folder / "main.py").write_text(
        "import signals\n\ndef init(context):\n    context.four = signals.double(2)\n",
        encoding="utf-8")
    (folder / "refused.py").write_text("import sneaky\n", encoding="utf-8")
    monkeypatch.chdir(tmp_path)  # the run starts elsewhere
    report = runner.run(str(folder / "main.py"), standard_bundle, end_date=dt.date(2018, 1, 3))
    assert report.context.four == 4
    assert str(folder) not in __import__("sys").path
    from IPython.core.error import InputRejected
    with pytest.raises(InputRejected, match="os"):
        runner.run(str(folder / "refused.py"), standard_bundle, end_date=dt.date(2018, 1, 3))
    assert os.getcwd() == str(tmp_path)


def test_a_store_that_fails_stops_the_run_naming_the_last_day_stored(standard_bundle, strategy,
                                                                     tmp_path, monkeypatch):
    stores = []
    real_store = persist_folder.CheckedProvider.store

    def store(self, key, value):
        stores.append(key)
        if len(stores) == 3:
            raise OSError(28, "No space left on device")
        real_store(self, key, value)

    monkeypatch.setattr(persist_folder.CheckedProvider, "store", store)
    persist = str(tmp_path / "persist")
    with pytest.raises(runner.RunError, match="state of 2018-01-04 could not be stored") as info:
        runner.run(strategy(COUNTER), standard_bundle, persist_path=persist)
    stop = info.value.run_stop
    assert (stop.day, stop.stored, stop.step) == (
        dt.date(2018, 1, 4), dt.date(2018, 1, 3), "storing the day")
    assert runner.stored_day(persist) == dt.date(2018, 1, 3)
    assert stop.report.days[-1] == dt.date(2018, 1, 4)


def test_persist_folders_are_checked_before_the_first_day(standard_bundle, strategy, tmp_path):
    path = strategy(COUNTER)
    persist = str(tmp_path / "persist")
    (tmp_path / "a file").write_text("")
    with pytest.raises(runner.RunError, match="below cannot be made: .*a file is no folder but a "
                                              "plain file") as info:
        runner.run(path, standard_bundle, persist_path=str(tmp_path / "a file" / "below"))
    assert info.value.option == "--persist"
    with pytest.raises(runner.RunError, match="there is no persist folder .*persist: no stored "
                                              "state to resume from"):
        runner.run(path, standard_bundle, persist_path=persist, resume=True)
    os.mkdir(persist)
    with pytest.raises(runner.RunError, match="the persist folder .*persist holds no stored state"):
        runner.run(path, standard_bundle, persist_path=persist, resume=True)
    runner.run(path, standard_bundle, end_date=dt.date(2018, 1, 4), persist_path=persist)
    with pytest.raises(runner.RunError, match="stored after 2018-01-04"):
        runner.run(path, standard_bundle, persist_path=persist)
    assert runner.stored_day(persist) == dt.date(2018, 1, 4)  # nothing overwritten
    again = runner.run(path, standard_bundle, end_date=dt.date(2018, 1, 3), persist_path=persist,
                       fresh=True)
    assert again.days == [dt.date(2018, 1, 2), dt.date(2018, 1, 3)]
    assert runner.stored_day(persist) == dt.date(2018, 1, 3)
    for damaged in (b'{"day": "2018-01-0', b'{"day": "2018-01-03", "states": {"context": "eA=="}}'):
        with open(os.path.join(persist, runner.STATE_KEY), "wb") as state:
            state.write(damaged)
        with pytest.raises(runner.RunError, match="state file .*run is damaged"):
            runner.run(path, standard_bundle, persist_path=persist, resume=True)


# ---- the command's messages --------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["-s", "2010-13-01"], "'2010-13-01' is not a day of the calendar"),
    (["-s", "tomorrow"], "'tomorrow' is not a day such as 2018-01-02"),
    (["-e", ""], "'' is not a day such as"),
    (["-e", "0000-01-01"], "'0000-01-01' is not a day of the calendar"),
    (["-s", "2018-1/05"], "'2018-1/05' is not a day such as"),
    (["-s", "2018-03-01", "-e", "2018-02-01"], "2018-02-01 is before the first day 2018-03-01"),
    (["-s", "2019-01-01"], "no trading day from 2019-01-01"),
    (["--resume", "--fresh", "-p", "x"], "--resume and --fresh exclude each other"),
])
def test_the_run_command_refuses_bad_dates_as_usage_errors(standard_bundle, strategy, args,
                                                            message):
    result = invoke("run", "-f", strategy(COUNTER), "-d", standard_bundle, *args)
    assert result.exit_code == 2, result.output
    assert message in result.output and "Traceback" not in result.output


@pytest.mark.parametrize("make, message", [
    (lambda folder: None, "the bundle folder {} does not exist"),
    (lambda folder: folder.mkdir(), "the bundle folder {} is empty: it has no stocks.bcolz"),
    (lambda folder: (folder.mkdir(), (folder / "stocks.bcolz").mkdir()),
     "the bundle folder {} is not a data bundle: it has no indexes.bcolz"),
])
def test_the_run_command_names_the_bundle_folder_and_what_it_lacks(strategy, tmp_path, make,
                                                                  message):
    folder = tmp_path / "bundle"
    make(folder)
    result = invoke("run", "-f", strategy(COUNTER), "-d", str(folder))
    assert result.exit_code == 2
    assert message.format(folder) in " ".join(result.output.split())


def test_the_run_command_refuses_to_overwrite_stored_state_or_resume_from_none(
        standard_bundle, strategy, tmp_path):
    path, persist = strategy(COUNTER), str(tmp_path / "persist")
    result = invoke("run", "-f", path, "-d", standard_bundle, "-p", persist, "--resume")
    assert result.exit_code == 2 and "there is no persist folder" in result.output
    assert invoke("run", "-f", path, "-d", standard_bundle, "-p", persist, "-e",
                  "2018-01-05").exit_code == 0
    result = invoke("run", "-f", path, "-d", standard_bundle, "-p", persist)
    assert result.exit_code == 2 and "stored after 2018-01-05" in result.output
    result = invoke("run", "-f", path, "-d", standard_bundle, "-p", persist, "--resume",
                    "-e", "2018-01-09")
    assert result.exit_code == 0 and "resumed after 2018-01-05" in result.output
    result = invoke("run", "-f", path, "-d", standard_bundle, "-p", persist, "--fresh",
                    "-e", "2018-01-03")
    assert result.exit_code == 0 and "days: 2 trading days" in result.output


def test_a_failing_strategy_is_reported_with_its_log_day_phase_and_exception(standard_bundle,
                                                                             strategy):
    path = strategy("""\
        def init(context):
            logger.info("ready")

        def handle_bar(context, bar_dict):
            logger.info("bar {}", context.now.day)
            if context.now.day == 4:
                {}["missing_key"]
        """)
    result = invoke("run", "-f", path, "-d", standard_bundle)
    assert result.exit_code == 1
    out = result.output
    assert out.index("ready") < out.index("bar 2") < out.index("bar 4") < out.index("failed")
    assert "the strategy failed on 2018-01-04, in handle_bar:" in out
    assert 'File "{}", line 7, in handle_bar'.format(path) in out
    assert "KeyError: 'missing_key'" in out
    assert "Traceback" not in out.split("failed")[0]  # no frames of the engine's own


def test_a_recursion_of_the_strategy_is_reported_as_the_interpreter_reports_one(standard_bundle,
                                                                                strategy):
    path = strategy("""\
        def deeper(n):
            return deeper(n + 1)

        def init(context):
            deeper(0)
        """)
    result = invoke("run", "-f", path, "-d", standard_bundle)
    assert result.exit_code == 1
    lines = result.output.split("the strategy failed in init:\n")[1].splitlines()
    assert lines[:3] == ["Traceback (most recent call last):",
                         '  File "{}", line 5, in init'.format(path), "    deeper(0)"]
    assert lines[3:9] == ['  File "{}", line 2, in deeper'.format(path),
                          "    return deeper(n + 1)"] * 3
    assert lines[9].startswith("  [Previous line repeated ") and lines[9].endswith(" more times]")
    assert lines[10:] == ["RecursionError: maximum recursion depth exceeded"]


def test_the_strategy_runs_as_the_plan_read_it(standard_bundle, strategy):
    path = strategy("def init(context):\n    logger.info('as planned')\n")
    with runner.plan_run(path, standard_bundle, end_date="2018-01-02") as plan:
        # changed after the plan checked it: the run reads it no more
        with open(path, "w", encoding="utf-8") as changed:
            changed.write("import os\n\ndef init(context):\n    logger.info('changed')\n")
        report = runner.run_plan(plan)
    assert [text for _, _, text in report.log] == ["as planned"]


def test_a_callback_with_the_wrong_signature_is_reported_at_its_definition(standard_bundle,
                                                                           strategy):
    path = strategy("""\
        def init(context):
            pass


        def handle_bar(context):
            pass
        """)
    with pytest.raises(CustomException) as info:
        runner.run(path, standard_bundle)
    assert info.value.error.stacks == [(path, 5, "handle_bar", "def handle_bar(context):\n")]
    assert "handle_bar() should take (context, bar_dict)" in info.value.error.msg
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.USER_EXC


@pytest.mark.parametrize("source, step", [
    ("raise KeyboardInterrupt\n", "loading"),
    ("def job(context):\n    raise KeyboardInterrupt\n\nscheduler.run_daily(job)\n",
     "scheduled jobs"),
    ("def before_trading(context):\n    raise KeyboardInterrupt\n", "before_trading"),
])
def test_an_interruption_inside_strategy_code_stays_an_interruption(standard_bundle, strategy,
                                                                    source, step):
    with pytest.raises(KeyboardInterrupt) as info:
        runner.run(strategy(source), standard_bundle)
    assert info.value.run_stop.step == step


def test_days_are_taken_as_the_command_takes_them_and_a_source_that_is_no_text_is_refused(
        standard_bundle, strategy, tmp_path):
    path = strategy(COUNTER)
    for start, end in (("2018-01-03", "2018/01/05"), ("20180103", dt.datetime(2018, 1, 5, 15)),
                       (dt.date(2018, 1, 3), " 2018-1-5 ")):
        report = runner.run(path, standard_bundle, start, end)
        assert report.days == [dt.date(2018, 1, 3), dt.date(2018, 1, 4), dt.date(2018, 1, 5)]
    for bad, message in (("2018-13-01", "is not a day of the calendar"),
                         ("tomorrow", "is not a day such as"), (20180102, "is not a day")):
        with pytest.raises(runner.RunError, match=message) as refused:
            runner.run(path, standard_bundle, bad)
        assert refused.value.option == "--start"
    latin = tmp_path / "latin.py"
    latin.write_bytes("# caf\u00e9\n".encode("latin-1"))
    with pytest.raises(runner.RunError, match="is not UTF-8 text: line 1 holds the byte 0xe9") \
            as refused:
        runner.run(str(latin), standard_bundle)
    assert refused.value.option == "--strategy"


def test_a_persist_folder_the_run_makes_is_forced_to_disk_in_its_parent(standard_bundle, strategy,
                                                                        tmp_path, monkeypatch):
    synced, real_fsync = [], os.fsync

    def fsync(fd):
        synced.append(os.readlink("/proc/self/fd/{}".format(fd)))
        real_fsync(fd)
    monkeypatch.setattr(os, "fsync", fsync)
    runner.run(strategy(COUNTER), standard_bundle, end_date=dt.date(2018, 1, 2),
               persist_path=str(tmp_path / "a" / "b"))
    assert synced[:2] == [str(tmp_path), str(tmp_path / "a")]


def test_a_run_that_finds_its_new_folder_made_by_another_run_leaves_it_to_that_run(
        standard_bundle, strategy, tmp_path, monkeypatch):
    import fcntl

    persist, real_mkdir, held = tmp_path / "a" / "persist", os.mkdir, []

    def mkdir(path, *args):
        if str(path) == str(persist) and not held:  # the other run makes it first, and holds it
            real_mkdir(path)
            held.append(os.open(path, os.O_RDONLY))
            fcntl.flock(held[0], fcntl.LOCK_EX)
        real_mkdir(path, *args)
    monkeypatch.setattr(os, "mkdir", mkdir)
    path = strategy(COUNTER)
    with pytest.raises(runner.RunError, match="is used by another run") as refused:
        runner.run(path, standard_bundle, end_date=dt.date(2018, 1, 2), persist_path=str(persist))
    assert refused.value.option == "--persist" and not hasattr(refused.value, "run_stop")
    assert persist.is_dir()  # not removed from under the run that made it
    os.close(held[0])
    runner.run(path, standard_bundle, end_date=dt.date(2018, 1, 2), persist_path=str(persist))
    assert runner.stored_day(str(persist)) == dt.date(2018, 1, 2)


def test_a_state_stored_in_the_new_folder_after_the_plan_is_told_by_its_own_calendar_only(
        standard_bundle, strategy, tmp_path):
    # another run, over another bundle, stores into the folder once this run is planned: stored
    # on its last trading day, 2018-01-04, of a run to 01-09, which the calendar of this run's
    # bundle (which trades on 01-05) must not contradict
    persist = tmp_path / "persist"
    record = {"id": "0a", "start": "2018-01-02", "end": "2018-01-09", "cash": 1,
              "bundle": "sha256:other", "bundle_folder": "/other", "strategy": "/s.py",
              "last_trading_day": "2018-01-04"}
    parts = {"universe": b"[]", "account": b'{"positions": {}, "total_cash": 1}', "core": b"{}",
             "context": pickle.dumps({})}
    with runner.plan_run(strategy(COUNTER), standard_bundle, end_date="2018-01-09",
                         persist_path=str(persist)) as plan:
        persist.mkdir()
        state = {"day": "2018-01-04", "run": record, "states": {
            name: base64.b64encode(part).decode() for name, part in parts.items()}}
        (persist / runner.STATE_KEY).write_text(json.dumps(state))
        with pytest.raises(runner.RunError, match="holds the state of a run stored after "
                           "2018-01-04, its last day: go on past it"):
            runner.run_plan(plan)
