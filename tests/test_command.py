"""`python -m tavril run` as a user runs it: each run is the command in a child process, over the
standard bundle (see support.bundles) unless a test writes a bundle of its own."""
import base64
import concurrent.futures
import contextlib
import io
import itertools
import json
import os
import pickle
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy
import pytest

from support.bundles import (RETYPED, retype, standard_bundle,  # noqa: F401 (a fixture)
                             standard_description)
from support.command import (SANITIZE, command, commands, default_signals, ended, folder_bytes,
                             hooked, in_turn, program, read_until, started)
from support.in_process import checked
from support.pickles import DEEP_KEY, HUGE_CLAIM, behind_a_frame, frame
from tavril import runner
from tavril.data import bundle_writer as bw
from tavril.persist_folder import FolderLock
from tavril.run_plan import SOURCE_CAP

# each day buys 100 shares of 000001.XSHE (suspended on 01-10 and 01-11, where nothing fills) and
# logs the settings of the run
BUYER = """\
def init(context):
    context.days = 0


def handle_bar(context, bar_dict):
    context.days += 1
    order("000001.XSHE", 100)
    info = context.run_info
    logger.info("day {} start {} cash {}", context.days, info.start_date, info.stock_starting_cash)
"""


@pytest.fixture(scope="module")
def other_bundle(tmp_path_factory):
    """The standard bundle but for one close of 600000.XSHG: the same ids and days, other data."""
    described = standard_description()
    close = described.bars["600000.XSHG"]["close"].copy()
    close[30] += 0.01
    bars = dict(described.bars, **{"600000.XSHG": {"close": close}})
    return bw.write_bundle(str(tmp_path_factory.mktemp("other") / "bundle"), described,
                           bars=bars)


def write_small(folder, close=10.0):
    """A bundle as the README's example writes it: no index 000001.XSHG, 2018-01-02 .. 03-30;
    000001.XSHE closes at `close` + 0.01 a day."""
    days = bw.weekdays("2018-01-02", "2018-03-30", holidays=["2018-02-15", "2018-02-16"])
    return bw.write_bundle(
        str(folder),
        instruments=[bw.stock("000001.XSHE", "平安银行", listed_date="1991-04-03"),
                     bw.index("000300.XSHG", "沪深300")],
        trading_dates=days,
        bars={"000001.XSHE": {"close": [close + 0.01 * i for i in range(len(days))]},
              "000300.XSHG": {"close": [4000.0 + i for i in range(len(days))]}})


@pytest.fixture(scope="module")
def small_bundle(tmp_path_factory):
    return write_small(tmp_path_factory.mktemp("small") / "bundle")


def last_lines(done):
    return done.stdout.strip().splitlines()[-2:]


# ---- a resume is the stored run ----------------------------------------------------------------

def test_a_resume_keeps_the_stored_run_and_refuses_what_contradicts_it(standard_bundle, strategy,
                                                                       tmp_path, other_bundle):
    path, persist = strategy(BUYER), str(tmp_path / "persist")
    line = ["-f", path, "-d", standard_bundle, "-s", "2018-01-03", "--cash", "20000", "-p",
            persist]
    first = command(*line, "-e", "2018-01-09")
    assert first.returncode == 0, first.stderr
    assert last_lines(first) == ["positions: 000001.XSHE 500", "cash 14985.00, value 20010.00"]
    stored = folder_bytes(persist)

    refusals = [
        (["-s", "2018-01-04"], "'--start': 2018-01-04 is not the first day of the run stored in "
                               "{}, 2018-01-03".format(persist)),
        (["-s", "2018-01-10"], "'--start': 2018-01-10 is not the first day"),
        (["--cash", "5"], "'--cash': 5.0 is not the starting cash of the run stored in {}, "
                          "20000.0".format(persist)),
        (["--cash", "nan"], "'--cash': the starting cash must be a positive amount, not nan"),
        (["-e", "2018-01-08"], "'--end': the last day 2018-01-08 is before 2018-01-09, the last "
                               "day stored in {}".format(persist)),
        (["-d", other_bundle], "'--bundle': {} is not the bundle of the run stored in {}".format(
            other_bundle, persist)),
        # an empty path is no stored run's file, nor the default
        (["-f", ""], "'-f' / '--strategy': an empty path names no strategy file"),
        (["-d", ""], "'-d' / '--bundle': an empty path names no bundle folder"),
    ]
    base = ["-f", path, "-d", standard_bundle, "-p", persist, "--resume"]
    for args, message in refusals:
        done = checked(*base, *args)
        assert done.returncode == 2, (args, done.text)
        assert message in done.text and done.stdout == "", (args, done.text)
        assert folder_bytes(persist) == stored, args

    # the same command line, with --resume: it goes on after the last day stored, with the
    # stored run's settings; 01-10 and 01-11 are suspended days, on which nothing fills
    resumed = command(*line, "-e", "2018-01-12", "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert "days: 3 trading days, 2018-01-10 .. 2018-01-12" in resumed.stdout
    assert "resumed after 2018-01-09" in resumed.stdout
    assert last_lines(resumed) == ["positions: 000001.XSHE 600", "cash 13977.00, value 20025.00"]
    assert "2018-01-10 INFO    day 6 start 2018-01-03 cash 20000.0" in resumed.stdout
    # without the options, the same
    again = command("-f", path, "-d", standard_bundle, "-p", persist, "--resume", "-e",
                    "2018-06-29")
    assert again.returncode == 0, again.stderr
    assert "resumed after 2018-01-12" in again.stdout
    assert "2018-06-29 INFO    day 123 start 2018-01-03 cash 20000.0" in again.stdout


def test_a_run_over_the_default_bundle_resumes_over_it(strategy, tmp_path, standard_bundle):
    path, persist = strategy(BUYER), str(tmp_path / "persist")
    first = command("-f", path, "-e", "2010-01-06", "-p", persist)
    assert first.returncode == 0, first.stderr
    # the default bundle is written to a new folder for every run
    resumed = command("-f", path, "-e", "2010-01-08", "-p", persist, "--resume")
    other = checked("-f", path, "-d", standard_bundle, "-p", persist, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert "days: 2 trading days, 2010-01-07 .. 2010-01-08" in resumed.stdout
    assert "positions: 000001.XSHE 500" in resumed.stdout
    assert other.returncode == 2
    assert "{} is not the bundle of the run stored in {}".format(standard_bundle,
                                                               persist) in other.text


# ---- a strategy that exits has failed ------------------------------------------------------------

@pytest.mark.parametrize("source, where", [
    ("""\
        def handle_bar(context, bar_dict):
            logger.info("bar {}", context.now.day)
            if context.now.day == 4:
                exit(0)
        """, "on 2018-01-04, in handle_bar"),
    ("""\
        def job(context):
            raise SystemExit

        scheduler.run_daily(job)
        """, "on 2018-01-02, in scheduled jobs"),
    ("def init(context):\n    raise SystemExit(3)\n", "in init"),
    ("quit()\n", "while loading"),
])
def test_a_strategy_that_exits_is_a_failed_run(standard_bundle, strategy, tmp_path, source, where):
    persist = str(tmp_path / "persist")
    done = command("-f", strategy(source), "-d", standard_bundle, "-p", persist)
    assert done.returncode == 1, done.text
    assert "the strategy failed {}:".format(where) in done.text
    assert "SystemExit: the strategy asked to exit" in done.text
    assert "Traceback" not in done.stderr.split("failed")[0]
    if "handle_bar" in where:
        assert done.text.index("bar 3") < done.text.index("failed")
        assert "the state at the end of 2018-01-03 is stored in {}".format(persist) in done.text
    assert "positions:" not in done.stdout


# ---- starting over loses nothing ---------------------------------------------------------------

def test_starting_over_keeps_the_stored_state_until_the_new_run_stores_a_day(standard_bundle,
                                                                            strategy, tmp_path):
    path, persist = strategy(BUYER), str(tmp_path / "persist")
    assert command("-f", path, "-d", standard_bundle, "-e", "2018-01-05", "-p",
                   persist).returncode == 0
    stored = folder_bytes(persist)
    refused = strategy("import os\n", "refused.py")
    failing = strategy("def handle_bar(context, bar_dict):\n    {}['missing_key']\n", "failing.py")
    tries = in_turn(["-f", refused, "-d", standard_bundle, "-p", persist, "--fresh"],
                   ["-f", path, "-d", standard_bundle, "-p", persist, "--fresh", "-s",
                    "2019-01-01"],
                   ["-f", failing, "-d", standard_bundle, "-p", persist, "--fresh"])
    assert [done.returncode for done in tries] == [1, 2, 1], [done.text for done in tries]
    assert folder_bytes(persist) == stored
    assert ("nothing of this run was stored: {} still holds the state of an earlier run at the "
            "end of 2018-01-05; resume that run with --persist {} --resume --end 2018-06-29, or "
            "start over with --fresh".format(persist, persist)) in tries[2].text

    # a store killed half-way leaves a file of its own, which the next store removes
    leftover = os.path.join(persist, ".persist-0123456789abcdef.tmp")
    with open(leftover, "wb") as out:
        out.write(b"half a state")
    done = command("-f", path, "-d", standard_bundle, "-p", persist, "--fresh", "-e",
                   "2018-01-03")
    assert done.returncode == 0, done.text
    assert sorted(os.listdir(persist)) == ["run"]
    assert runner.stored_day(persist).isoformat() == "2018-01-03"


def stored_state(path, bundle, persist):
    """Runs the strategy in `path` to 2018-01-04 into `persist`; the state file and its JSON."""
    done = command("-f", path, "-d", bundle, "-e", "2018-01-04", "-p", persist)
    assert done.returncode == 0, done.text
    state_file = os.path.join(persist, runner.STATE_KEY)
    with open(state_file, "rb") as state:
        return state_file, json.loads(state.read())


def test_a_damaged_state_is_started_over_only_with_fresh(standard_bundle, strategy, tmp_path):
    path, persist = strategy(BUYER), str(tmp_path / "persist")
    state_file, document = stored_state(path, standard_bundle, persist)

    # a part that does not go back, though its form reads: resuming fails, and fails again the
    # same way
    document["states"]["context"] = base64.b64encode(pickle.dumps([1])).decode("ascii")
    with open(state_file, "w") as state:
        json.dump(document, state)
    damaged = folder_bytes(persist)
    done = command("-f", path, "-d", standard_bundle, "-p", persist, "--resume", "-e", "2018-01-31")
    assert done.returncode == 1, done.text
    assert ("the state file {} is damaged: ValueError: its part 'context' cannot be put back"
            .format(state_file)) in done.text
    assert "--resume" not in done.text and "start over with --fresh" in done.text
    assert folder_bytes(persist) == damaged

    # a file that is no stored state at all
    with open(state_file, "wb") as state:
        state.write(b'{"day": "2018-01-0')
    damaged = folder_bytes(persist)
    failing = strategy("def handle_bar(context, bar_dict):\n    {}['missing_key']\n", "failing.py")
    failed = command("-f", failing, "-d", standard_bundle, "-p", persist, "--fresh")
    refusals = [checked("-f", path, "-d", standard_bundle, "-p", persist),
                checked("-f", path, "-d", standard_bundle, "-p", persist, "--resume")]
    assert failed.returncode == 1, failed.text
    assert ("nothing of this run was stored, and the state file {} is damaged".format(state_file)
            in failed.text)
    assert folder_bytes(persist) == damaged
    for done, option in zip(refusals, ("--persist", "--resume")):
        assert done.returncode == 2, done.text
        assert done.text.count("is damaged") == 1
        assert "Invalid value for '{}': the state file {} is damaged".format(
            option, state_file) in done.text
        assert "start over with --fresh" in done.text
    done = command("-f", path, "-d", standard_bundle, "-p", persist, "--fresh", "-e",
                   "2018-01-03")
    assert done.returncode == 0, done.text
    assert runner.stored_day(persist).isoformat() == "2018-01-03"


def _part(name, change):
    """An edit of the state's part `name`, a JSON document, by `change`."""
    def edit(document):
        states = document["states"]
        states[name] = base64.b64encode(json.dumps(change(json.loads(
            base64.b64decode(states[name])))).encode()).decode("ascii")
    return edit


def _position(**fields):
    return _part("account", lambda account: dict(account, positions={
        key: dict(position, **fields) for key, position in account["positions"].items()}))


def _run(**fields):
    """An edit of the state's record of the run: `fields` in place of its own."""
    return lambda document: document["run"].update(fields)


def _rewritten(old, new, part=None):
    """An edit of the text of the state, or of its part `part`, as json.dumps writes it: `old`
    replaced by `new`, for what no dict holds (a key twice in one object). The edit of the
    state's own text gives the bytes of the file."""
    def edit(document):
        if part is None:
            return json.dumps(document, sort_keys=True).replace(old, new, 1).encode()
        states = document["states"]
        text = json.dumps(json.loads(base64.b64decode(states[part]))).replace(old, new, 1)
        states[part] = base64.b64encode(text.encode()).decode("ascii")
    return edit


# edits of a state stored from 2018-01-02 to 2018-01-04, each one that no run stores, and what it
# is refused as
NOT_WHOLE = [
    (lambda document: document.pop("run"), "it holds no record of the run"),
    (lambda document: document.update(run=None), "its record of the run is null, not an object"),
    (lambda document: document["run"].pop("strategy"), 'its record of the run holds no "strategy"'),
    (_run(unsafe="yes"), 'its record of the run holds "unsafe": "yes"'),
    (_run(cash=0), 'its record of the run holds "cash": 0'),
    (_run(cash=-20000), 'its record of the run holds "cash": -20000'),
    (_run(id=""), 'its record of the run holds "id": ""'),
    (lambda document: document.update(day="2017-12-29"),
     "its day 2017-12-29 is not one of the run's days, 2018-01-02 to 2018-01-04"),
    (lambda document: document.update(day="2018-01-05"),
     "its day 2018-01-05 is not one of the run's days, 2018-01-02 to 2018-01-04"),
    # a day inside the run's range, but no trading day of it: a Saturday before its Monday (its
    # scheduler's last day too, so that only the calendar tells)
    (lambda document: (document.update(day="2018-01-06"),
                       _run(end="2018-01-09", last_trading_day="2018-01-09")(document),
                       _part("core", lambda core: {"scheduler": {"last_run_day": "2018-01-06"}})(
                           document)),
     "its day 2018-01-06 is not one of the run's days: the run's bundle has no trading on it"),
    # a last trading day that is not the one of the run's days: past its last day, and before it
    # by the calendar, where the last day stored would read as the run's end
    (_run(last_trading_day="2018-01-05"), 'its record of the run holds "last_trading_day": '
     '"2018-01-05", which is not one of the run\'s days, 2018-01-02 to 2018-01-04'),
    (_run(end="2018-01-09"), 'its record of the run holds "last_trading_day": "2018-01-04", where '
     "the run's days, 2018-01-02 to 2018-01-09, end on 2018-01-09"),
    # a day other than the one its parts were stored on: back, which would run that day's bar
    # again, and forward, which would skip one
    (lambda document: document.update(day="2018-01-03"), "its day 2018-01-03 is not the day of "
     "its parts: its part 'core' holds the scheduler's last day 2018-01-04"),
    (lambda document: (document.update(day="2018-01-05"),
                       _run(end="2018-01-09", last_trading_day="2018-01-09")(document)),
     "its day 2018-01-05 is not the day of its parts: its part 'core' holds the scheduler's last "
     "day 2018-01-04"),
    # a key twice in one object, of the file or of a part, which a reader would take either way
    (_rewritten('"day": "2018-01-04"', '"day": "2018-01-04", "day": "2018-01-03"'),
     'it holds the key "day" twice in one object'),
    (_rewritten('"total_cash": ', '"total_cash": 1e9, "total_cash": ', "account"),
     "its part 'account' cannot be put back: it holds the key \"total_cash\" twice in one object"),
    (_part("universe", lambda universe: [1]),
     "its part 'universe' cannot be put back: it is [1], not a list of order book ids"),
    (_position(quantity="300"), "its part 'account' cannot be put back: its position in "
                                '000001.XSHE has the quantity "300"'),
    (_position(quantity=True), "its part 'account' cannot be put back: its position in "
                               "000001.XSHE has the quantity true"),
    (_position(quantity=0), "its part 'account' cannot be put back: its position in 000001.XSHE "
                            "has the quantity 0, and a flat position is no entry of the account"),
    (_position(avg_price="10.0"), "its part 'account' cannot be put back: its position in "
                                  '000001.XSHE has the average price "10.0"'),
    (_part("account", lambda account: dict(account, total_cash="999")),
     "its part 'account' cannot be put back: its total cash is \"999\""),
    (_part("account", lambda account: dict(account, positions={
        "600999.XSHG": {"quantity": 100, "avg_price": 10.0}})),
     "its part 'account' cannot be put back: it holds a position in 600999.XSHG, which is no "
     "instrument of the run's bundle"),
    # every part a run stores: a strategy with nothing on its context stores it too
    (lambda document: document["states"].pop("account"), "it holds no state of its part 'account'"),
    (lambda document: document["states"].pop("context"), "it holds no state of its part 'context'"),
    (lambda document: document["states"].update(context="ew=="),
     "its part 'context' cannot be put back: it is no pickle stream"),
    # what is wrong, in the state file's own terms
    (lambda document: document.update(day=20180104),
     'it holds "day": 20180104, not a day such as 2018-01-02'),
    (lambda document: document.pop("states"), 'it holds no "states", the states of its parts'),
    (lambda document: document.update(states=["account"]),
     'it holds "states": ["account"], not an object of its parts\' states'),
    (lambda document: document["states"].update(core="e30"),
     "its part 'core' holds \"e30\", not base 64 text"),
]


def test_a_state_is_put_back_only_whole(standard_bundle, strategy, tmp_path):
    stored = tmp_path / "stored"
    stored_state(strategy(BUYER), standard_bundle, stored)

    def edited(name, edit):
        folder = tmp_path / name
        shutil.copytree(stored, folder)
        document = json.loads((folder / "run").read_bytes())
        written = edit(document)
        (folder / "run").write_bytes(written if isinstance(written, bytes)
                                     else json.dumps(document, sort_keys=True).encode())
        return folder

    # the short resume, and a new run, which is told to start over, never to resume
    modes = [("--resume", ["--resume", "-e", "2018-01-09"]),
             ("--persist", ["-d", standard_bundle])]
    saturday = None
    for n, (edit, message) in enumerate(NOT_WHOLE):
        folder = edited(str(n), edit)
        before = folder_bytes(folder)
        for option, args in modes:
            done = checked("-p", folder, *args)
            assert done.returncode == 2 and done.stdout == "", done.text
            assert ("Invalid value for '{}': the state file {} is damaged: {}".format(
                option, folder / "run", message)) in done.text
            assert done.text.endswith("; it cannot be resumed: " + runner.START_OVER)
        assert folder_bytes(folder) == before
        saturday = folder if "2018-01-06" in message else saturday
    # the road: the command says the same word for word
    for (_, args), child in zip(modes, in_turn(*[["-p", saturday, *args] for _, args in modes])):
        assert (child.returncode, child.text) == (2, checked("-p", saturday, *args).text)

    # a state of the build before, which recorded neither its last trading day nor "unsafe",
    # goes on as it is
    before = edited("before", lambda document: [document["run"].pop(key) for key in (
        "last_trading_day", "unsafe")])
    resumed, new = checked("-p", before, *modes[0][1]), checked("-p", before, *modes[1][1])
    assert resumed.returncode is None, resumed.text
    assert [day.isoformat() for day in resumed.planned.days] == [
        "2018-01-05", "2018-01-08", "2018-01-09"]
    assert new.returncode == 2 and ("the persist folder {} holds the state of a run stored after "
                                    "2018-01-04, its last day: go on past it".format(before)
                                    in new.text), new.text


# ---- errors a user can act on, without the engine's traceback ---------------------------------

@pytest.mark.parametrize("args, message", [
    (["-s", "2019-01-01"], "'--start': the bundle has no trading day from 2019-01-01 to "
                           "2018-03-30: its days run from 2018-01-02 to 2018-03-30"),
    (["--cash", "nan"], "'--cash': the starting cash must be a positive amount, not nan"),
    (["--cash", "inf"], "not inf"),
    (["--cash", "-5"], "not -5.0"),
    (["--cash", "0"], "not 0.0"),
    (["--fresh"], "--fresh needs --persist"),
    (["-p", "/dev/null"], "'--persist': the persist folder /dev/null is no folder: it is a "
                          "character device"),
    (["-p", "{tmp}/file"], "'--persist': the persist folder {tmp}/file is no folder: it is a "
                           "plain file"),
    (["-p", "{tmp}/dangling", "--fresh"], "'--persist': the persist folder {tmp}/dangling is no "
                                          "folder: it is a symbolic link to nothing"),
    (["-p", "{tmp}/loop", "--resume"], "'--persist': the persist folder {tmp}/loop is no folder: "
                                       "it is a symbolic link in a loop"),
    (["-p", "{tmp}/missing", "--resume"], "'--resume': there is no persist folder {tmp}/missing: "
                                          "no stored state to resume from"),
    # an empty path (an unset shell variable) names nothing: not the default, nor the folder the
    # command runs in (these come after the options' own paths, and override them)
    (["-f", ""], "'-f' / '--strategy': an empty path names no strategy file"),
    (["-d", ""], "'-d' / '--bundle': an empty path names no bundle folder"),
    (["-p", ""], "'-p' / '--persist': an empty path names no persist folder"),
    (["--persist=", "--resume"], "'-p' / '--persist': an empty path names no persist folder"),
    # what is at a path that is no folder is said as for the persist folder
    (["-d", "/dev/null"], "'--bundle': the bundle folder /dev/null is no folder: it is a "
                          "character device"),
    (["-d", "{tmp}/file"], "'--bundle': the bundle folder {tmp}/file is no folder: it is a plain "
                           "file"),
    (["-d", "{tmp}/dangling"], "'--bundle': the bundle folder {tmp}/dangling is no folder: it is "
                               "a symbolic link to nothing"),
])
def test_bad_options_are_usage_errors(small_bundle, strategy, tmp_path, args, message):
    (tmp_path / "file").write_bytes(b"")
    (tmp_path / "dangling").symlink_to(tmp_path / "nothing")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    path = strategy(BUYER)
    before = folder_bytes(tmp_path)
    done = checked("-f", path, "-d", small_bundle, *[arg.format(tmp=tmp_path) for arg in args])
    assert done.returncode == 2, done.text
    assert message.format(tmp=tmp_path) in done.text
    assert done.stdout == "" and "warning" not in done.text  # a usage error is all it says
    assert sorted(os.listdir(tmp_path)) == ["dangling", "file", "loop", "strategy.py"]
    assert folder_bytes(tmp_path) == before


def test_a_usage_error_checked_in_process_is_what_the_command_says(small_bundle, strategy,
                                                                    tmp_path):
    # one of each kind: an option the command lacks, a value its day type refuses, one the plan
    # refuses, a persist folder, a strategy file
    (tmp_path / "file").write_bytes(b"")
    (tmp_path / "nul.py").write_bytes(b"x = 1\n\0\n")
    buyer = strategy(BUYER)
    lines = [["-f", buyer, "-d", small_bundle, *args] for args in (
        ["--bogus"], ["-s", "2018-02-30"], ["--cash", "nan"], ["-p", tmp_path / "file"],
        ["-f", tmp_path / "nul.py", "-p", tmp_path / "new"])]
    before = folder_bytes(tmp_path)
    for args, child in zip(lines, commands(*lines)):
        done = checked(*args)
        assert child.returncode == done.returncode == 2, child.text
        assert (done.stdout, done.stderr) == (child.stdout, child.stderr)
        assert child.stderr.startswith("Usage: python -m tavril run [OPTIONS]\n"), child.text
    assert folder_bytes(tmp_path) == before


def test_a_usage_error_over_the_default_bundle_says_only_that(strategy):
    done = command("-f", strategy(BUYER), "-s", "2030-01-01")
    assert done.returncode == 2, done.text
    assert "'--start': the bundle has no trading day from 2030-01-01" in done.text
    assert "(the default bundle, written for this run)" not in done.text
    assert done.stdout == "" and "Traceback" not in done.text


@pytest.mark.parametrize("damage, entry", [
    (lambda folder: (folder / "instruments.pk").write_bytes(b"not a pickle"), "instruments.pk"),
    (lambda folder: (folder / "stocks.bcolz" / "close" / "meta" / "sizes").write_text("{"),
     "stocks.bcolz/close/meta/sizes"),
    (lambda folder: (folder / "trading_dates.bcolz" / "meta" / "storage").write_text(
        '{"dtype": "<U8", "cparams": {"clevel": 5, "shuffle": 1, "cname": "lz4"}, '
        '"chunklen": 1024, "expectedlen": 100, "dflt": "", "rootdir": null}'),
     "trading_dates.bcolz/meta/storage"),
])
def test_a_damaged_bundle_is_named_with_its_file(small_bundle, strategy, tmp_path, damage, entry):
    import shutil

    folder = tmp_path / "bundle"
    shutil.copytree(small_bundle, folder)
    damage(folder)
    done = command("-f", strategy(BUYER), "-d", folder)
    assert done.returncode == 2, done.text
    assert "'--bundle': the bundle file {} cannot be read: ".format(folder / entry) in done.text
    assert "Traceback" not in done.text


def _pipe(path):
    path.unlink()
    os.mkfifo(path)


def _to_zero(path):
    path.unlink()
    path.symlink_to("/dev/zero")


def _records(change):
    """The damage that stores the instrument list as `change` makes it from the written one."""
    def damage(folder):
        path = folder / "instruments.pk"
        path.write_bytes(pickle.dumps(change(pickle.loads(path.read_bytes()))))
    return damage


def _first_record(**fields):
    """The damage that gives the first record of the instrument list `fields`; None drops one."""
    def change(records):
        for field, value in fields.items():
            if value is None:
                del records[0][field]
            else:
                records[0][field] = value
        return records
    return _records(change)


def _line_map(rows, order_book_id="000001.XSHE"):
    """The damage that gives `order_book_id` the `rows` in the stock table's line map."""
    def damage(folder):
        path = folder / "stocks.bcolz" / "__attrs__"
        attrs = json.loads(path.read_text())
        attrs["line_map"][order_book_id] = rows
        path.write_text(json.dumps(attrs))
    return damage


def _instrument_bytes(data):
    """The damage that stores `data` as the instrument list."""
    def damage(folder):
        (folder / "instruments.pk").write_bytes(data)
    return damage


def _rewrite_column(column, change):
    """Stores the column (or array) `column` as `change` makes it from its values, in chunks of 16
    rows (the small bundle's 62 rows then take three full chunks and a last one)."""
    import bcolz

    path = str(column)
    values = bcolz.open(path, mode="r")[:]
    bcolz.carray(change(values), chunklen=16, rootdir=path, mode="w").flush()


def _text(path, change):
    """The damage that stores the text of the file `path` (relative to the bundle folder) as
    `change` makes it from what it holds."""
    def damage(folder):
        file = folder / path
        file.write_text(change(file.read_text()))
    return damage


def _json(path, change):
    """The damage that stores the JSON of the file `path` as `change` makes it from what it
    holds."""
    return _text(path, lambda text: json.dumps(change(json.loads(text))))


def _swap(first, second):
    """The damage that swaps two entries of the bundle."""
    def damage(folder):
        (folder / first).rename(folder / "swapped")
        (folder / second).rename(folder / first)
        (folder / "swapped").rename(folder / second)
    return damage


def _listed(change):
    """The damage that lists the stock table's columns as `change` makes them."""
    return _json("stocks.bcolz/__rootdirs__", lambda meta: dict(meta, names=change(meta["names"])))


def _stored_type(dtype):
    return _json("stocks.bcolz/close/meta/storage", lambda meta: dict(meta, dtype=dtype))


def _chunk_gone(folder):
    """The close column in chunks of 16 rows, its second one gone."""
    _rewrite_column(folder / "stocks.bcolz" / "close", lambda values: values)
    (folder / "stocks.bcolz" / "close" / "data" / "__1.blp").unlink()


def _chunk_header(chunk, offset, value):
    """Changes one byte of a chunk file's block header: its version, block size or sizes."""
    data = bytearray(chunk.read_bytes())
    data[16 + offset] = value
    chunk.write_bytes(bytes(data))


# Each damage of one file of the small bundle, and what the usage error says ({} is the folder):
# nothing hangs, nothing reads without end, nothing ends in a traceback.
STOCKS = "the bundle file {}/stocks.bcolz/"
LIST = "the bundle file {}/instruments.pk cannot be used: "
BARS = "date, open, close, high, low, volume, total_turnover"
DAMAGES = [
    (lambda folder: _pipe(folder / "instruments.pk"),
     "the bundle file {}/instruments.pk cannot be read: it is not a plain file"),
    (lambda folder: _pipe(folder / "stocks.bcolz" / "__attrs__"),
     STOCKS + "__attrs__ cannot be read: it is not a plain file"),
    (lambda folder: _pipe(folder / "stocks.bcolz" / "close" / "meta" / "sizes"),
     STOCKS + "close/meta/sizes cannot be read: it is not a plain file"),
    (lambda folder: _to_zero(folder / "stocks.bcolz" / "close" / "meta" / "storage"),
     STOCKS + "close/meta/storage cannot be read: it is not a plain file"),
    (lambda folder: _to_zero(folder / "stocks.bcolz" / "__rootdirs__"),
     STOCKS + "__rootdirs__ cannot be read: it is not a plain file"),
    (lambda folder: _chunk_header(folder / "stocks.bcolz" / "close" / "data" / "__0.blp", 0, 9),
     STOCKS + "close/data/__0.blp cannot be read: RuntimeError: "),
    (lambda folder: _rewrite_column(folder / "stocks.bcolz" / "close", lambda values: values[:31]),
     STOCKS + "close/meta/sizes cannot be used: column 'close' holds 31 rows; column 'date' holds 62"),
    (_chunk_gone, STOCKS + "close/data/__1.blp cannot be read: it is not there"),
    (lambda folder: (folder / "trading_dates.bcolz" / "data" / "__0.blp").unlink(),
     "the bundle file {}/trading_dates.bcolz/data/__0.blp cannot be read: it is not there"),
    (_json("trading_dates.bcolz/meta/storage", lambda meta: dict(meta, chunklen=2 ** 29 - 1)),
     "the bundle file {}/trading_dates.bcolz/meta/storage cannot be used: it gives a chunk length of "
     "536870911 rows of 4 bytes, a chunk of 2147483644 bytes for the column's 62 rows"),
    # the calendar's 62 days in chunks of 16, its count cut to the 32 days of two chunks
    (lambda folder: _rewrite_column(folder / "trading_dates.bcolz", lambda days: days) or
     _json("trading_dates.bcolz/meta/sizes", lambda meta: dict(meta, shape=[32]))(folder),
     "the bundle file {}/trading_dates.bcolz/data/__2.blp cannot be used: it lies past the column's 32 "
     "rows, which take 2 chunk files of 16 rows"),
    # each column by name and type, and each entry a table or an array as its store reads it
    (_stored_type("bool"), STOCKS + "close/meta/storage cannot be used: column 'close' stores bool; "
                           "its reader reads a price of an integer type (fixed point) or a float type"),
    (_json("trading_dates.bcolz/meta/storage", lambda meta: dict(meta, dtype="<f4")),
     "the bundle file {}/trading_dates.bcolz/meta/storage cannot be used: the array stores float32; "
     "its reader reads an array, each value a day (YYYYMMDD) of an integer type"),
    (_stored_type("<M8[D]"), STOCKS + "close/meta/storage cannot be read: it stores values of type "
                             "datetime64[D]; a bundle table holds numbers only"),
    (_stored_type("<u8"), STOCKS + "close/meta/storage cannot be used: its dtype uint64 has values of 8 "
                          "bytes; its chunk files hold values of 4 bytes"),
    (_listed(lambda names: [name for name in names if name != "close"]),
     STOCKS + "__rootdirs__ cannot be used: it lists the columns ['date', 'open', 'high', 'low', "
              "'limit_up', 'limit_down', 'volume', 'total_turnover']; the table has no column "
              "'close'"),
    (_listed(lambda names: names + ["close"]),
     STOCKS + "__rootdirs__ cannot be read: it lists the column 'close' more than once"),
    (_listed(lambda names: []), STOCKS + "__rootdirs__ cannot be read: it lists no column"),
    (_listed(lambda names: names + ["../indexes.bcolz/close"]),
     STOCKS + "__rootdirs__ cannot be read: it lists the column '../indexes.bcolz/close', which is "
              "no name of a column folder"),
    (_listed(lambda names: names + ["\udcff"]),
     STOCKS + "__rootdirs__ cannot be read: it lists the column '\\udcff', which is no name of a "
              "column folder"),
    (_swap("indexes.bcolz", "suspended_days.bcolz"),
     "the bundle file {}/indexes.bcolz cannot be used: it is an array; its reader reads a table of "
     "the columns " + BARS),
    (_swap("yield_curve.bcolz", "st_stock_days.bcolz"),
     "the bundle file {}/yield_curve.bcolz cannot be used: it is an array; its reader reads a table "
     "of the columns date, S0, M1, M2"),
    (_json("stocks.bcolz/__attrs__", lambda attrs: {}),
     STOCKS + "__attrs__ cannot be used: it holds no line_map, the map of ids to rows its reader "
              "reads"),
    # whatever bcolz would raise, or trust, as a table opens
    (lambda folder: (folder / "stocks.bcolz" / "close" / "__attrs__").write_text("{"),
     STOCKS + "close/__attrs__ cannot be read: it does not hold ASCII JSON: JSONDecodeError"),
    (_json("stocks.bcolz/close/meta/storage", lambda meta: None),
     STOCKS + "close/meta/storage cannot be read: it holds NoneType, not a JSON object"),
    (_json("stocks.bcolz/close/meta/sizes", lambda meta: dict(meta, cbytes=[])),
     STOCKS + "close/meta/sizes cannot be read: its cbytes is [], not a whole number"),
    (_json("stocks.bcolz/close/meta/storage", lambda meta: dict(meta, expectedlen=2 ** 63)),
     STOCKS + "close/meta/storage cannot be read: its expectedlen is 9223372036854775808, not a "
              "whole number"),
    (_json("trading_dates.bcolz/meta/sizes", lambda meta: dict(meta, shape=[10 ** 18])),
     "the bundle file {}/trading_dates.bcolz/meta/sizes cannot be used: it says the column holds "
     "1000000000000000000 rows"),
    (_records(lambda records: {r["order_book_id"]: r for r in records}),
     "the bundle file {}/instruments.pk cannot be used: it holds dict, not a list of instrument "
     "records"),
    (_records(lambda records: [1, 2]), LIST + "record 0 is int, not a dict"),
    (_records(lambda records: None), LIST + "it holds NoneType, not a list of instrument records"),
    (_first_record(order_book_id=None), LIST + "record 0 has no order_book_id"),
    (_first_record(type=None), LIST + "record 0 (000001.XSHE) has no type"),
    (_first_record(type="Bond"), LIST + "record 0 (000001.XSHE) has the type 'Bond', which is no "
                                        "kind of instrument the engine knows"),
    (_first_record(listed_date="2018-13-01"), LIST + "record 0 (000001.XSHE) has the listed_date "
                                                     "'2018-13-01', which is not a date"),
    (_line_map(["0", "62"]), "the bundle file {}/stocks.bcolz/__attrs__ cannot be used: its "
                             "line_map gives 000001.XSHE the rows ['0', '62'], not two whole "
                             "numbers"),
    (_line_map([0, 99]), "the bundle file {}/stocks.bcolz/__attrs__ cannot be used: its line_map "
                         "gives 000001.XSHE the rows 0 to 99, outside the table's 62 rows"),
    # 20 bytes whose count claims a terabyte, then more than the address space: nothing is made
    # of that size
    (_instrument_bytes(b"\x80\x05\x8e" + (1 << 40).to_bytes(8, "little") + b"\x95" * 9),
     "the bundle file {}/instruments.pk cannot be read: UnpicklingError: pickle data was "
     "truncated: the opcode at byte 2 claims 1099511627776 bytes where 9 are left"),
    (_instrument_bytes(b"\x80\x05\x96" + (1 << 62).to_bytes(8, "little") + b"\x95" * 9),
     "the bundle file {}/instruments.pk cannot be read: UnpicklingError: pickle data was "
     "truncated: the opcode at byte 2 claims 4611686018427387904 bytes where 9 are left"),
    # a frame that ends inside an argument, which the unpickler would read from the bytes after
    # the frame: a claim of 2**60 bytes, a key a million tuples deep; a frame inside another; a key
    # that is no text
    (_instrument_bytes(HUGE_CLAIM),
     "the bundle file {}/instruments.pk cannot be read: UnpicklingError: pickle data is damaged: "
     "the opcode at byte 11 reads past the end of its frame at byte 16"),
    (_instrument_bytes(behind_a_frame(DEEP_KEY)),
     "the bundle file {}/instruments.pk cannot be read: UnpicklingError: pickle data is damaged: "
     "the opcode at byte 11 reads past the end of its frame at byte 15"),
    (_instrument_bytes(b"\x80\x05" + frame(frame(b"]") + b"N0.")),
     "the bundle file {}/instruments.pk cannot be read: UnpicklingError: pickle data is damaged: "
     "the opcode at byte 11 starts a frame before the frame that ends at byte 24 is used up"),
    (_records(lambda records: [{2 ** 61 - 1: 0, 2 * (2 ** 61 - 1): 0}] + records),
     "the bundle file {}/instruments.pk cannot be read: UnpicklingError: the instrument file keys "
     "its dicts and sets by text only; the opcode at byte 41 gives a key of type int"),
    (_first_record(days_from_listed=1), LIST + "record 0 (000001.XSHE) has the field "
                                               "days_from_listed, which names a method of the "
                                               "instrument record"),
    (_first_record(symbol=["平安银行"]),
     LIST + "record 0 (000001.XSHE) has the symbol ['平安银行'] (list), which is no text"),
    (_records(lambda records: records[:1] + [dict(records[0])] + records[1:]),
     LIST + "records 0 and 1 both have the order_book_id 000001.XSHE"),
    # the other copy an index: the stock would be matched as one
    (_records(lambda records: records + [dict(records[0], type="INDX")]),
     LIST + "records 0 and 2 both have the order_book_id 000001.XSHE"),
    (_line_map([30, 40], "600000.XSHG"), "the bundle file {}/stocks.bcolz/__attrs__ cannot be "
                                         "used: its line_map gives 000001.XSHE the rows 0 to 62 "
                                         "and 600000.XSHG the rows 30 to 40, which overlap"),
    # attributes, line maps and curve days that a run would misread, or fail on as the
    # strategy's fault
    (_json("stocks.bcolz/__attrs__", lambda attrs: {"line_map": None}),
     STOCKS + "__attrs__ cannot be used: its line_map is None, not a map of ids to rows"),
    (_json("stocks.bcolz/__attrs__", lambda attrs: []),
     STOCKS + "__attrs__ cannot be used: it holds list, not a JSON object of attributes"),
    (_text("stocks.bcolz/__attrs__", lambda text: text.replace(
        '{"line_map": {', '{"line_map": {"000001.XSHE": [0, 0], ', 1)),
     STOCKS + "__attrs__ cannot be used: its line_map names 000001.XSHE more than once"),
    (lambda folder: _rewrite_column(folder / "yield_curve.bcolz" / "date",
                                    lambda days: days[[1, 0] + list(range(2, len(days)))]),
     "the bundle table {}/yield_curve.bcolz cannot be used: its curve days run backwards from "
     "20180103 to 20180102"),
]


def test_a_bundle_damaged_anywhere_is_a_usage_error_naming_the_file(small_bundle, strategy,
                                                                    tmp_path):
    path, lines = strategy(BUYER), []
    for n, (damage, _) in enumerate(DAMAGES):
        folder = tmp_path / "bundle{}".format(n)
        shutil.copytree(small_bundle, folder)
        damage(folder)
        lines.append(["-f", path, "-d", folder])
    done = commands(*lines, timeout=60, address_space=4 << 30)
    for (_, message), line, child in zip(DAMAGES, lines, done):
        assert child.returncode == 2, child.text
        assert "Invalid value for '--bundle': " + message.format(line[-1]) in child.text
        assert "Traceback" not in child.text


# reads every table of the standard bundle as a run does and as a strategy sees it: the day sets
# and the calendar, then every 20 days bars and adjusted windows of each kind, a settlement, the
# dividends and the curves; buys 100 shares a day, so that the dividends are paid
READER = """\
from tavril.environment import Environment

FIELDS = {"000001.XSHE": "volume", "600000.XSHG": "volume", "000300.XSHG": "volume",
          "IF1806": "volume", "510050.XSHG": "volume", "110022.OF": "unit_net_value"}


def init(context):
    context.days = 0
    proxy = Environment.get_instance().data_proxy
    days = [int(d.strftime("%Y%m%d")) for d in get_trading_dates("2018-01-01", "2018-07-01")]
    logger.info("calendar {}", days)
    logger.info("special treatment {}", proxy.is_st_stock("600000.XSHG", days))
    logger.info("suspended {}", [d for d in days if proxy.is_suspended("000001.XSHE", d)])
    logger.info("funds {} {}", proxy.non_subscribable("110022.OF", days),
                proxy.non_redeemable("000198.OF", days))


def handle_bar(context, bar_dict):
    context.days += 1
    order("000001.XSHE", 100)
    if context.days % 20 != 1:
        return
    for i, field in FIELDS.items():
        logger.info("{} {}", i, history_bars(i, 3, "1d", ["close", field]).tolist())
    logger.info("settlement {}", Environment.get_instance().data_proxy.get_settle_price(
        "IF1806", context.now))
    logger.info("dividends {}", get_dividend("000001.XSHE", "2018-01-01").tolist())
    logger.info("curve {}", get_yield_curve().to_dict("records"))
"""


def _report(child):
    """The child's report but for its bundle line, which names the folder it was given."""
    return [line for line in child.stdout.splitlines() if not line.startswith("bundle: ")]


def test_a_bundle_stored_in_other_types_that_hold_its_values_runs_as_the_writers(
        standard_bundle, strategy, tmp_path):
    path = strategy(READER)
    lines = [["--unsafe", "-f", path, "-s", "2018-01-03", "-d", standard_bundle]]
    for n, changes in enumerate(RETYPED.values()):
        folder = tmp_path / "bundle{}".format(n)
        shutil.copytree(standard_bundle, folder)
        retype(folder, changes)
        lines.append(lines[0][:-1] + [folder])
    written, *retyped = commands(*lines)
    assert written.returncode == 0 and "Traceback" not in written.text, written.text
    assert "special treatment" in written.stdout and "dividends [(" in written.stdout
    for name, child in zip(RETYPED, retyped):
        assert _report(child) == _report(written), (name, child.text)


def test_a_curve_that_stores_its_tenors_in_another_order_shows_them_so_and_reads_them_by_name(
        small_bundle, strategy, tmp_path):
    import bcolz

    folder = tmp_path / "bundle"
    shutil.copytree(small_bundle, folder)
    path = str(folder / "yield_curve.bcolz")
    curve = bcolz.open(path, mode="r")
    columns = {"source": 7.0 + numpy.arange(len(curve))}  # a column of no tenor, first
    columns.update((name, curve.cols[name][:]) for name in reversed(curve.names))
    shutil.rmtree(path)
    bw.write_table(path, columns)
    reader = strategy("""\
LABELS = ['0S', '1M', '2M', '3M', '6M', '9M', '1Y', '2Y', '3Y', '4Y', '5Y', '6Y', '7Y', '8Y', '9Y',
          '10Y', '15Y', '20Y', '30Y', '40Y', '50Y']


def init(context):
    context.days = 0


def handle_bar(context, bar_dict):
    context.days += 1
    if context.days > 1:
        curve = get_yield_curve()
        logger.info("columns {}", list(curve.columns))
        logger.info("{} {}", curve.index[0], curve[LABELS].iloc[0].tolist())
        logger.info("10Y {}", get_yield_curve(tenor="10Y").tolist())
""")
    written, reordered = commands(["-f", reader, "-d", small_bundle], ["-f", reader, "-d", folder])
    labels = ['0S', '1M', '2M', '3M', '6M', '9M', '1Y', '2Y', '3Y', '4Y', '5Y', '6Y', '7Y', '8Y',
              '9Y', '10Y', '15Y', '20Y', '30Y', '40Y', '50Y']
    assert written.returncode == reordered.returncode == 0, (written.text, reordered.text)
    assert "2018-01-03 INFO    columns {}".format(labels) in written.stdout
    assert "2018-01-02 00:00:00 [0.015, " in written.stdout
    # the frame: one column per stored column but the date, in stored order, each named by moving
    # its first character to the end; the tenors read by name give the same yields
    assert "2018-01-03 INFO    columns {}".format(["ources"] + labels[::-1]) in reordered.stdout
    assert [line for line in _report(reordered) if " columns " not in line] == \
        [line for line in _report(written) if " columns " not in line]


# reads the bars of 000001.XSHE from the third day on, in five ways: itself, catching the error
# and raising one of its own, through the orders the runner matches at the day's close, or
# catching the error and going on (silently, or through the bar map, then failing otherwise)
LATE_READERS = ["""\
def init(context):
    context.days = 0


def handle_bar(context, bar_dict):
    context.days += 1
    if context.days >= 3:
        {}
""".format(line) for line in (
    'logger.info("close {}", history_bars("000001.XSHE", 3, "1d", "close")[-1])',
    'try:\n            history_bars("000001.XSHE", 3, "1d", "close")\n'
    '        except Exception:\n            raise KeyError("no bars")',
    'order("000001.XSHE", 100)',
    'try:\n            history_bars("000001.XSHE", 3, "1d", "close")\n'
    '        except Exception:\n            pass',
    'try:\n            bar_dict["000001.XSHE"].close\n'
    '        except Exception:\n            logger.info("no bar")\n'
    '        raise ValueError("the strategy\'s own")')]

# catches, every day, each error that answers a query, which is the strategy's to catch and go on
# from: a frequency the bundle does not hold, an unknown tenor, a bundle without public-fund data
QUERY_ERRORS = """\
from tavril.environment import Environment


def handle_bar(context, bar_dict):
    proxy, now = Environment.get_instance().data_proxy, context.now
    for query in (lambda: proxy.history_bars("000001.XSHE", 3, "1m", "close", now),
                  lambda: proxy.get_yield_curve(now, now, "11Y"),
                  lambda: proxy.non_redeemable("000001.XSHE", [now])):
        try:
            query()
        except Exception as exc:
            logger.info("{}", type(exc).__name__)
"""


def test_a_bundle_file_met_during_the_run_is_the_bundles_failure(small_bundle, strategy,
                                                                 tmp_path):
    # a chunk that is not its column's last: bcolz reads it only with the bars, on the third day
    damaged = tmp_path / "damaged"
    shutil.copytree(small_bundle, damaged)
    close = damaged / "stocks.bcolz" / "close"
    _rewrite_column(close, lambda values: values)
    _chunk_header(close / "data" / "__1.blp", 0, 9)
    # the stock's third and fourth bar on one day
    repeated = tmp_path / "repeated"
    shutil.copytree(small_bundle, repeated)
    _rewrite_column(repeated / "stocks.bcolz" / "date",
                    lambda days: numpy.concatenate([days[:3], days[2:3], days[4:]]))
    # the stock's third and fourth bar the other way round
    backwards = tmp_path / "backwards"
    shutil.copytree(small_bundle, backwards)
    _rewrite_column(backwards / "stocks.bcolz" / "date",
                    lambda days: numpy.concatenate([days[:2], days[3:4], days[2:3], days[4:]]))
    unreadable = "the bundle file {}/data/__1.blp cannot be read: RuntimeError: ".format(close)
    cases = [(damaged, LATE_READERS[0], "in handle_bar: " + unreadable),
             (damaged, LATE_READERS[1], "in handle_bar: " + unreadable),
             (damaged, LATE_READERS[2], "in matching orders: " + unreadable),
             (damaged, LATE_READERS[3], "in handle_bar: " + unreadable),
             (damaged, LATE_READERS[4], "in handle_bar: " + unreadable),
             (repeated, LATE_READERS[0], "in handle_bar: the bundle table {}/stocks.bcolz cannot be "
              "used: the bars of 000001.XSHE repeat the day 20180104".format(repeated)),
             (backwards, LATE_READERS[3], "in handle_bar: the bundle table {}/stocks.bcolz cannot be "
              "used: the bars of 000001.XSHE run backwards from 20180105 to 20180104".format(
                  backwards)),
             (small_bundle, QUERY_ERRORS, None)]
    lines = [["--unsafe", "-f", strategy(source, "s{}.py".format(n)), "-d", bundle, "-p",
              tmp_path / "persist{}".format(n)] for n, (bundle, source, _) in enumerate(cases)]
    *stopped, (_, _, done) = zip(cases, lines, commands(*lines, timeout=60))
    assert done.returncode == 0, done.text
    assert "2018-03-30 INFO NotImplementedError 2018-03-30 INFO KeyError 2018-03-30 INFO " \
           "RuntimeError" in done.text, done.text
    for (_, _, message), line, child in stopped:
        assert child.returncode == 1, child.text
        assert "the run stopped on 2018-01-04, " + message in child.text
        assert ("the state at the end of 2018-01-03 is stored in {0}; go on from there with "
                "--persist {0} --resume".format(line[-1])) in child.text
        assert "error:" not in child.text and "strategy failed" not in child.text
        assert "Traceback" not in child.text
        assert runner.stored_day(line[-1]).isoformat() == "2018-01-03"


# catches the damaged curve's error, then goes on, or is interrupted as it handles the error or
# once it has handled it
CURVE_READER = """\
THEN = {!r}


def handle_bar(context, bar_dict):
    try:
        get_yield_curve(tenor="1Y")
    except Exception:
        logger.info("caught")
        if THEN == "interrupted in handling":
            raise KeyboardInterrupt
    else:
        return
    if THEN == "interrupted after":
        raise KeyboardInterrupt
"""


@pytest.mark.parametrize("then, stopped", [
    ("goes on", runner.RunError),
    ("interrupted in handling", KeyboardInterrupt),
    ("interrupted after", KeyboardInterrupt),
])
def test_a_damaged_curve_the_strategy_caught_stops_the_run_and_an_interruption_stays_one(
        small_bundle, strategy, tmp_path, then, stopped):
    # in this process: a chunk of the curve's 1Y column that is not its first, that of 01-24,
    # met as the strategy asks for the curve of the day before on 01-25
    folder = tmp_path / "bundle"
    shutil.copytree(small_bundle, folder)
    column = folder / "yield_curve.bcolz" / "Y1"
    _rewrite_column(column, lambda values: values)
    _chunk_header(column / "data" / "__1.blp", 0, 9)
    with pytest.raises(stopped) as raised:
        runner.run(strategy(CURVE_READER.format(then)), str(folder), "2018-01-03")
    stop = raised.value.run_stop
    assert (stop.day.isoformat(), stop.step) == ("2018-01-25", "handle_bar")
    assert [text for _, _, text in stop.report.log] == ["caught"]
    if stopped is runner.RunError:
        assert str(raised.value).startswith("the bundle file {}/data/__1.blp cannot be read: "
                                            .format(column))


# ---- the trading day ---------------------------------------------------------------------------

PRICES = """\
def init(context):
    subscribe("000001.XSHE")


def look(context, phase):
    position = context.portfolio.positions["000001.XSHE"]
    logger.info("{} last {!r} {!r} value {!r} {!r}", phase, current_snapshot("000001.XSHE").last,
                position.last_price, position.market_value, position.quantity)


def before_trading(context):
    look(context, "before")


def handle_bar(context, bar_dict):
    look(context, "bar")


@scheduler.run_daily
def job(context):
    look(context, "job")
    if context.now.day in (8, 9, 10):
        order("000001.XSHE", 100)


def after_trading(context):
    look(context, "after")
"""

LOOKED = re.compile(r"(\S+) INFO +(\w+) last (\S+) (\S+) value (\S+) (\S+)")


def test_one_last_price_and_orders_of_scheduled_jobs_fill(standard_bundle, strategy):
    done = command("-f", strategy(PRICES), "-d", standard_bundle, "-s", "2018-01-05", "-e",
                   "2018-02-02")
    assert done.returncode == 0, done.text
    looks = {(day, phase): [float(x) for x in values]
             for day, phase, *values in LOOKED.findall(done.stdout)}
    assert len(looks) == 4 * 21
    for (day, phase), (snapshot, last, value, quantity) in looks.items():
        assert snapshot == last, (day, phase)
        assert value == pytest.approx(quantity * last), (day, phase)
    # the jobs' orders of 01-08 and 01-09 filled at those closes; 01-10 is suspended
    assert "2018-01-08 000001.XSHE  BUY       100 at market      FILLED at 10.0400" in done.stdout
    assert "2018-01-09 000001.XSHE  BUY       100 at market      FILLED at 10.0500" in done.stdout
    assert "2018-01-10 000001.XSHE  BUY       100 at market      CANCELLED" in done.stdout
    assert looks["2018-01-08", "after"][2:] == pytest.approx([1004.0, 100])
    # the suspended days show the last traded close, never 0, in every phase
    for day in ("2018-01-10", "2018-01-11"):
        for phase in ("before", "bar", "job", "after"):
            assert looks[day, phase][0] == pytest.approx(10.05)
    assert looks["2018-01-12", "before"][0] == pytest.approx(10.05)
    # the ex-rights day: before the bar, the last close as traded
    assert looks["2018-02-01", "before"][0] == pytest.approx(10.21)
    assert looks["2018-02-01", "bar"][0] == pytest.approx(10.22)


# ---- the report -------------------------------------------------------------------------------

# on 2018-01-03 (000001.XSHE closes at 10.01): 1,234,567 shares at market, 50010.25 at a limit the
# close meets and 3 at a limit of six decimals that it does not; plots, one of a float's noise, a
# whole number of nineteen digits and a float32's NaN; a log line that holds a lone surrogate,
# which no output encoding holds
FIGURES = """\
import numpy


def handle_bar(context, bar_dict):
    if context.now.day == 3:
        order("000001.XSHE", 1234567)
        order("000001.XSHE", 50010.25, 11)
        order("000001.XSHE", 3, 9.123456)
        plot("equity", 999986.5)
        plot("noise", 0.1 + 0.2)
        plot("large", 1e23)
        plot("whole", 2 ** 62)
        plot("nan32", numpy.float32("nan"))
        logger.info("odd \\udcff text")
"""


def test_the_report_prints_every_figure_whole_and_what_it_did_not_make_escaped(small_bundle,
                                                                               strategy):
    path = strategy(FIGURES)
    # as in a UTF-8 locale, whose output refuses a surrogate
    done = command("-f", path, "-d", small_bundle, "-e", "2018-01-03",
                   env={"PYTHONIOENCODING": "utf-8:strict"})
    assert done.returncode == 0, done.text
    assert done.stdout.splitlines() == [
        "strategy: {}".format(path),
        "bundle: {}".format(small_bundle),
        "days: 2 trading days, 2018-01-02 .. 2018-01-03",
        "strategy log (1 lines):",
        "  2018-01-03 INFO    odd \\udcff text",
        "orders (3):",
        "  2018-01-03 000001.XSHE  BUY   1234567 at market      FILLED at 10.0100",
        "  2018-01-03 000001.XSHE  BUY  50010.25 limit 11.0000  FILLED at 10.0100",
        "  2018-01-03 000001.XSHE  BUY         3 limit 9.1235   CANCELLED",
        "plots:",
        "  equity: 1 points, last 999986.5",
        "  noise: 1 points, last 0.3",
        "  large: 1 points, last 100000000000000000000000",
        "  whole: 1 points, last 4611686018427387904",
        "  nan32: 1 points, last nan",
        "positions: 000001.XSHE 1284577.25",
        "cash -11858618.27, value 1000000.00"]


# ---- messages ----------------------------------------------------------------------------------

def test_messages_name_what_the_user_wrote(standard_bundle, strategy, tmp_path):
    folder = tmp_path / "mine"
    folder.mkdir()
    (folder / "helper.py").write_text("import math\n\n\ndef f():\n    import os\n",
                                      encoding="utf-8")
    (folder / "main.py").write_text("# uses a helper\nimport helper\n", encoding="utf-8")
    unpicklable = strategy("""\
        def init(context):
            context.f = lambda x: x
            context.g = (x for x in [])
            context.kept = 1
        """, "unpicklable.py")
    wrong, warned = commands(
        ["-f", strategy("def handle_bar(context):\n    pass\n", "wrong.py"), "-d", standard_bundle],
        ["-f", unpicklable, "-d", standard_bundle, "-e", "2018-01-31", "-p", tmp_path / "p"])
    refused = command("-f", os.path.join("mine", "main.py"), "-d", standard_bundle, cwd=tmp_path)
    assert refused.returncode == 1
    assert ("the strategy was refused: {}, line 5, imported at {}, line 2: Cannot import os"
            .format(os.path.join("mine", "helper.py"), os.path.join("mine", "main.py"))
            in refused.text)
    assert wrong.returncode == 1
    assert "handle_bar() should take (context, bar_dict): it takes (context)" in wrong.text
    assert "too many" not in wrong.text
    assert warned.returncode == 0, warned.text
    assert warned.stderr.count("context.f can not pickle") == 1
    assert warned.stderr.count("context.g can not pickle") == 1


def test_runs_in_one_interpreter_import_their_own_helpers(standard_bundle, tmp_path, monkeypatch):
    # the calling script has a helper of its own, imported before the runs
    caller = tmp_path / "caller"
    caller.mkdir()
    (caller / "helper.py").write_text("VALUE = 'caller'\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(caller))
    (caller / "pkg").mkdir()  # and a namespace package: a plain folder
    (caller / "pkg" / "helper.py").write_text("VALUE = 'caller'\n", encoding="utf-8")
    for name in ("helper", "pkg", "pkg.helper"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import helper as callers
    import pkg.helper as callers_nested

    shared = tmp_path / "shared"
    shared.mkdir()
    paths = []
    for name in ("first", "second"):
        folder = tmp_path / name
        for plain in ("ns", "pkg"):  # plain folders, without __init__.py
            (folder / plain).mkdir(parents=True)
        (folder / "helper.py").write_text("VALUE = {!r}\n".format(name), encoding="utf-8")
        (folder / "ns" / "mod.py").write_text("VALUE = {!r}\n".format(name), encoding="utf-8")
        (folder / "pkg" / "helper.py").write_text("VALUE = {!r}\n".format(name),
                                                  encoding="utf-8")
        (shared / (name + ".py")).write_text("VALUE = {!r}\n".format(name), encoding="utf-8")
        (folder / "linked.py").symlink_to(shared / (name + ".py"))
        (folder / "strategy.py").write_text(
            "import helper\nimport linked\nfrom ns import mod\nfrom pkg import helper as nested"
            "\n\n\ndef init(context):\n"
            "    context.value = [helper.VALUE, linked.VALUE, mod.VALUE, nested.VALUE]\n",
            encoding="utf-8")
        paths.append(str(folder / "strategy.py"))
    values = [runner.run(path, standard_bundle, end_date="2018-01-02").context.value
              for path in paths]
    assert values == [["first"] * 4, ["second"] * 4]
    assert sys.modules["helper"] is callers and sys.modules["pkg.helper"] is callers_nested
    assert "linked" not in sys.modules and "ns" not in sys.modules


# ---- the short resume is the stored run --------------------------------------------------------

def test_the_short_resume_goes_on_with_the_stored_strategy_bundle_and_last_day(small_bundle,
                                                                             strategy, tmp_path):
    bundle, moved, other = tmp_path / "b1", tmp_path / "b2", tmp_path / "other"
    shutil.copytree(small_bundle, bundle)
    write_small(other, close=11.0)
    path, persist = strategy(BUYER, "mine.py"), str(tmp_path / "p")
    first = command("-f", path, "-d", bundle, "-e", "2018-01-05", "-p", persist)
    assert first.returncode == 0, first.text
    assert last_lines(first)[0] == "positions: 000001.XSHE 400"
    stored = folder_bytes(persist)

    # mended after the stop: the resume reads the strategy file as it is now
    with open(path, "w", encoding="utf-8") as out:
        out.write(BUYER.replace("100)", "200)"))
    reached = checked("-p", persist, "--resume")
    refused_other = checked("-p", persist, "--resume", "-e", "2018-01-09", "-d", other)
    assert reached.returncode == 2, reached.text
    assert ("'--resume': the run stored in {} already reached its last day, 2018-01-05: give a "
            "later --end".format(persist)) in reached.text
    assert refused_other.returncode == 2, refused_other.text
    assert ("'--bundle': {} is not the bundle of the run stored in {} (its data differ from that "
            "run's bundle, {})".format(other, persist, bundle)) in refused_other.text
    os.rename(bundle, moved)
    gone = checked("-p", persist, "--resume", "-e", "2018-01-09")
    shutil.copytree(other, bundle)
    changed = checked("-p", persist, "--resume", "-e", "2018-01-09")
    for done, what in ((gone, "cannot be used (the bundle folder {} does not exist)".format(bundle)),
                       (changed, "no longer holds that run's data")):
        assert done.returncode == 2, done.text
        assert ("'--bundle': the bundle folder {} of the run stored in {} {}".format(
            bundle, persist, what)) in done.text
        assert "give --bundle with that run's bundle" in done.text
    assert folder_bytes(persist) == stored

    resumed = command("-p", persist, "--resume", "-e", "2018-01-09", "-d", moved)
    assert resumed.returncode == 0, resumed.text
    # the bundle given, not a default bundle written
    assert resumed.stdout.startswith("strategy: {}\nbundle: {}\n".format(path, moved))
    assert "days: 2 trading days, 2018-01-08 .. 2018-01-09" in resumed.stdout
    assert last_lines(resumed)[0] == "positions: 000001.XSHE 800"

    # the run now stored is over the folder last given; a strategy file that is gone is named
    os.rename(path, path + ".old")
    lost = checked("-p", persist, "--resume", "-e", "2018-01-12")
    assert lost.returncode == 2, lost.text
    assert "'--strategy': the strategy file {} of the run stored in {} is gone".format(
        path, persist) in lost.text
    with open(path, "w", encoding="utf-8") as out:
        out.write("import os\n")
    refused = command("-p", persist, "--resume", "-e", "2018-01-12")
    assert refused.returncode == 1, refused.text
    assert "the strategy was refused: {}, line 1: Cannot import os".format(path) in refused.text


def test_a_state_stored_before_runs_recorded_their_files_resumes_as_before(standard_bundle,
                                                                          strategy, tmp_path):
    path, persist = strategy(BUYER), str(tmp_path / "persist")
    state_file, document = stored_state(path, standard_bundle, persist)
    document["run"] = {key: document["run"][key] for key in ("start", "cash", "bundle")}
    with open(state_file, "w") as state:
        json.dump(document, state)
    # the short resume has no strategy to run: the package's example never runs in its place
    done = checked("-p", persist, "--resume", "-e", "2018-01-05")
    assert done.returncode == 2 and done.stdout == "", done.text
    assert ("Invalid value for '--strategy': the state file {} records no strategy file (it was "
            "stored before runs recorded theirs): give --strategy with that run's, or start over "
            "with --fresh".format(state_file)) in done.text
    done = command("-f", path, "-d", standard_bundle, "-p", persist, "--resume", "-e",
                   "2018-01-05")
    assert done.returncode == 0, done.text
    assert "days: 1 trading days, 2018-01-05 .. 2018-01-05" in done.stdout
    assert last_lines(done)[0] == "positions: 000001.XSHE 400"


# ---- a stop says what the folder holds ---------------------------------------------------------

STORE_THEN = """
from tavril.utils.folder_shelf import DiskPersistProvider
real_store = DiskPersistProvider.store

def store(self, key, value):
    real_store(self, key, value)
    raise {}

DiskPersistProvider.store = store
"""


def test_a_stop_says_what_the_folder_holds_as_read_back_then(standard_bundle, strategy, tmp_path):
    path = strategy(BUYER)
    earlier, empty, synced = (str(tmp_path / name) for name in ("earlier", "empty", "synced"))
    assert command("-f", path, "-d", standard_bundle, "-e", "2018-01-05", "-p",
                   earlier).returncode == 0
    interrupt = STORE_THEN.format("KeyboardInterrupt")
    eio = STORE_THEN.format("OSError(5, 'Input/output error')")
    report = ("from tavril import runner\n"
              "def lines(self):\n    raise KeyboardInterrupt\n"
              "runner.RunReport.lines = lines\n")
    line = ["-f", path, "-d", standard_bundle, "-e", "2018-01-03"]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        # Ctrl-C just after a run's first state took the place of an earlier run's, or filled an
        # empty folder; a folder sync that fails after the rename; Ctrl-C while the report prints
        tries = list(pool.map(lambda args: hooked(*args), [
            (interrupt, *line, "-p", earlier, "--fresh"), (interrupt, *line, "-p", empty),
            (eio, *line, "-p", synced), (report, *line, "-p", str(tmp_path / "report"))]))
    for done, folder in zip(tries[:2], (earlier, empty)):
        assert done.returncode == 130, done.text
        assert ("interrupted on 2018-01-02, in storing the day; the state at the end of 2018-01-02 "
                "is stored in {}; go on from there with --persist {} --resume".format(
                    folder, folder)) in done.text
        assert "earlier run" not in done.text
    assert tries[2].returncode == 1, tries[2].text
    assert ("the run stopped on 2018-01-02, in storing the day: the state of 2018-01-02 is in {}, "
            "but could not be forced to disk: OSError: [Errno 5] Input/output error the state at "
            "the end of 2018-01-02 is stored in {}; go on".format(synced, synced)) in tries[2].text
    assert tries[3].returncode == 130, tries[3].text
    assert ("interrupted after the run, while its report was printed; the run reached its last "
            "day, 2018-01-03, and its state at the end of it is stored in {}".format(
                tmp_path / "report")) in tries[3].text
    for done in tries:
        assert done.text.count("interrupted") + done.text.count("stopped") == 1, done.text
        assert "Traceback" not in done.text
    # the short resume goes on from what each stop said
    done = command("-p", earlier, "--resume", "-e", "2018-01-04")
    assert done.returncode == 0, done.text
    assert "days: 2 trading days, 2018-01-03 .. 2018-01-04" in done.stdout


def test_a_stop_of_a_resume_or_of_the_last_day_gives_advice_that_works(standard_bundle,
                                                                       strategy, tmp_path):
    path = strategy(BUYER)
    folders = [str(tmp_path / name) for name in ("plan", "load", "last", "twice", "after")]
    for folder in folders[:2]:
        assert command("-f", path, "-d", standard_bundle, "-e", "2018-01-03", "-p",
                       folder).returncode == 0
    interrupt = STORE_THEN.format("KeyboardInterrupt")
    # Ctrl-C in the first call of {module}.{name}, or the first while a Ctrl-C is handled
    once = ("import sys\nfrom tavril import {module}\nreal_{name} = {module}.{name}\n"
            "calls = []\ndef {name}(*args, **kwargs):\n"
            "    if not calls and ({second} is None or sys.exc_info()[0] is KeyboardInterrupt):\n"
            "        calls.append(1)\n        raise KeyboardInterrupt\n"
            "    return real_{name}(*args, **kwargs)\n{module}.{name} = {name}\n")
    resume = ["-p", "{}", "--resume", "-e", "2018-01-05"]
    line = ["-f", path, "-d", standard_bundle, "-p", "{}"]
    cases = [
        # Ctrl-C as a resume takes its folder, and as it loads the strategy: the state it goes on
        # from is still stored
        (once.format(module="runner", name="plan_run", second=None), resume,
         "interrupted before the first day; the state at the end of 2018-01-03 is still stored "
         "in {0}; go on from there with --persist {0} --resume"),
        ("from tavril import runner\ndef load(self, safe_mode=True):\n"
         "    raise KeyboardInterrupt\nrunner.Run.load = load\n", resume,
         "interrupted while loading; the state at the end of 2018-01-03 is still stored in {0}; "
         "go on from there with --persist {0} --resume"),
        # Ctrl-C as the run's last day is stored: there is nothing to go on with
        (interrupt, line + ["-e", "2018-01-02"],
         "interrupted on 2018-01-02, in storing the day; the run reached its last day, "
         "2018-01-02, and its state at the end of it is stored in {0}"),
        # a second Ctrl-C as the stop reads the folder back, or as the run is left
        (interrupt + once.format(module="state_file", name="read_head", second=True),
         line + ["-e", "2018-01-03"],
         "interrupted on 2018-01-02, in storing the day; the state at the end of 2018-01-02 is "
         "stored in {0}; go on from there with --persist {0} --resume"),
        (interrupt + once.format(module="persist_folder", name="remove_unused", second=True),
         line + ["-e", "2018-01-03"],
         "interrupted on 2018-01-02, in storing the day; the state at the end of 2018-01-02 is "
         "stored in {0}; go on from there"),
    ]
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        tries = list(pool.map(lambda case, folder: hooked(case[0], *[
            arg.format(folder) for arg in case[1]]), cases, folders))
    for (_, _, message), folder, done in zip(cases, folders, tries):
        assert done.returncode == 130, done.text
        assert message.format(folder) in done.text
        assert done.text.count("interrupted") == 1 and "Traceback" not in done.text
    # the advice works: the resumes go on, the run that reached its last day needs a later end
    resumed = in_turn(["-p", folders[0], "--resume", "-e", "2018-01-05"],
                      ["-p", folders[2], "--resume"])
    assert "days: 2 trading days, 2018-01-04 .. 2018-01-05" in resumed[0].stdout, resumed[0].text
    assert resumed[1].returncode == 2 and "already reached its last day, 2018-01-02" in (
        resumed[1].text)


# fails once, on 2018-01-03, leaving the file MARK: needs --unsafe for that file
FAILS_ONCE = BUYER + """

import os


def after_trading(context):
    if context.now.day == 3 and not os.path.exists(MARK):
        open(MARK, "w").close()
        raise ValueError("once")
"""

# Ctrl-C in the first call of {name} of tavril.runner
CTRL_C_IN = ("from tavril import runner\nreal = runner.{name}\ncalls = []\n"
             "def {short}(*args, **kwargs):\n"
             "    if not calls:\n        calls.append(1)\n        raise KeyboardInterrupt\n"
             "    return real(*args, **kwargs)\nrunner.{name} = {short}\n")
# the short resume a stop advises, as it prints it
ADVICE = re.compile(r" with (--persist \S+ --resume(?: --end [0-9-]+)?(?: --unsafe)?)"
                    r"(?=[,;]?(?: |$))")


# Ctrl-C as the command starts, while it reads its command line: acted on once that is read,
# before the run is planned
AT_START = ("import signal\nimport tavril.__main__ as command\nreal_make_cli = command.make_cli\n"
            "def make_cli(given):\n    signal.raise_signal(signal.SIGINT)\n"
            "    return real_make_cli(given)\ncommand.make_cli = make_cli\n")
# Ctrl-C once the run ended, its last day stored, before its report
AFTER_RUN = ("from tavril import runner\nreal_run_plan = runner.run_plan\n"
             "def run_plan(*args, **kwargs):\n    real_run_plan(*args, **kwargs)\n"
             "    raise KeyboardInterrupt\nrunner.run_plan = run_plan\n")
# what a stop over a run that reached its last day says of going on, with no command to follow
PAST_IT = "go on past it with --resume and a later --end, or start over with --fresh"


def test_the_advice_of_every_stop_followed_word_for_word_goes_on(standard_bundle, strategy,
                                                                  tmp_path):
    path = strategy(BUYER)
    fails = strategy(FAILS_ONCE.replace("MARK", repr(str(tmp_path / "failed"))), "fails.py")
    # (what runs in the command first, its arguments, the folder it starts from: None, a run
    # that reached its last day, 2018-01-03, or one stopped after 2018-01-02 on its way to
    # 2018-01-05; the advice its stop gives, or, where there is no command to give, what it says)
    line = ["-f", path, "-d", standard_bundle]
    cases = [
        # a run without the sandbox: its resume goes without it too, as its state records
        (None, ["-f", fails, "-d", standard_bundle, "-e", "2018-01-05", "--unsafe"], None,
         "--persist {} --resume --unsafe"),
        (STORE_THEN.format("KeyboardInterrupt"), line + ["-e", "2018-01-04", "--unsafe"], None,
         "--persist {} --resume --unsafe"),
        # a resume to a later day, stopped before its first day, as it is planned or loads: the
        # stored run was sandboxed, whatever this command was given
        (CTRL_C_IN.format(name="plan_run", short="plan_run"),
         ["--resume", "-e", "2018-01-05", "--unsafe"], "ended",
         "--persist {} --resume --end 2018-01-05"),
        (CTRL_C_IN.format(name="Run.load", short="load"), ["--resume", "-e", "2018-01-05"],
         "ended", "--persist {} --resume --end 2018-01-05"),
        # a run that starts over a run that reached its last day, stopped before its first day
        (CTRL_C_IN.format(name="Run.load", short="load"),
         line + ["--fresh", "-e", "2018-01-05", "--unsafe"], "ended",
         "--persist {} --resume --end 2018-01-05"),
        # a resume given an --end that it refuses, stopped as it is planned, and one stopped as
        # the command starts: the stored run goes on to its own last day
        (CTRL_C_IN.format(name="plan_run", short="plan_run"), ["--resume", "-e", "2018-01-01"],
         "partial", "--persist {} --resume"),
        (AT_START, ["--resume"], "partial", "--persist {} --resume"),
        # a resume stopped once it stored its last day, one stopped as the command starts over a
        # run whose last day given is no trading day, and a new run over a run that ended
        (AFTER_RUN, ["--resume", "-e", "2018-01-04"], "ended",
         "the run reached its last day, 2018-01-04, and its state at the end of it is stored in "
         "{}; " + PAST_IT),
        (AT_START, ["--resume"], "weekend",
         "the run reached its last day, 2018-01-05, and its state at the end of it is stored in "
         "{}; " + PAST_IT),
        (None, line + ["-e", "2018-01-05"], "ended",
         "Invalid value for '--persist': the persist folder {} holds the state of a run stored "
         "after 2018-01-03, its last day: go on past it (--resume with a later --end), or start "
         "over (--fresh)"),
        # a resume given a later --end, and a run given an --end, stopped as the command starts:
        # read with the rest of the command line, the --end of the resume is advised
        (AT_START, ["--resume", "-e", "2018-01-08"], "ended",
         "--persist {} --resume --end 2018-01-08"),
        (AT_START, line + ["-e", "2018-01-08"], "partial", "--persist {} --resume"),
    ]
    folders = [str(tmp_path / "stop{}".format(n)) for n in range(len(cases))]
    ready = {"ended": (None, line + ["-e", "2018-01-03"]),
             "weekend": (None, line + ["-e", "2018-01-07"]),
             "partial": (STORE_THEN.format("KeyboardInterrupt"), line + ["-e", "2018-01-05"])}
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        made = list(pool.map(lambda case, folder: case[2] and run_in(
            ready[case[2]][0], *ready[case[2]][1], "-p", folder), cases, folders))
    assert all(done is None or done.returncode in (0, 130) for done in made), [
        done.text for done in made if done]

    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        stops = list(pool.map(lambda case, folder: run_in(case[0], *case[1], "-p", folder),
                              cases, folders))
    follow, ended_runs = [], set()
    for (_, _, _, advice), folder, stop in zip(cases, folders, stops):
        assert stop.returncode in (1, 2, 130), stop.text
        # (the strategy's own stack entries follow the word "Traceback" of a failed strategy)
        assert stop.text.count("Traceback") == stop.text.count("the strategy failed")
        given = ADVICE.findall(stop.text)
        if advice.startswith("--persist"):
            assert given == [advice.format(folder)], stop.text
            follow.append([given[0].split()])
        else:  # it reached its last day: a resume without a later --end is refused
            assert given == [] and advice.format(folder) in stop.text, stop.text
            ended_runs.add(folder)
            follow.append([["-p", folder, "--resume"], ["-p", folder, "--resume", "-e",
                                                         "2018-01-08"]])
    assert ("interrupted before the run started; nothing was run; the state at the end of "
            "2018-01-02 is still stored in {}".format(folders[6])) in stops[6].text
    with concurrent.futures.ThreadPoolExecutor(len(follow)) as pool:
        gone_on = [child for children in pool.map(lambda each: in_turn(*each), follow)
                   for child in children]
    for args, child in zip([args for each in follow for args in each], gone_on):
        if args[-1] == "--resume" and args[1] in ended_runs:
            assert child.returncode == 2 and child.stdout == "", child.text
            assert ("Invalid value for '--resume': the run stored in {} already reached its last "
                    "day".format(args[1])) in child.text
            continue
        assert child.returncode == 0, child.text
        assert "resumed after" in child.stdout and "Traceback" not in child.text


def run_in(setup, *args):
    """The command with `args`, after `setup` has run in it (see ``hooked``) when given."""
    return hooked(setup, *args) if setup else command(*args)


# ---- one persist folder, one run at a time -------------------------------------------------

HOLDS = """
import os, sys, time
from tavril import runner
real_store_day = runner.Run.store_day
def store_day(self, day):
    real_store_day(self, day)
    if len(self.report.days) == 1:
        print("stored", file=sys.stderr, flush=True)
        while not os.path.exists({go!r}):
            time.sleep(0.01)
runner.Run.store_day = store_day
"""


def test_a_persist_folder_serves_one_run_at_a_time(standard_bundle, strategy, tmp_path):
    path, persist, go = strategy(BUYER), str(tmp_path / "persist"), str(tmp_path / "go")
    line = ["-f", path, "-d", standard_bundle, "-p", persist]
    holder = started(*line, "-e", "2018-01-05", setup=HOLDS.format(go=go))
    try:
        assert read_until(holder, "stored", "stderr")
        held = folder_bytes(persist)
        others = commands(line + ["--resume", "-e", "2018-01-09"], line + ["--fresh"], line,
                          ["-p", persist, "--resume"])
        for done in others:
            assert done.returncode == 2, done.text
            assert ("Invalid value for '--persist': the persist folder {} is used by another run"
                    .format(persist)) in done.text
            assert done.stdout == ""
        assert folder_bytes(persist) == held
    finally:
        open(go, "w").close()
        finished = ended(holder)
    assert finished.returncode == 0, finished.stderr
    assert "days: 4 trading days, 2018-01-02 .. 2018-01-05" in finished.stdout
    assert runner.stored_day(persist).isoformat() == "2018-01-05"
    # the lock goes with the run
    done = command("-p", persist, "--resume", "-e", "2018-01-08")
    assert done.returncode == 0 and "resumed after 2018-01-05" in done.stdout, done.text


def test_runs_that_start_together_in_one_new_folder_are_one_run(standard_bundle, strategy,
                                                                 tmp_path):
    path, persist = strategy(BUYER), tmp_path / "new" / "persist"
    tries = commands(*[["-f", path, "-d", standard_bundle, "-e", "2018-01-05", "-p", persist]] * 2)
    assert sorted(done.returncode for done in tries) == [0, 2], [done.text for done in tries]
    ran, refused = sorted(tries, key=lambda done: done.returncode)
    assert ("the persist folder {} is used by another run".format(persist) in refused.text
            or "the persist folder {} holds the state of a run".format(persist) in refused.text)
    assert runner.stored_day(str(persist)).isoformat() == "2018-01-05"
    assert os.listdir(persist) == ["run"]


def test_a_folder_that_cannot_be_locked_is_used_as_before_and_said_once(standard_bundle,
                                                                        strategy, tmp_path):
    no_locks = ("import errno, fcntl\ndef flock(fd, operation):\n"
                "    raise OSError(errno.ENOLCK, 'No locks available')\nfcntl.flock = flock\n")
    persist = str(tmp_path / "persist")
    done = hooked(no_locks, "-f", strategy(BUYER), "-d", standard_bundle, "-e", "2018-01-03",
                  "-p", persist)
    assert done.returncode == 0, done.text
    assert done.stderr.count("cannot be locked") == 1
    assert ("warning: the persist folder {} cannot be locked (No locks available): the run goes "
            "on without a lock".format(persist)) in done.text
    assert runner.stored_day(persist).isoformat() == "2018-01-03"


# ---- the state file is read as data -------------------------------------------------------

def _grown(path):
    """The stored state, grown past its end by a sparse tail of zeros larger than a child may
    hold: its head reads, its end is no state's."""
    with open(path, "r+b") as state:
        state.truncate(8 << 30)


def _grown_whole(path):
    """The stored state grown as `_grown` grows it, then ended as a state ends: read whole, it
    is larger than a child may hold."""
    _grown(path)
    with open(path, "r+b") as state:
        state.seek(-2, os.SEEK_END)
        state.write(b"}}")


def _zeros(path):
    path.unlink()
    with open(path, "wb") as state:
        state.truncate(8 << 30)


# what is put in place of a stored state, and what a run refuses it as: without --resume and with
# it (read whole: a run refused over a stored state is told how to go on with it), with --fresh
# (only looked at; None: replaced)
NOT_A_STATE = "is no plain file: it is "
STATE_FILES = [
    (_pipe, (NOT_A_STATE + "a named pipe",) * 3),
    (_to_zero, (NOT_A_STATE + "a character device",) * 3),
    (lambda path: (path.unlink(), path.mkdir()), (NOT_A_STATE + "a folder",) * 3),
    (_zeros, ("is damaged: not the stored state of a run: its day and run do not open its first "
              "131072 bytes",) * 2 + (None,)),
    (_grown, ("is damaged: not the stored state of a run: it ends with the byte 0x00, not with "
              "the end of its states",) * 2 + (None,)),
]
# read whole by a child, whose memory is capped (the sanitizer pass caps no child's memory)
TOO_LARGE = [] if SANITIZE else [
    (_grown_whole, ("cannot be read: it holds 8589934592 bytes, more than this process can "
                    "hold",) * 2),
]
MODES = [("--persist", []), ("--resume", ["--resume"]), ("--persist", ["--fresh"])]

# fails on its second day, after making its state file a named pipe
PIPE_THEN_FAIL = """\
import os


def handle_bar(context, bar_dict):
    if context.now.day == 3:
        os.unlink({state!r})
        os.mkfifo({state!r})
        raise ValueError("no more")
"""


def test_a_state_file_that_is_no_plain_file_or_no_state_is_refused_without_reading_it(
        small_bundle, strategy, tmp_path):
    path = strategy(BUYER)
    stored = tmp_path / "stored"
    assert command("-f", path, "-d", small_bundle, "-e", "2018-01-03", "-p",
                   stored).returncode == 0

    def damaged(name, damage):
        folder = tmp_path / name
        shutil.copytree(stored, folder)
        damage(folder / "run")
        return folder

    def refused(child, folder, option, message):
        assert child.returncode == 2, child.text
        assert ("Invalid value for '{}': the state file {} {}".format(
            option, folder / "run", message)) in child.text and child.stdout == ""
        assert "Traceback" not in child.text

    cases = []
    for n, (damage, messages) in enumerate(STATE_FILES + TOO_LARGE):
        for (option, mode), message in zip(MODES, messages):
            folder = damaged("{}{}".format(n, mode[0] if mode else ""), damage)
            cases.append((["-f", path, "-d", small_bundle, "-e", "2018-01-04", "-p", folder,
                           *mode], folder, option, message))
    # the road, in children: what only a child whose memory is capped may read, a new run that
    # starts over and replaces what is no state, and a refusal, in the words of the check here
    too_large = [case for case in cases if case[3] and "8589934592" in case[3]]
    fresh = next(case for case in cases if case[3] is None)
    road = too_large + [fresh, cases[0]]
    # every stop reads its state file back as data too: here, a pipe the strategy made
    failing = tmp_path / "failing"
    done = commands(*[case[0] for case in road],
                    ["-f", strategy(PIPE_THEN_FAIL.format(state=str(failing / "run")), "pipe.py"),
                     "-d", small_bundle, "-p", failing, "--unsafe"],
                    timeout=60, address_space=4 << 30)
    for (args, folder, option, message), child in zip(road, done):
        if message is None:  # started over: the state is the new run's
            assert child.returncode == 0, child.text
            assert runner.stored_day(str(folder)).isoformat() == "2018-01-04"
        else:
            refused(child, folder, option, message)
    assert done[len(too_large) + 1].text == checked(*cases[0][0]).text
    for args, folder, option, message in cases:
        if (args, folder, option, message) in road[:-1]:
            continue
        state = os.stat(folder / "run")
        here = checked(*args)
        if message is None:  # let through, to start over: the state is left as it was
            assert here.returncode is None and here.planned.fresh, here.text
        else:
            refused(here, folder, option, message)
        now = os.stat(folder / "run")
        assert (now.st_ino, now.st_size, now.st_mtime_ns) == (
            state.st_ino, state.st_size, state.st_mtime_ns)
    assert done[-1].returncode == 1, done[-1].text
    assert ("the strategy failed on 2018-01-03, in handle_bar: Traceback (most recent call last): "
            in done[-1].text and "ValueError: no more" in done[-1].text)
    assert ("nothing of this run was stored, and the state file {} is no plain file: it is a "
            "named pipe".format(failing / "run")) in done[-1].text


# ---- Ctrl-C at any moment -------------------------------------------------------------------

def interrupted_after(delay, args, tmp):
    """The command with `args`, Ctrl-C after `delay` seconds, temporary files in `tmp`."""
    env = dict(os.environ, PYTHONPATH="", TMPDIR=str(tmp))
    child = subprocess.Popen(default_signals([sys.executable, "-P", "-m", "tavril", "run", *args]),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    return child.returncode, out + err


def test_ctrl_c_at_any_moment_ends_the_command_with_one_message(strategy, tmp_path):
    path = strategy(BUYER)
    # from the package's start (the interpreter's own start before it is the interpreter's)
    # through the imports, writing the default bundle and the run
    tries = [(0.3 + 0.1 * i, ["-f", path]) for i in range(16)]
    folders = [tmp_path / "tmp{}".format(i) for i in range(len(tries))]
    for folder in folders:
        folder.mkdir()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        done = list(pool.map(lambda a: interrupted_after(a[0][0], a[0][1], a[1]),
                             zip(tries, folders)))
    for (delay, args), (status, text), folder in zip(tries, done, folders):
        if status != 130:
            # (a slow start, as under the sanitizer) the signal came while the interpreter
            # started, before the package took Ctrl-C over: the interpreter's own end of a
            # Ctrl-C (death by the signal, or status 1 where it met it in its own start), its
            # KeyboardInterrupt said in nothing of the package past its first step, and nothing
            # of the command's
            assert status in (-signal.SIGINT, 1) and "interrupted" not in text, (delay, text)
            assert not text or text.splitlines()[-1] == "KeyboardInterrupt", (delay, text)
            assert set(re.findall(r"tavril[/\\](\S+)\"", text)) <= {"__init__.py",
                                                                    "interruption.py"}, text
        else:
            assert text.count("interrupted") == 1 and "Traceback" not in text, (delay, text)
        assert "Aborted" not in text, (delay, text)
        assert not os.listdir(folder), (delay, os.listdir(folder))  # the default bundle is gone


def test_an_interruption_the_strategy_swallows_still_ends_the_run(standard_bundle, strategy):
    # Ctrl-C comes while handle_bar runs, inside a try that swallows it
    setup = ("import signal\nfrom tavril import runner\nreal_load = runner.Run.load\n"
             "def load(self, safe_mode=True):\n    real_load(self, safe_mode)\n"
             "    self.scope['ctrl_c'] = lambda: signal.raise_signal(signal.SIGINT)\n"
             "runner.Run.load = load\n")
    path = strategy("""\
        def handle_bar(context, bar_dict):
            try:
                ctrl_c()
            except BaseException:
                logger.info("swallowed")
        """)
    done = hooked(setup, "-f", path, "-d", standard_bundle, "-e", "2018-01-31")
    assert done.returncode == 130, done.text
    assert done.text.count("interrupted on 2018-01-02") == 1 and "Traceback" not in done.text
    assert "days:" not in done.stdout


# Ctrl-C comes (from the strategy itself: at a moment of the run, not of a clock) on 2018-01-04
CTRL_C_ON_THE_4TH = """\
import signal


def handle_bar(context, bar_dict):
    if context.now.day == 4:
        signal.raise_signal(signal.SIGINT)
"""


def test_a_second_ctrl_c_while_the_message_is_made_leaves_that_message(standard_bundle, strategy):
    setup = ("import signal\nfrom tavril import __main__ as command\n"
             "real_stored_text = command._stored_text\n"
             "def stored_text(*args):\n"
             "    signal.raise_signal(signal.SIGINT)\n"
             "    return real_stored_text(*args)\n"
             "command._stored_text = stored_text\n")
    path = strategy(CTRL_C_ON_THE_4TH)
    done = hooked(setup, "--unsafe", "-f", path, "-d", standard_bundle, "-e", "2018-01-09")
    assert done.returncode == 130, done.text
    assert done.text.count("interrupted") == 1, done.text
    assert "interrupted on 2018-01-04, in handle_bar; nothing was stored" in done.text



class _Hung(BaseException):
    """A command that did not end: the watchdog's."""


def _second_ctrl_c_at(n, *args):
    """The command run in this process with `args`: once a first KeyboardInterrupt is raised, a
    second one comes at the `n`-th line run after it in the runner's module or in contextlib
    (the library's context managers, which the road may lean on). (status, stderr,
    whether the second came); a watchdog ends a command that does not end."""
    from tavril import __main__ as command_module

    seen, count = [], [0]

    def trace(frame, event, arg):
        if event == "exception" and not seen and arg[0] is KeyboardInterrupt:
            seen.append(arg[1])
        elif (event == "line" and seen
              and os.path.basename(frame.f_code.co_filename) in ("runner.py", "contextlib.py")):
            count[0] += 1
            if count[0] == n:
                raise KeyboardInterrupt  # (a trace function that raises is then taken off)
        return trace

    def watchdog(signum, frame):
        raise _Hung("the command did not end with a second Ctrl-C at line {}".format(n))

    def traced():
        # (in a generator: a trace function that raises on the line of a with statement being
        # left, where no signal can come, leaves the interpreter's handled exception set to the
        # first interruption; the generator's own is dropped as it ends)
        sys.settrace(trace)
        try:
            yield command_module.main(["run", *[str(arg) for arg in args]])
        finally:
            sys.settrace(saved_trace)

    out, err = io.StringIO(), io.StringIO()
    before, saved_trace = signal.signal(signal.SIGALRM, watchdog), sys.gettrace()
    signal.setitimer(signal.ITIMER_REAL, 120)
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status, = traced()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    return status, err.getvalue(), count[0] >= n


@pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")  # jsonpickle's
def test_a_second_ctrl_c_at_any_step_of_leaving_strategy_code_ends_the_command_once(
        small_bundle, strategy, tmp_path):
    # handle_bar is interrupted on its third day, and a second Ctrl-C comes at each line the
    # runner runs after that in turn (leaving the strategy's code, the run and its clean-ups),
    # until the last
    path = strategy("""\
        def handle_bar(context, bar_dict):
            if context.now.day == 4:
                raise KeyboardInterrupt
        """)
    for n in itertools.count(1):
        persist = tmp_path / str(n)
        status, said, second = _second_ctrl_c_at(n, "-f", path, "-d", small_bundle, "-p",
                                                 persist, "-e", "2018-01-09")
        assert (status, said.count("interrupted"), "Traceback" in said) == (130, 1, False), \
            (n, said)
        # the folder is let go, and its state goes on as the message advises
        assert "--persist {} --resume".format(persist) in said, (n, said)
        lock = FolderLock(str(persist))
        assert lock.take(), n
        lock.release()
        if not second:
            break
    assert n > 20
    assert checked("-p", persist, "--resume").returncode is None


# ---- signals belong to whoever started the command ---------------------------------------------

@pytest.mark.parametrize("under, ignored", [
    ([], 0),
    (["nohup"], 1 << (signal.SIGHUP - 1)),  # a case that wants one ignored starts under it
])
def test_a_child_of_these_tests_starts_with_every_signal_at_its_default(under, ignored):
    # whatever this test run ignores or blocks (the interpreter ignores SIGPIPE and SIGXFSZ)
    # (read by the shell itself: a shell blocks every signal while it forks a command, so a
    # command of its own, such as grep, could read the shell's mask in that moment)
    shown = ('while read -r key value; do case $key in SigBlk:|SigIgn:) echo "$key $value";; '
             'esac; done < /proc/$$/status; exit 0')
    # this test run as under nohup, in a script's background and with signals blocked
    ending = (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT, signal.SIGPIPE)
    own = [signal.signal(signum, signal.SIG_IGN) for signum in ending]
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGALRM})
    try:
        done = command(under=[*under, "sh", "-c", shown, "sh"])
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        for signum, handler in zip(ending, own):
            signal.signal(signum, handler)
    assert "SigBlk: {:016x} SigIgn: {:016x}".format(0, ignored) in done.text, done.text


# main() called from a program of one's own, which says whether its handlers are as it set them
# before it imported the package and after main() returned, and the status main() returned
EMBEDDED = """
import signal
import sys

{setup}
ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
before = [signal.getsignal(s) for s in ENDING]
from tavril.__main__ import main
imported = [signal.getsignal(s) for s in ENDING]
status = main(sys.argv[1:])
print("handlers", "kept" if before == imported == [signal.getsignal(s) for s in ENDING] else
      "changed", "status", repr(status), file=sys.stderr)
sys.exit(status)
"""


def test_ctrl_c_belongs_to_whoever_started_the_command(standard_bundle, strategy):
    path = strategy(CTRL_C_ON_THE_4TH)
    args = ["run", "--unsafe", "-f", path, "-d", standard_bundle, "-e", "2018-01-09"]
    own = ("def mine(signum, frame):\n    print('the program handled it')\n\n"
           "signal.signal(signal.SIGINT, mine)\n")
    ignoring = "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        # a shell script's `cmd &`: the shell starts it with SIGINT ignored; a program that
        # ignores Ctrl-C calls main(); a program with a handler of its own calls main()
        background, ignored, handled = pool.map(lambda run: run(), [
            lambda: command(*args[1:], under=["sh", "-c", '"$@" & wait "$!"', "sh"]),
            lambda: program(EMBEDDED.format(setup=ignoring), *args),
            lambda: program(EMBEDDED.format(setup=own), *args)])
    for done in (background, ignored):
        assert done.returncode == 0, done.text
        assert "interrupted" not in done.text
        assert last_lines(done) == ["positions: none", "cash 1000000.00, value 1000000.00"]
    # the command takes Ctrl-C over while it runs, and gives the caller's handler back
    assert handled.returncode == 130, handled.text
    assert handled.text.count("interrupted on 2018-01-04, in handle_bar") == 1
    assert "the program handled it" not in handled.text and "Traceback" not in handled.text
    for done, status in ((ignored, 0), (handled, 130)):
        assert "handlers kept status {}".format(status) in done.stderr, done.text


# writes one line a day to a journal of its own, which it never flushes, and registers an exit
# handler; Ctrl-C comes on 2018-01-12, raised in code given as text or in plain code
JOURNAL = """\
import atexit
import signal

journal = open({journal!r}, "w")
atexit.register(lambda: open({journal!r} + ".exit", "w").write("ran"))


def handle_bar(context, bar_dict):
    journal.write("{{}}\\n".format(context.now.date()))
    if context.now.day == 12:
        {ctrl_c}
"""


@pytest.mark.parametrize("ctrl_c", ["signal.raise_signal(signal.SIGINT)",
                                    "exec('signal.raise_signal(signal.SIGINT)')"])
def test_an_interrupted_command_ends_as_the_interpreter_ends(standard_bundle, strategy, tmp_path,
                                                             ctrl_c):
    journal = str(tmp_path / "journal")
    path = strategy(JOURNAL.format(journal=journal, ctrl_c=ctrl_c))
    done = command("--unsafe", "-f", path, "-d", standard_bundle, "-e", "2018-01-31")
    # a KeyboardInterrupt in code given as text sets the interpreter to end by SIGINT: not here
    assert done.returncode == 130, done.text
    assert done.text.count("interrupted on 2018-01-12, in handle_bar") == 1, done.text
    assert "Traceback" not in done.text
    with open(journal) as lines:
        assert len(lines.read().splitlines()) == 9  # 2018-01-02 .. 2018-01-12, flushed at the end
    with open(journal + ".exit") as ran:
        assert ran.read() == "ran"


# the strategy says when the interpreter has begun to end: its exit handlers run then; it starts
# once the file GO is there
SAYS_EXIT = """\
import atexit
import os
import sys
import time

atexit.register(lambda: print("exiting", file=sys.stderr, flush=True))


def init(context):
    while not os.path.exists({go!r}):
        time.sleep(0.01)
"""


def flooded(args, marker, stream, go, close_stdout=False):
    """The command with `args`, its strategy let go (the file `go` made) once its standard output
    is closed, when `close_stdout`, else at once; from the line of `stream` that holds `marker` on,
    Ctrl-C after Ctrl-C until it has ended."""
    child = started(*args)
    if close_stdout:
        # nothing of the report can be written before the pipe is closed
        assert read_until(child, "bundle:")
        child.stdout.close()
    go.touch()
    assert read_until(child, marker, stream), child.seen
    while child.poll() is None:
        child.send_signal(signal.SIGINT)
        time.sleep(0.001)
    return ended(child)


def test_ctrl_c_in_the_last_moments_leaves_the_status_or_says_130(small_bundle, strategy,
                                                                  tmp_path):
    cases = [  # the command, the moment the Ctrl-Cs begin, the command's own status
        ([], "cash ", "stdout", False, 0),  # the report's last line is printed
        (["--cash", "nan"], "Error:", "stderr", False, 2),  # a usage error is printed
        ([], "exiting", "stderr", True, 1),  # the report met a closed pipe; exit handlers run
    ] * 3

    def flood(number, case):
        args, marker, stream, close_stdout, _ = case
        go = tmp_path / "go{}".format(number)
        path = strategy(SAYS_EXIT.format(go=str(go)), "says_exit{}.py".format(number))
        return flooded(["--unsafe", "-f", path, "-d", small_bundle, "-e", "2018-01-05", *args],
                       marker, stream, go, close_stdout)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        tries = list(pool.map(flood, range(len(cases)), cases))
    for (*_, status), done in zip(cases, tries):
        if done.returncode == 130:
            assert done.text.count("interrupted") == 1, done.text
        else:
            assert done.returncode == status, done.text
            assert "interrupted" not in done.text, done.text
        assert "Traceback" not in done.text


# waits in init until the file GO is there: a command that is alive, its default bundle in use,
# for as long as the test wants
WAITS = """\
import os
import time


def init(context):
    while not os.path.exists({go!r}):
        time.sleep(0.01)
"""


@pytest.mark.parametrize("ending, under, status", [
    (signal.SIGTERM, [], -signal.SIGTERM),
    (signal.SIGHUP, [], -signal.SIGHUP),
    (signal.SIGHUP, ["nohup"], 0),  # left ignored by the caller, it stays so
])
def test_sigterm_and_sighup_remove_the_default_bundle_before_the_command_ends(strategy, tmp_path,
                                                                             ending, under,
                                                                             status):
    go, tmp, persist = tmp_path / "go", tmp_path / "tmp", tmp_path / "new" / "persist"
    tmp.mkdir()
    child = started("--unsafe", "-f", strategy(WAITS.format(go=str(go))), "-e", "2010-01-08",
                    "-p", persist, under=under, tmp=tmp)
    assert read_until(child, "bundle:"), child.seen
    assert os.listdir(tmp) and persist.is_dir()  # the default bundle's folder; the new folders
    child.send_signal(ending)
    go.touch()
    done = ended(child)
    assert done.returncode == status, done.text
    assert ("cash 1000000.00" in done.stdout) == (status == 0), done.text
    assert not os.listdir(tmp)
    # killed in init, the run stored nothing: the folders it made go, as with Ctrl-C
    assert (tmp_path / "new").exists() == (status == 0)


def test_the_folders_of_killed_commands_go_with_the_next_default_bundle(strategy, tmp_path):
    go, tmp = tmp_path / "go", tmp_path / "tmp"
    tmp.mkdir()
    line = ["--unsafe", "-f", strategy(WAITS.format(go=str(go))), "-e", "2010-01-06"]
    killed, live = started(*line, tmp=tmp), started(*line, tmp=tmp)
    try:
        for child in (killed, live):
            assert read_until(child, "bundle:"), child.seen
        killed.kill()
        assert ended(killed).returncode == -signal.SIGKILL
        assert len(os.listdir(tmp)) == 4  # two folders, each with its lock file
        older = tmp / "tavril-bundle-0123456789abcdef"  # of a build without lock files
        older.mkdir()
        # a symbolic link with a free lock file beside it: neither it nor what it points to goes
        (tmp_path / "mine").mkdir()
        (tmp_path / "mine" / "kept").write_text("kept")
        linked = tmp / "tavril-bundle-fedcba9876543210"
        linked.symlink_to(tmp_path / "mine")
        (tmp / (linked.name + ".lock")).touch()
        others = [older.name, linked.name, linked.name + ".lock"]
        done = command("-e", "2010-01-05", tmp=tmp)
        assert done.returncode == 0, done.text
        (in_use,) = (os.path.basename(text.split()[-1])
                     for text in live.seen["stdout"].decode().splitlines()
                     if text.startswith("bundle:"))
        assert sorted(os.listdir(tmp)) == sorted(others + [in_use, in_use + ".lock"])
        assert (linked / "kept").read_text() == "kept"
    finally:
        go.touch()
    done = ended(live)
    assert done.returncode == 0, done.text
    assert sorted(os.listdir(tmp)) == sorted(others)

# ---- a strategy cannot end a run anywhere --------------------------------------------------------

def test_a_value_that_exits_while_stored_or_put_back_fails_the_strategy(standard_bundle, tmp_path):
    folder = tmp_path / "mine"
    folder.mkdir()
    (folder / "values.py").write_text(
        "class Quits(object):\n    def __reduce__(self):\n        exit(7)\n\n\n"
        "class Back(object):\n    def __init__(self):\n        self.kept = 1\n\n"
        "    def __setstate__(self, state):\n        exit(3)\n", encoding="utf-8")
    (folder / "quits.py").write_text(
        "from values import Quits\n\n\ndef init(context):\n    context.q = Quits()\n",
        encoding="utf-8")
    (folder / "back.py").write_text(
        "from values import Back\n\n\ndef init(context):\n    context.b = Back()\n",
        encoding="utf-8")
    quits, back = (str(tmp_path / name) for name in ("quits", "back"))
    stored, first = commands(["-f", folder / "quits.py", "-d", standard_bundle, "-p", quits],
                             ["-f", folder / "back.py", "-d", standard_bundle, "-e", "2018-01-03",
                              "-p", back])
    assert first.returncode == 0, first.text
    restored = command("-p", back, "--resume", "-e", "2018-01-05")
    for done, where, code in ((stored, "on 2018-01-02, in storing the day", 7),
                              (restored, "in restoring the stored state", 3)):
        assert done.returncode == 1, done.text
        # no line of the strategy file is met: no traceback without an entry
        assert ("the strategy failed {}: SystemExit: the strategy asked to exit (exit code {}); "
                "a strategy cannot end a run".format(where, code)) in done.text
    assert "nothing is stored in {}".format(quits) in stored.text
    assert ("the state at the end of 2018-01-03 is still stored in {}; go on from there with "
            "--persist {} --resume".format(back, back)) in restored.text


# ---- bad input: one clear message, nothing run or written ------------------------------------

def bundle_with_days(folder, days):
    """The small bundle with the trading calendar `days` as given, in that order."""
    write_small(folder)
    shutil.rmtree(folder / "trading_dates.bcolz")
    bw.write_array(str(folder / "trading_dates.bcolz"), [bw.to_day(day) for day in days])
    return folder


def test_bad_input_is_refused_before_anything_is_written(small_bundle, strategy, tmp_path):
    (tmp_path / "s.py").write_bytes(b"def init(context):\n    pass\n# caf\xff\n")
    (tmp_path / "nul.py").write_bytes(b"x = 1\n\0\n")
    # a strategy file is read as data, only as a plain file: nothing else is read or waited on
    os.mkfifo(tmp_path / "pipe.py")  # no writer
    (tmp_path / "folder.py").mkdir()
    with open(tmp_path / "large.py", "wb") as large:  # (sparse)
        large.truncate(SOURCE_CAP + 1)
    repeats = bundle_with_days(tmp_path / "repeats", ["2018-01-02", "2018-01-03", "2018-01-03",
                                                      "2018-01-04"])
    backwards = bundle_with_days(tmp_path / "backwards", ["2018-01-02", "2018-01-04",
                                                          "2018-01-03"])
    buyer = strategy(BUYER, "buyer.py")
    cases = [  # the strategy, the bundle, more options, the message
        (tmp_path / "s.py", small_bundle, [],
         "'--strategy': the strategy file {tmp}/s.py is not UTF-8 text: line 3 holds the byte "
         "0xff"),
        (tmp_path / "nul.py", small_bundle, [],
         "'--strategy': the strategy file {tmp}/nul.py is not text: line 2 holds a NUL byte"),
        ("/dev/zero", small_bundle, [],
         "'--strategy': the strategy file /dev/zero is no plain file: it is a character device"),
        ("/dev/urandom", small_bundle, [], "'--strategy': the strategy file /dev/urandom is no "
                                          "plain file: it is a character device"),
        (tmp_path / "pipe.py", small_bundle, [],
         "'--strategy': the strategy file {tmp}/pipe.py is no plain file: it is a named pipe"),
        (tmp_path / "folder.py", small_bundle, [],
         "'--strategy': the strategy file {tmp}/folder.py is no plain file: it is a folder"),
        (tmp_path / "large.py", small_bundle, [],
         "'--strategy': the strategy file {tmp}/large.py is no strategy source: it holds more "
         "than 16 MiB"),
        (buyer, repeats, [], "'--bundle': the bundle {tmp}/repeats cannot be used: its trading "
                             "calendar repeats 2018-01-03"),
        (buyer, backwards, [], "'--bundle': the bundle {tmp}/backwards cannot be used: its "
                               "trading calendar runs backwards from 2018-01-04 to 2018-01-03"),
        (buyer, small_bundle, ["-e", "2017-12-29"],
         "'--end': the bundle has no trading day from 2018-01-02 to 2017-12-29"),
        (buyer, small_bundle, ["-s", "2018-04-02"],
         "'--start': the bundle has no trading day from 2018-04-02"),
    ]
    persist = tmp_path / "new" / "persist"
    lines = [["-f", path, "-d", bundle, "-p", persist, *args] for path, bundle, args, _ in cases]
    # what would never end if it were read (a device of endless bytes, a pipe without a writer)
    # is tried in a child, its memory capped and its time bounded; the rest here
    endless = [n for n, (path, *_) in enumerate(cases) if path in ("/dev/zero",
                                                                  tmp_path / "pipe.py")]
    children = dict(zip(endless, commands(*[lines[n] for n in endless], timeout=60,
                                          address_space=4 << 30)))
    for n, (_, _, _, message) in enumerate(cases):
        done = children[n] if n in children else checked(*lines[n])
        assert done.returncode == 2, done.text
        assert message.format(tmp=tmp_path) in done.text and "Traceback" not in done.text
        assert done.stdout == "", done.text
    assert not (tmp_path / "new").exists()


def test_a_link_to_nothing_in_place_of_the_state_file_holds_no_state(small_bundle, strategy,
                                                                   tmp_path):
    persist = tmp_path / "persist"
    persist.mkdir()
    (persist / "run").symlink_to(tmp_path / "nothing")
    resumed = checked("-p", persist, "--resume")
    fresh = command("-f", strategy(BUYER), "-d", small_bundle, "-p", persist, "--fresh", "-e",
                    "2018-01-03")
    assert resumed.returncode == 2, resumed.text
    assert ("the persist folder {} holds no stored state to resume from".format(persist)
            in resumed.text)
    assert fresh.returncode == 0, fresh.text
    assert runner.stored_day(str(persist)).isoformat() == "2018-01-03"
    assert not (persist / "run").is_symlink() and not (tmp_path / "nothing").exists()


def test_a_refused_strategy_leaves_no_persist_folder_and_an_empty_state_file_is_damaged(
        small_bundle, strategy, tmp_path):
    persist = tmp_path / "persist"
    persist.mkdir()
    (persist / "run").write_bytes(b"")
    path = strategy(BUYER)
    refused = command("-f", strategy("import os\n", "refused.py"), "-d", small_bundle, "-p",
                      tmp_path / "a" / "b")
    plain = checked("-f", path, "-d", small_bundle, "-p", persist)
    resumed = checked("-f", path, "-d", small_bundle, "-p", persist, "--resume")
    assert refused.returncode == 1 and "Cannot import os" in refused.text
    assert not (tmp_path / "a").exists()
    for done in (plain, resumed):
        assert done.returncode == 2, done.text
        assert ("the state file {} is damaged: the file is empty".format(persist / "run")
                in done.text)
    assert (persist / "run").read_bytes() == b""
