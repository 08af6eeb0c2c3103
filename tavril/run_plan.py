"""A run worked out whole before anything is built, run or written (``plan_run``, giving a
``RunPlan``): its strategy file, its bundle, its days, its cash and the stored run it goes on
from, each checked, so that every refusal of a run comes before it starts.
"""
import datetime
import math
import os
import re
import secrets

from tavril.persist_folder import (FolderLock, START_OVER, check_folder_path, check_state_file,
                                   damaged, finished, refuse_stored, stored_run)
from tavril.plain_file import NotPlainFile, open_plain
from tavril.run_error import RunError
from tavril.state_file import STATE_KEY, check_days

__all__ = ["RunPlan", "plan_run", "DEFAULT_CASH", "DAY_TEXT", "SOURCE_CAP"]

DEFAULT_CASH = 1000000.0

# the ends of every range of days
_FIRST, _LAST = datetime.date(1900, 1, 1), datetime.date(2999, 12, 31)


def _open_bundle(path, stored_in=None, digested=False):
    """The data proxy over the bundle in `path`, and the digest of its data when `digested` (else
    None); RunError naming the folder or the file at fault when it cannot be used. `stored_in`,
    the persist folder whose stored run names `path` as its bundle, turns the advice into giving
    --bundle."""
    from tavril.data.bundle_folder import BundleError, digest, open_source
    from tavril.data.data_proxy import DataProxy

    try:
        proxy = DataProxy(open_source(path))
        return proxy, digest(path) if digested else None
    except BundleError as exc:
        if stored_in is None:
            raise RunError(str(exc), "--bundle") from None
        raise RunError("the bundle folder {} of the run stored in {} cannot be used ({}): give "
                       "--bundle with that run's bundle".format(path, stored_in, exc),
                       "--bundle") from None


# what no strategy source reaches: a larger file is no strategy
SOURCE_CAP = 16 << 20


def _read_source(path):
    """The text of the strategy file, read as a plain file only, opened without waiting and
    never past SOURCE_CAP bytes (as the loader would read it: a byte-order mark dropped); RunError
    naming the file when it is anything else, or not text a run can load (naming the line at
    fault)."""
    try:
        with open_plain(path) as source:
            data = source.read(SOURCE_CAP + 1)
    except NotPlainFile as exc:
        raise RunError("the strategy file {} {}".format(path, exc), "--strategy") from None
    except OSError as exc:
        raise RunError("the strategy file {} cannot be read: {}".format(
            path, exc.strerror or exc), "--strategy") from None
    if len(data) > SOURCE_CAP:
        raise RunError("the strategy file {} is no strategy source: it holds more than {} MiB"
                       .format(path, SOURCE_CAP >> 20), "--strategy")
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise RunError("the strategy file {} is not UTF-8 text: line {} holds the byte 0x{:02x}"
                       .format(path, data.count(b"\n", 0, exc.start) + 1, data[exc.start]),
                       "--strategy") from None
    nul = data.find(b"\0")
    if nul >= 0:
        raise RunError("the strategy file {} is not text: line {} holds a NUL byte".format(
            path, data.count(b"\n", 0, nul) + 1), "--strategy")
    return text


# a day as the command takes it: 2018-01-02, 2018/01/02 or 20180102 (its year, then its month
# and day after one separator or the other, or without)
DAY_TEXT = re.compile(r"(\d{4})(?:([-/])(\d{1,2})\2(\d{1,2})|(\d\d)(\d\d))")


def _day(value, option=None):
    """The day of a date, a datetime, a pandas Timestamp or a text in one of the command's three
    forms (read without pandas: the command reads its options before anything heavy is loaded);
    None stays None. Anything else raises RunError naming `option`."""
    if value is None or type(value) is datetime.date:
        return value
    if isinstance(value, str):
        text = value.strip()
        parts = DAY_TEXT.fullmatch(text)
        if parts is None:
            raise RunError("{!r} is not a day such as 2018-01-02 or 20180102".format(value), option)
        year, _, month, day, month_of_eight, day_of_eight = parts.groups()
        try:
            return datetime.date(int(year), int(month or month_of_eight), int(day or day_of_eight))
        except ValueError:
            raise RunError("{!r} is not a day of the calendar".format(value), option) from None
    if isinstance(value, datetime.date):  # a datetime or a Timestamp
        return value.date()
    raise RunError("{!r} is not a day".format(value), option)


# what the path options name, as the messages say it
_PATH_OPTIONS = {"--strategy": "strategy file", "--bundle": "bundle folder",
                 "--persist": "persist folder"}


def _check_path(value, option):
    """Refuses an empty path given to the path option `option`, as an unset shell variable gives
    one: it names nothing (a run would take it for the option left out, or for the folder it runs
    in), and raises RunError naming the option. None is the option left out."""
    if isinstance(value, (str, bytes)) and not value:
        raise RunError("an empty path names no {}".format(_PATH_OPTIONS[option]), option)


def _check_cash(cash):
    try:
        amount = float(cash)
    except (TypeError, ValueError):
        amount = math.nan
    if not (math.isfinite(amount) and amount > 0):
        raise RunError("the starting cash must be a positive amount, not {!r}".format(cash),
                       "--cash")
    return amount


class RunPlan(object):
    """The whole of one run, worked out before anything is built, run or written: the strategy
    file and its text, the bundle (its folder, its data proxy, its digest, whether it is the
    command's default bundle), the days to run, the run's first and last day and its starting
    cash, the persist folder with the stored run it goes on from, and what is to be stored with
    each day. It holds the lock of an existing persist folder from before the stored state was
    read: `release` (or leaving it as a context) lets it go."""

    strategy_file = bundle_path = data_proxy = digest = persist_path = stored = None
    source = None  # the text of the strategy file, as read once for the run
    first = last = last_day = None
    default_bundle = resume = fresh = False
    cash = DEFAULT_CASH
    days = ()
    run_id = None  # what tells the run's stored state from another run's (with a persist folder)
    lock = None

    def release(self):
        if self.lock is not None:
            self.lock.release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False


def plan_run(strategy_file=None, bundle_path=None, start_date=None, end_date=None,
             persist_path=None, resume=False, fresh=False, cash=None, default_bundle=False,
             default_strategy=None, write_default_bundle=None):
    """The RunPlan of a run, as `run` takes its arguments; `default_strategy` is the strategy
    file of a run that is given none and resumes none, and `write_default_bundle`, when given,
    writes the default bundle for a run that is given no bundle folder and resumes none (or one
    over the default bundle), and gives its folder. Nothing is written but that bundle. A run
    that cannot be planned raises RunError naming the option at fault."""
    for value, option in ((strategy_file, "--strategy"), (bundle_path, "--bundle"),
                          (persist_path, "--persist")):
        _check_path(value, option)
    if resume and persist_path is None:
        raise RunError("--resume needs --persist", "--resume")
    if fresh and persist_path is None:
        raise RunError("--fresh needs --persist", "--fresh")
    if resume and fresh:
        raise RunError("--resume and --fresh exclude each other", "--fresh")
    plan = RunPlan()
    plan.persist_path, plan.resume, plan.fresh = persist_path, resume, fresh
    start, end = _day(start_date, "--start"), _day(end_date, "--end")
    if cash is not None:
        _check_cash(cash)
    if persist_path is not None:
        check_folder_path(persist_path)
        plan.lock = FolderLock(persist_path)
    try:
        held = None  # the stored run that a run which does not resume is refused over
        if plan.lock is not None:
            plan.lock.take()
        if persist_path is not None and not fresh:
            held = _stored_for(persist_path, resume)
            plan.stored = held if resume else None
        elif fresh:
            # the state it replaces is not read, but must be a file that a state can replace
            check_state_file(persist_path, "--persist")
        _plan_files(plan, strategy_file, bundle_path, default_bundle, default_strategy,
                    write_default_bundle)
        if held is not None and not resume:
            # told how it goes on, by the calendar of its bundle's data when this run has them
            same_data = held.bundle == plan.digest
            if same_data:
                _check_stored(plan, held, "--persist")
            refuse_stored(persist_path, held, plan.data_proxy if same_data else None)
        _plan_days(plan, start, end, cash, end_date is not None)
    except BaseException:
        plan.release()
        raise
    if persist_path is not None:
        # what tells this run's state from an earlier run's in the persist folder
        plan.run_id = (plan.stored.id if plan.stored is not None and plan.stored.id
                       else secrets.token_hex(8))
    return plan


def _stored_for(persist_path, resume):
    """The stored run the persist folder holds, read whole (None when it holds none): the one a
    resume goes on from, or the one a run that does not resume is refused over, with the advice
    that goes on (a damaged state is refused as such)."""
    stored = stored_run(persist_path, "--resume" if resume else "--persist")
    if resume and stored is None:
        if not os.path.isdir(persist_path):
            raise RunError("there is no persist folder {}: no stored state to resume from"
                           .format(persist_path), "--resume")
        raise RunError("the persist folder {} holds no stored state to resume from".format(
            persist_path), "--resume")
    return stored


def _plan_files(plan, strategy_file, bundle_path, default_bundle, default_strategy,
                write_default_bundle):
    """The strategy file and the bundle of the run: those given, else the stored run's, else
    the defaults; the bundle opened, and digested for a persist folder."""
    stored = plan.stored
    if strategy_file is None and stored is not None and not stored.recorded:
        raise RunError("the state file {} records no strategy file (it was stored before runs "
                       "recorded theirs): give --strategy with that run's, or {}".format(
                           os.path.join(plan.persist_path, STATE_KEY), START_OVER), "--strategy")
    if strategy_file is None and stored is not None:
        if not os.path.isfile(stored.strategy):
            raise RunError("the strategy file {} of the run stored in {} is gone: give "
                           "--strategy".format(stored.strategy, plan.persist_path), "--strategy")
        strategy_file = stored.strategy
    strategy_file = strategy_file or default_strategy
    stored_bundle = False
    if bundle_path is None and stored is not None and stored.bundle_folder is not None:
        bundle_path, stored_bundle = stored.bundle_folder, True
    if strategy_file is None:
        raise RunError("a run needs a strategy file", "--strategy")
    plan.source = _read_source(strategy_file)
    if bundle_path is None and write_default_bundle is not None:
        bundle_path, default_bundle = write_default_bundle(), True
    if bundle_path is None:
        raise RunError("a run needs a bundle", "--bundle")
    plan.strategy_file, plan.bundle_path = strategy_file, bundle_path
    plan.default_bundle = bool(default_bundle)
    plan.data_proxy, plan.digest = _open_bundle(
        bundle_path, plan.persist_path if stored_bundle else None, plan.persist_path is not None)
    if stored is not None and stored.bundle is not None and stored.bundle != plan.digest:
        if stored_bundle:
            raise RunError(
                "the bundle folder {} of the run stored in {} no longer holds that run's data: "
                "give --bundle with that run's bundle".format(bundle_path, plan.persist_path),
                "--bundle")
        raise RunError(
            "{} is not the bundle of the run stored in {} (its data differ from that run's "
            "bundle, {}): resume over that run's bundle, or {}".format(
                bundle_path, plan.persist_path, stored.bundle_text(), START_OVER), "--bundle")
    if stored is not None:
        _check_stored(plan, stored, "--resume")


def _check_stored(plan, stored, option):
    """Refuses, as damaged, a stored run over the plan's bundle, which holds its data, when what
    it stored is not what that data tells: its account holds a position in no instrument of the
    bundle, its day is no trading day, or the last trading day it recorded is not the last of its
    days."""
    proxy = plan.data_proxy
    try:
        check_days(stored, lambda first, last: proxy.get_trading_dates(first, last or _LAST))
    except ValueError as exc:
        raise damaged(plan.persist_path, exc, option) from None
    for order_book_id in stored.position_ids:
        instrument = proxy.instruments(order_book_id)
        if getattr(instrument, "order_book_id", None) != order_book_id:
            raise damaged(plan.persist_path, "its part 'account' cannot be put back: it holds a "
                          "position in {}, which is no instrument of the run's bundle".format(
                              order_book_id), option)


def _plan_days(plan, start, end, cash, end_given):
    """The run's first and last day, its days and its cash: for a resume, the stored run's first
    day and cash, its last day unless another is given, and the days after the one stored."""
    stored, proxy = plan.stored, plan.data_proxy

    def first_trading_day(day):
        days = proxy.get_trading_dates(day, _LAST)
        return days[0] if days else None

    if stored is not None:
        if stored.start is not None:
            if start is not None and first_trading_day(start) != first_trading_day(stored.start):
                raise RunError(
                    "{} is not the first day of the run stored in {}, {}: a resumed run keeps "
                    "its first day (leave --start out, or give {})".format(
                        start, plan.persist_path, stored.start, stored.start), "--start")
            start = stored.start
        if stored.cash is not None:
            if cash is not None and _check_cash(cash) != stored.cash:
                raise RunError(
                    "{!r} is not the starting cash of the run stored in {}, {!r}: a resumed run "
                    "keeps its cash (leave --cash out, or give {!r})".format(
                        cash, plan.persist_path, stored.cash, stored.cash), "--cash")
            cash = stored.cash
        if end is not None and end < stored.day:
            raise RunError(
                "the last day {} is before {}, the last day stored in {}: a resumed run goes on "
                "after that day".format(end, stored.day, plan.persist_path), "--end")
        if finished(stored, proxy, end) and not (end_given and end > stored.day):
            # an --end that was given is at fault; without one, the stored run has ended (one
            # given past the day stored runs no day: the run ends with what is stored)
            raise RunError(
                "the run stored in {} already reached its last day, {}: give a later --end to go "
                "on".format(plan.persist_path, stored.day), "--end" if end_given else "--resume")
        if end is None:
            end = stored.end
    plan.cash = DEFAULT_CASH if cash is None else _check_cash(cash)
    if start is not None and end is not None and end < start:
        raise RunError("the last day {} is before the first day {}".format(end, start), "--end")
    days = list(proxy.get_trading_dates(start or _FIRST, end or _LAST))
    if stored is None and not days:
        _refuse_range(plan.bundle_path, proxy, start, end)
    plan.first, plan.last = (start or days[0], end or days[-1]) if days else (start, end)
    plan.last_day = days[-1] if days else None
    if stored is not None:
        days = [day for day in days if day > stored.day]
    plan.days = days


def _refuse_range(bundle_path, proxy, start, end):
    """Refuses a range without a trading day, naming the option that put it off the bundle's
    days."""
    days = proxy.get_trading_dates(_FIRST, _LAST)
    if not len(days):
        raise RunError("the bundle {} has no trading day".format(bundle_path), "--bundle")
    option = "--end" if end is not None and end < days[0] else "--start"
    raise RunError("the bundle has no trading day from {} to {}: its days run from {} to {}"
                   .format(start or days[0], end or days[-1], days[0], days[-1]), option)

