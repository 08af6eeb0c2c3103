"""The whole road: strategies run by the runner over a bundle written by the bundle writer."""
import datetime as dt
import os
import textwrap

import pytest
from click.testing import CliRunner

from support.bundles import standard_bundle  # noqa: F401 (a fixture)

# the core objects' state is written with jsonpickle's defaults, which it warns will change
pytestmark = pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")
from tavril import runner
from tavril.__main__ import make_cli
from tavril.const import EXC_TYPE, EXECUTION_PHASE, ORDER_STATUS, SIDE
from tavril.environment import Environment
from tavril.phase_guard import ExecutionContext
from tavril.utils.exception import EXC_EXT_NAME, CustomException


@pytest.fixture(autouse=True)
def fresh_run_state():
    yield
    ExecutionContext.stack.stack.clear()
    Environment.set_instance(None)


@pytest.fixture
def strategy(tmp_path):
    """strategy(source): the path of a strategy file holding `source`."""
    def write(source, name="strategy.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        return str(path)
    return write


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

    second = runner.run(path, standard_bundle, persist_path=persist, resume=True)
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


def test_resuming_needs_a_persist_folder(standard_bundle, strategy):
    with pytest.raises(ValueError, match="persist folder"):
        runner.run(strategy(COUNTER), standard_bundle, resume=True)


# ---- the command -------------------------------------------------------------------------------

def invoke(*args):
    return CliRunner().invoke(make_cli(), list(args), prog_name="python -m tavril")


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
