"""The road of one request and of a whole run.

- ``history_bars(id, 20, "1d", "close")`` called by a strategy inside ON_BAR (phase guard,
  argument rules, the API body, the data proxy, the data source) against the data-source call
  alone, over a large generated bundle.
- A whole run of the moving-average example over 300 stocks and five years, each stock read
  through ``history_bars`` and the bar map every day, against the same data reads in a plain
  loop; each run in a fresh interpreter, which reports its time and its peak memory.
"""
import atexit
import datetime
import json
import shutil
import subprocess
import sys
import tempfile
import textwrap

from harness import Figure, compare
from tavril.api import core_calls
from tavril.const import EXECUTION_PHASE
from tavril.data.bundle_reader import BaseDataSource
from tavril.data.data_proxy import DataProxy
from tavril.data.large_bundle import write_large_bundle
from tavril.environment import Environment, make_config
from tavril.phase_guard import ExecutionContext

RUN_STOCKS, RUN_YEARS = 300, 5
# write_large_bundle gives about 17% of its instruments to indexes, futures and funds
RUN_INSTRUMENTS = 362


def _folder():
    path = tempfile.mkdtemp(prefix="tavril-bench-road-")
    atexit.register(shutil.rmtree, path, True)
    return path


# ---- one request ---------------------------------------------------------------------------------

def _request_figure():
    summary = write_large_bundle(_folder() + "/bundle", n_instruments=3000, years=10)
    source = BaseDataSource(summary["path"])
    proxy = DataProxy(source)
    sample = summary["sample_stock"]
    instrument = proxy.instruments(sample)
    # a day in the middle of the bundle, whose 20-bar window holds no factor change: the data
    # source's cheapest case, so the road's own cost weighs most
    day = datetime.datetime(2015, 6, 10, 15, 0)
    Environment(config=make_config(frequency="1d"), data_proxy=proxy, trading_dt=day,
                calendar_dt=day)
    ExecutionContext.stack.push(ExecutionContext(EXECUTION_PHASE.ON_BAR))
    try:
        ours = core_calls.history_bars(sample, 20, "1d", "close")
        alone = source.history_bars(instrument, 20, "1d", "close", day, True, False, "pre", day)
        assert (ours == alone).all() and len(ours) == 20
        return compare(
            "history_bars(id, 20, '1d', 'close') by a strategy in ON_BAR, vs the data source alone",
            "history_bars(order_book_id, 20, '1d', 'close', *rest)",
            {"history_bars": core_calls.history_bars, "order_book_id": sample, "rest": ()},
            {"history_bars": source.history_bars, "order_book_id": instrument,
             "rest": (day, True, False, "pre", day)},
            target=2.0)
    finally:
        ExecutionContext.stack.pop()
        Environment.set_instance(None)


# ---- a whole run ---------------------------------------------------------------------------------

STRATEGY = """\
# The moving-average example over many stocks: each day, each stock's last 20 forward-adjusted
# closes and its bar; held while the 5-day average stays above the 20-day one.
STOCKS = {stocks!r}


def init(context):
    subscribe(STOCKS)
    context.signals = 0


def handle_bar(context, bar_dict):
    positions = context.portfolio.positions
    for stock in STOCKS:
        closes = history_bars(stock, 20, "1d", "close")
        bar = bar_dict[stock]
        if len(closes) < 20 or not bar.volume:
            continue
        fast = closes[-5:].mean()
        slow = closes.mean()
        if fast > slow and stock not in positions:
            context.signals += 1
            order(stock, 100)
        elif fast < slow and stock in positions:
            context.signals += 1
            order_to(stock, 0)
"""

# The same reads in a plain loop: for each day and stock, the window and the day's bar straight
# from the data source.
BARE_LOOP = """\
import datetime, json, sys, time
from tavril.data.bundle_reader import BaseDataSource
from tavril.data.data_proxy import DataProxy
bundle, stocks = sys.argv[1], json.loads(sys.argv[2])
started = time.perf_counter()
source = BaseDataSource(bundle)
proxy = DataProxy(source)
records = [proxy.instruments(stock) for stock in stocks]
days = proxy.get_trading_dates(datetime.date(1900, 1, 1), datetime.date(2999, 12, 31))
reads = 0
for day in days:
    dt = datetime.datetime.combine(day, datetime.time(15))
    for record in records:
        closes = source.history_bars(record, 20, "1d", "close", dt, True, False, "pre", dt)
        bar = source.get_bar(record, dt, "1d")
        reads += 1
print(json.dumps({"seconds": time.perf_counter() - started, "bars": reads,
                  "peak_kb": peak_kb()}))
"""

WHOLE_RUN = """\
import json, sys, time
from tavril import runner
started = time.perf_counter()
report = runner.run(sys.argv[1], sys.argv[2])
seconds = time.perf_counter() - started
print(json.dumps({"seconds": seconds, "days": len(report.days), "orders": len(report.orders),
                  "signals": report.context.signals,
                  "peak_kb": peak_kb()}))
"""

LOADED_ONLY = """\
import json, sys
from tavril import runner
the_run = runner.Run(runner.plan_run(sys.argv[1], sys.argv[2]))
the_run.load()
print(json.dumps({"peak_kb": peak_kb()}))
"""


# The peak resident memory of the child itself: VmHWM starts afresh with the program the child
# runs, where getrusage's maximum would still count the benchmark process it was forked from.
PEAK = """\
def peak_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
"""


def _child(code, *args):
    done = subprocess.run([sys.executable, "-P", "-c", PEAK + code] + list(args), check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def _run_figure():
    folder = _folder()
    summary = write_large_bundle(folder + "/bundle", n_instruments=RUN_INSTRUMENTS, years=RUN_YEARS)
    stocks = summary["stocks"][:RUN_STOCKS]
    assert len(stocks) == RUN_STOCKS
    strategy = folder + "/moving_averages_300.py"
    with open(strategy, "w", encoding="utf-8") as out:
        out.write(STRATEGY.format(stocks=stocks))
    run = min((_child(WHOLE_RUN, strategy, summary["path"]) for _ in range(3)),
              key=lambda r: r["seconds"])
    bare = min((_child(BARE_LOOP, summary["path"], json.dumps(stocks)) for _ in range(3)),
               key=lambda r: r["seconds"])
    loaded = _child(LOADED_ONLY, strategy, summary["path"])
    bars = run["days"] * RUN_STOCKS
    assert bars == bare["bars"]
    print(textwrap.dedent("""\
        whole run: {stocks} stocks x {days} days = {bars} bars in {seconds:.2f} s: {rate:,.0f} bars/s
          ({orders} orders); peak memory {peak:.0f} MB, of which {loaded:.0f} MB once the bundle is
          opened and the strategy loaded; the same reads in a plain loop: {bare:.2f} s,
          {bare_rate:,.0f} bars/s, peak {bare_peak:.0f} MB""").format(
        stocks=RUN_STOCKS, days=run["days"], bars=bars, seconds=run["seconds"],
        rate=bars / run["seconds"], orders=run["orders"], peak=run["peak_kb"] / 1024,
        loaded=loaded["peak_kb"] / 1024, bare=bare["seconds"], bare_rate=bars / bare["seconds"],
        bare_peak=bare["peak_kb"] / 1024))
    per_bar = lambda seconds: seconds / bars * 1e9
    return Figure("whole example run, {} stocks x {} years, per stock and day (ns)".format(
        RUN_STOCKS, RUN_YEARS), per_bar(run["seconds"]), per_bar(bare["seconds"]), 0.0, None)


def figures():
    yield _request_figure()
    try:
        import tavril.core.script_intake  # noqa: F401 (the runner loads strategies with it)
    except ImportError:
        print("whole run: skipped, the strategy loaders are not built")
        return
    yield _run_figure()
