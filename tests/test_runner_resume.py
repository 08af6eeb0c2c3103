"""A run stopped at any moment and then resumed ends exactly as the run without a break.

Each run is the command in a child process, with the stopped run's whole command line, plus
`--resume` once a day is stored. A stopped run is killed (SIGKILL), interrupted (Ctrl-C), or fails
(an exception in the strategy, or while the day is being stored) at a chosen point: the points are
counted along the run's steps (callbacks, matching, storing, the parts of the stored state, the
store itself) and inside the strategy's own callbacks.
"""
import json
import os
import signal
import subprocess
import sys

import pytest

from support.bundles import standard_bundle  # noqa: F401 (a fixture)

END = "2018-01-31"

STRATEGY = """\
FAIL_ON = None


def checkpoint():
    pass


def job(context):
    context.jobs += 1


def init(context):
    context.days = 0
    context.seen = []
    context.jobs = 0
    subscribe("000001.XSHE")
    order("600000.XSHG", 100)
    scheduler.run_daily(job)


def before_trading(context):
    checkpoint()
    context.days += 1
    context.seen.append(context.now.date().isoformat())
    context.before = [context.portfolio.total_value, current_snapshot("000001.XSHE").last]
    info = context.run_info
    context.info = [str(info.start_date), str(info.end_date), info.stock_starting_cash]


def handle_bar(context, bar_dict):
    checkpoint()
    if context.days == FAIL_ON:
        {}["missing_key"]
    if context.days % 3 == 0:
        order("000001.XSHE", 100)
    if context.days % 5 == 0:
        order_to("000001.XSHE", 0)
    if context.days % 4 == 0:
        subscribe("600000.XSHG")
    elif context.days % 4 == 2:
        unsubscribe("600000.XSHG")
    context.at_bar = [context.portfolio.cash, context.stock_account.market_value]


def after_trading(context):
    checkpoint()
    context.after = context.portfolio.total_value
"""

CHILD = r"""
import json, os, signal, sys
from tavril import persist_folder, runner
from tavril.core.portfolio import StockAccount

bundle, strategy, persist, how, point, fail_on, resume = sys.argv[1:8]
point = int(point)
count = [0]


def tick():
    count[0] += 1
    if count[0] != point:
        return
    if how == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if how == "interrupt":
        raise KeyboardInterrupt
    if how == "raise":
        raise RuntimeError("stopped")


def hook(cls, name):
    real = getattr(cls, name)

    def wrapped(self, *args):
        tick()
        result = real(self, *args)
        tick()
        return result
    setattr(cls, name, wrapped)


for cls, name in ((runner.Run, "_call"), (runner.Run, "_match"), (runner.Run, "store_day"),
                  (runner.RunState, "get_state"), (StockAccount, "get_state"),
                  (persist_folder.CheckedProvider, "store")):
    hook(cls, name)
real_load = runner.Run.load


def load(self, safe_mode=True):
    real_load(self, safe_mode)
    self.scope["checkpoint"] = tick
    self.scope["FAIL_ON"] = int(fail_on) if fail_on != "-" else None
runner.Run.load = load

from tavril.__main__ import main

args = ["run", "-f", strategy, "-d", bundle, "-s", "2018-01-02", "-e", "2018-01-31", "--cash",
        "500000", "-p", persist] + (["--resume"] if resume == "1" else [])
if how != "none":
    sys.exit(main(args))
reports = []
real_run = runner.run_plan


def recording_run(*args, **kwargs):
    reports.append(real_run(*args, **kwargs))
    return reports[-1]


runner.run_plan = recording_run
try:
    status = main(args)
except SystemExit as exc:
    status = exc.code
for report in reports:
    context = {k: v for k, v in vars(report.context).items() if not k.startswith("_")}
    print(json.dumps({
        "days": [day.isoformat() for day in report.days],
        "resumed_from": report.resumed_from and report.resumed_from.isoformat(),
        "context": context, "universe": sorted(report.context.universe),
        "positions": report.positions, "cash": report.cash, "value": report.value,
        "orders": [(o.datetime.date().isoformat(), o.order_book_id, o.side.name, o.quantity,
                    o.status.name, o.avg_price) for o in report.orders],
        "fills": [(day.isoformat(), o.order_book_id, quantity, price)
                  for day, o, quantity, price in report.fills]}, sort_keys=True))
sys.exit(status)
"""


def child(bundle, strategy, persist, how="none", point=0, fail_on="-", resume=False):
    env = dict(os.environ, PYTHONPATH="")
    return subprocess.run(
        [sys.executable, "-P", "-c", CHILD, bundle, strategy, persist, how, str(point), fail_on,
         "1" if resume else "0"], capture_output=True, text=True, env=env, timeout=120)


def finish(bundle, strategy, persist):
    from tavril import runner

    done = child(bundle, strategy, persist, resume=runner.stored_day(persist) is not None)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_a_run_stopped_anywhere_then_resumed_ends_as_the_run_without_a_break(standard_bundle,
                                                                            tmp_path):
    from tavril import runner

    strategy = str(tmp_path / "strategy.py")
    with open(strategy, "w", encoding="utf-8") as out:
        out.write(STRATEGY)
    whole = finish(standard_bundle, strategy, str(tmp_path / "whole"))
    assert len(whole["days"]) == 22 == whole["context"]["days"] == whole["context"]["jobs"]
    assert whole["context"]["info"] == ["2018-01-02", "2018-01-31", 500000]
    assert whole["context"]["seen"] == whole["days"]
    assert whole["positions"] and whole["fills"]

    # (how, point, fail on day): each stop counts its points from the start of its own run: two
    # in init, then 19 a day (3 before trading, 3 at the bar, 2 matching, 3 after trading, then
    # storing: 12 its start, 13 to 16 the stored state and the account's part of it, 17 and 18
    # the store itself, 19 its end). Interruptions come through the command.
    stops = [("kill", 1, "-"), ("kill", 20, "-"), ("interrupt", 31, "-"), ("kill", 33, "-"),
             ("kill", 35, "-"), ("raise", 36, "-"), ("kill", 38, "-"), ("raise", 43, "-"),
             ("interrupt", 27, "-"), ("kill", 45, "-"), ("none", 0, 2), ("kill", 41, "-")]
    persist = str(tmp_path / "persist")
    stored = []
    for how, point, fail_on in stops:
        before = runner.stored_day(persist)
        if how == "none":  # the strategy fails on its second day after the one stored
            fail_on = str(whole["days"].index(before.isoformat()) + 1 + fail_on)
        stopped = child(standard_bundle, strategy, persist, how, point, fail_on,
                        resume=before is not None)
        if how == "kill":
            assert stopped.returncode == -signal.SIGKILL, (how, point, stopped.stderr[-2000:])
        elif how == "interrupt":
            assert stopped.returncode == 130, stopped.stderr[-2000:]
            assert "interrupted" in stopped.stderr and "--resume" in stopped.stderr
        else:
            assert stopped.returncode == 1, stopped.stderr[-2000:]
        after = runner.stored_day(persist)
        assert after is None or before is None or after >= before
        if how == "interrupt":  # what the message says is stored is what the folder holds
            assert "the state at the end of {} is stored".format(after) in stopped.stderr
        stored.append(after)
    assert len(set(stored)) > 5, stored  # the stops fell on many days

    resumed = finish(standard_bundle, strategy, persist)
    assert resumed["resumed_from"] == stored[-1].isoformat()
    for key in ("context", "universe", "positions", "cash", "value"):
        assert resumed[key] == whole[key], key
    later = lambda rows: [row for row in rows if row[0] > resumed["resumed_from"]]  # noqa: E731
    assert resumed["orders"] == later(whole["orders"])
    assert resumed["fills"] == later(whole["fills"])


def test_a_failure_while_the_day_is_stored_keeps_the_day_before(standard_bundle, tmp_path):
    from tavril import runner

    strategy = str(tmp_path / "strategy.py")
    with open(strategy, "w", encoding="utf-8") as out:
        out.write(STRATEGY)
    persist = str(tmp_path / "persist")
    # the third day's store, as the account's part of the stored state is asked for
    stopped = child(standard_bundle, strategy, persist, "raise", 2 + 2 * 19 + 14)
    assert stopped.returncode == 1
    message = " ".join(stopped.stderr.split())
    assert "could not be stored" in message and "RuntimeError: stopped" in message
    assert "the state at the end of 2018-01-03 is stored" in message
    assert runner.stored_day(persist).isoformat() == "2018-01-03"
    # said once, by the runner, and not first by the registry it stores through
    assert "PersistHelper.persist fail" not in stopped.stderr
    assert "Traceback" not in stopped.stderr
