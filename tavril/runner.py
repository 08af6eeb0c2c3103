"""A small runner: one strategy over one data bundle, day by day, as a daily back test.

``run(strategy_file, bundle_path, start_date, end_date)`` builds the run's objects the way the
engine expects them (environment, event bus, data proxy over the bundle, universe, context, bar
map, stock account, loader, persistence), loads the strategy, and then drives it through the
phases of each trading day, publishing the day's events on the bus::

    init                   ON_INIT          (once, before the first day)
    before_trading         BEFORE_TRADING   PRE_BEFORE_TRADING, BEFORE_TRADING, POST_BEFORE_TRADING
    handle_bar             ON_BAR           PRE_BAR, BAR, POST_BAR
    scheduled jobs         SCHEDULED        PRE_SCHEDULED, POST_SCHEDULED
    (matching)
    after_trading          AFTER_TRADING    PRE_AFTER_TRADING, AFTER_TRADING, POST_AFTER_TRADING
    (settlement)                            PRE_SETTLEMENT, SETTLEMENT, POST_SETTLEMENT

The phases before the open run at 09:00; the day bar, and everything after it, at 15:00. Orders
are matched at the close of the day's bar, after handle_bar and the scheduled jobs (a limit order
only when the close is at or better than its limit), and each fill moves the stock account's cash
and positions; what is still open after trading is cancelled.

With a persist folder, the state of the run (the context, the universe, the scheduler and the
stock account) is stored once a day is over, as one whole day in one file, together with what
defines the run: its first day, its starting cash and a digest of its bundle. A run stopped at
any moment, then resumed, goes on from the end of the last day stored and ends as the run without
a break would have; a resume whose options or bundle contradict the stored run is refused before
anything is touched. A resumed run calls the strategy's ``init`` again and then puts the stored
state back over what it did; orders that ``init`` places are not placed again.

An error that leaves a strategy callback reaches the caller as the runner's ``CustomException``,
whose record lists the strategy's own lines; so does a strategy that asks to exit (``exit()``,
``raise SystemExit``), which cannot end a run. A run that cannot start or go on for a reason the
user can act on raises ``RunError``. Either carries, in ``run_stop``, where the run stopped.
"""
import base64
import binascii
import contextlib
import datetime
import hashlib
import inspect
import json
import logging
import math
import os
import sys
import tempfile

from tavril.const import DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, ORDER_TYPE, PERSIST_MODE, SIDE
from tavril.core.broker import Broker
from tavril.core.portfolio import Portfolio, StockAccount
from tavril.core.scheduler import Scheduler
from tavril.data.data_proxy import DAY_BAR_TIME
from tavril.environment import Environment, make_config
from tavril.events import EVENT, Event, EventBus
from tavril.phase_guard import ExecutionContext

__all__ = ["run", "Run", "RunReport", "RunError", "RunStop", "DEFAULT_CASH", "STATE_KEY",
           "stored_day"]

DEFAULT_CASH = 1000000.0
# the persist key under which one whole day of the run's state is stored
STATE_KEY = "run"
# the messages a strategy author reads stay English unless a run asks for another language
DEFAULT_LOCALES = ("en_US",)

# the times of day of a daily run: the phases before the open, and the day bar with everything
# after it
_BEFORE_OPEN = datetime.time(9, 0)
_DAY_BAR = DAY_BAR_TIME

# the ends of every range of days
_FIRST, _LAST = datetime.date(1900, 1, 1), datetime.date(2999, 12, 31)

# the strategy's callbacks after init, with the arguments the runner passes them
_CALLBACKS = (("init", ("context",)), ("before_trading", ("context",)),
              ("handle_bar", ("context", "bar_dict")), ("after_trading", ("context",)))


class RunError(Exception):
    """A run that cannot start or go on, for a reason the user can act on; the text says what and
    where. `option` names the command-line option whose value is at fault, if one is."""

    def __init__(self, message, option=None):
        super().__init__(message)
        self.option = option


class RunStop(object):
    """Where a run stopped before its end: the trading day (None before the first), the step it was
    in (a callback's name, "loading", "matching orders" or "storing the day"), the last day stored
    in the persist folder (None when there is none), and the report of what it did until then.

    `ours` tells whether that stored day is this run's (or the run it resumed): a run that starts
    over leaves the earlier run's state in place until it stores a day of its own. `resumable` is
    False when the stored state cannot be put back, so that resuming would fail the same way."""

    def __init__(self, day, step, stored, report, ours=True, resumable=True):
        self.day = day
        self.step = step
        self.stored = stored
        self.report = report
        self.ours = ours
        self.resumable = resumable


class RunReport(object):
    """What a run saw and did: the days run, the strategy's log lines, the orders with their fills,
    the plot series, the positions and the cash at the end."""

    def __init__(self):
        self.days = []  # datetime.date of each day run, in order
        self.log = []  # (day, level name, text) of each line the strategy logged
        self.orders = []  # every order placed, in order
        self.fills = []  # (day, order, quantity, price)
        self.plots = {}  # series name -> {datetime: value}
        self.positions = {}  # order book id -> quantity held at the end
        self.cash = None
        self.value = None  # cash plus the positions at their last close
        self.resumed_from = None  # the last day stored before this run, when it resumed
        self.context = None  # the strategy's context, as the run left it

    def lines(self):
        """The report as text lines."""
        out = []
        if self.days:
            out.append("days: {} trading days, {} .. {}".format(len(self.days), self.days[0],
                                                                self.days[-1]))
        else:
            out.append("days: none")
        if self.resumed_from is not None:
            out.append("resumed after {}".format(self.resumed_from))
        out.append("strategy log ({} lines):".format(len(self.log)))
        out.extend("  {} {:<7} {}".format(day, level, text) for day, level, text in self.log)
        out.append("orders ({}):".format(len(self.orders)))
        for order in self.orders:
            price = "at market" if order.type == ORDER_TYPE.MARKET else "limit {:.4f}".format(order.price)
            filled = (" at {:.4f}".format(order.avg_price) if order.filled_quantity else "")
            day = order.datetime.date() if order.datetime is not None else "-"
            out.append("  {} {:<12} {:<4} {:>8g} {:<14} {}{}".format(
                day, order.order_book_id, order.side.name, order.quantity, price,
                order.status.name, filled))
        out.append("plots:")
        for name, points in self.plots.items():
            values = list(points.values())
            last = values[-1] if values else None
            out.append("  {}: {} points, last {}".format(name, len(points), _number(last)))
        out.append("positions: " + (", ".join("{} {:g}".format(k, v)
                                              for k, v in sorted(self.positions.items())) or "none"))
        if self.cash is not None:
            out.append("cash {:.2f}, value {:.2f}".format(self.cash, self.value))
        return out


def _number(value):
    try:
        return "{:.6g}".format(value)
    except (TypeError, ValueError):
        return repr(value)


class _LogCollector(logging.Handler):
    """Keeps the strategy's log lines, each with the trading day it was written on."""

    def __init__(self, report):
        super().__init__(logging.DEBUG)
        self._report = report

    def emit(self, record):
        try:
            trading_dt = Environment.get_instance().trading_dt
        except RuntimeError:  # no run set up
            trading_dt = None
        when = trading_dt.date() if trading_dt is not None else None
        self._report.log.append((when, record.levelname, record.getMessage()))


class _RecordingBroker(Broker):
    """The broker, keeping every order it was given for the report."""

    def __init__(self, report):
        super().__init__()
        self._report = report

    def submit_order(self, order):
        super().submit_order(order)
        self._report.orders.append(order)


def strategy_scope():
    """A new namespace holding the public names of the strategy API."""
    from tavril.api import core_calls, order_calls

    scope = {"__name__": "tavril.script_namespace"}
    for module in (core_calls, order_calls):
        for name in module.__all__:
            scope[name] = getattr(module, name)
    return scope


def _day(value):
    """The day of a date, a datetime or a pandas Timestamp; None stays None."""
    if value is None or type(value) is datetime.date:
        return value
    return value.date()


def missing_bundle_entry(path):
    """The first entry a bundle folder lacks, or None when it has every one it needs: the public
    funds' entries are needed together or not at all."""
    from tavril.data.bundle_writer import ENTRIES, PUBLIC_FUND_ENTRIES

    needed = [entry for entry in ENTRIES if entry not in PUBLIC_FUND_ENTRIES]
    if os.path.exists(os.path.join(path, PUBLIC_FUND_ENTRIES[0])):
        needed += PUBLIC_FUND_ENTRIES
    for entry in needed:
        if not os.path.exists(os.path.join(path, entry)):
            return entry
    return None


def _check_bundle(path):
    if not os.path.isdir(path):
        raise RunError("the bundle folder {} does not exist".format(path), "--bundle")
    missing = missing_bundle_entry(path)
    if missing is not None:
        what = "is empty" if not os.listdir(path) else "is not a data bundle"
        raise RunError("the bundle folder {} {}: it has no {}".format(path, what, missing),
                       "--bundle")


# The bundle's entries in the order the data source opens them, with the store of the data source
# that reads each (and its bar converter).
_BUNDLE_STORES = (
    ("stocks.bcolz", "DayBarStore", "StockBarConverter"),
    ("indexes.bcolz", "DayBarStore", "IndexBarConverter"),
    ("futures.bcolz", "DayBarStore", "FutureDayBarConverter"),
    ("funds.bcolz", "DayBarStore", "FundDayBarConverter"),
    ("instruments.pk", "InstrumentStore", None),
    ("original_dividends.bcolz", "DividendStore", None),
    ("trading_dates.bcolz", "TradingDatesStore", None),
    ("yield_curve.bcolz", "YieldCurveStore", None),
    ("split_factor.bcolz", "SimpleFactorStore", None),
    ("ex_cum_factor.bcolz", "SimpleFactorStore", None),
    ("st_stock_days.bcolz", "DateSet", None),
    ("suspended_days.bcolz", "DateSet", None),
    ("public_funds.bcolz", "DayBarStore", "PublicFundDayBarConverter"),
    ("public_fund_dividends.bcolz", "DividendStore", None),
    ("non_subscribable_days.bcolz", "DateSet", None),
    ("non_redeemable_days.bcolz", "DateSet", None),
)


def _damaged_entry(path):
    """The first of the bundle's files that its store cannot read, with the error; (None, None)
    when each reads on its own."""
    from tavril.data import bundle_reader
    from tavril.data.bundle_writer import PUBLIC_FUND_ENTRIES

    public_funds = os.path.exists(os.path.join(path, PUBLIC_FUND_ENTRIES[0]))
    for entry, store, converter in _BUNDLE_STORES:
        if entry in PUBLIC_FUND_ENTRIES and not public_funds:
            continue
        where = os.path.join(path, entry)
        args = (where,) if converter is None else (where, getattr(bundle_reader, converter))
        try:
            getattr(bundle_reader, store)(*args)
        except Exception as exc:
            return where, exc
    return None, None


def open_bundle(path):
    """The data proxy over the bundle in `path`. A bundle that cannot be read raises RunError
    naming the file at fault and what is wrong with it."""
    from tavril.data.bundle_reader import BaseDataSource
    from tavril.data.data_proxy import DataProxy

    try:
        return DataProxy(BaseDataSource(path))
    except Exception as exc:
        where, error = _damaged_entry(path)
        if where is None:
            where, error = path, exc
            what = "the bundle folder"
        else:
            what = "the bundle file"
        raise RunError("{} {} cannot be read: {}: {}".format(
            what, where, type(error).__name__, error), "--bundle") from None


def bundle_digest(path):
    """A digest of the data of the bundle in `path`: the names, sizes and bytes of the files of
    its entries. The same bundle written to another folder gives the same digest."""
    from tavril.data.bundle_writer import ENTRIES

    digest = hashlib.sha256()
    for entry in ENTRIES:
        top = os.path.join(path, entry)
        if os.path.isdir(top):
            names = []
            for folder, subfolders, files in os.walk(top):
                subfolders.sort()
                names.extend(os.path.relpath(os.path.join(folder, name), path)
                             for name in sorted(files))
        elif os.path.exists(top):
            names = [entry]
        else:
            continue
        for name in names:
            with open(os.path.join(path, name), "rb") as data:
                size = os.fstat(data.fileno()).st_size
                digest.update("{}\0{}\0".format(name.replace(os.sep, "/"), size).encode(
                    "utf-8", "surrogateescape"))
                for block in iter(lambda: data.read(1 << 20), b""):
                    digest.update(block)
    return "sha256:" + digest.hexdigest()


def _check_cash(cash):
    try:
        amount = float(cash)
    except (TypeError, ValueError):
        amount = math.nan
    if not (math.isfinite(amount) and amount > 0):
        raise RunError("the starting cash must be a positive amount, not {!r}".format(cash),
                       "--cash")
    return amount


class StoredRun(object):
    """What a persist folder holds: the last day stored, what defines the run that stored it (its
    first day, its starting cash and the digest of its bundle; each None in a state stored
    without it) and the states of its parts by name."""

    def __init__(self, day, start, cash, bundle, states):
        self.day = day
        self.start = start
        self.cash = cash
        self.bundle = bundle
        self.states = states


class RunState(object):
    """The state of the run at the end of one trading day, as one persistable object: the day,
    what defines the run, and the states of the run's own persistable objects, stored together
    under one key so that the persist folder always holds one whole day.

    The state is the UTF-8 bytes of a JSON object: "day" (YYYY-MM-DD); "run", what defines the
    run: "start" (its first day, YYYY-MM-DD), "cash" (its starting cash) and "bundle" (the digest
    of its bundle's data); and "states", the name of each part to its state in base 64 (a part
    with nothing to store has no entry).
    """

    def __init__(self, parts, definition):
        self._parts = parts  # (name, persistable object) pairs
        self._definition = definition  # the "run" object of the document
        self.day = None  # the day whose end the objects are at; None before the first
        self.failure = None  # what stopped the last get_state, which the registry only logs

    def get_state(self):
        if self.day is None:
            return b""
        states = {}
        for name, part in self._parts:
            try:
                state = part.get_state()
            except Exception as exc:
                self.failure = exc
                raise
            if state:
                states[name] = base64.b64encode(state).decode("ascii")
        return json.dumps({"day": self.day.isoformat(), "run": self._definition,
                           "states": states}, sort_keys=True).encode("utf-8")

    def set_state(self, state):
        stored = self.parse(state)
        for name, part in self._parts:
            if name in stored.states:
                try:
                    part.set_state(stored.states[name])
                except Exception as exc:
                    raise ValueError("its part {!r} cannot be put back: {}: {}".format(
                        name, type(exc).__name__, exc)) from exc
        self.day = stored.day

    @staticmethod
    def parse(state):
        """The StoredRun of a stored state; ValueError when it is not one."""
        try:
            document = json.loads(state.decode("utf-8"))
            day = datetime.date.fromisoformat(document["day"])
            states = {name: base64.b64decode(text.encode("ascii"), validate=True)
                      for name, text in document["states"].items()}
            definition = document.get("run")
            start = cash = bundle = None
            if definition is not None:
                start = datetime.date.fromisoformat(definition["start"])
                cash, bundle = definition["cash"], definition["bundle"]
                if (not isinstance(cash, (int, float)) or isinstance(cash, bool)
                        or not isinstance(bundle, str)):
                    raise TypeError("the run is {!r}".format(definition))
                cash = float(cash)
        except (ValueError, KeyError, TypeError, AttributeError, binascii.Error) as exc:
            raise ValueError("not the stored state of a run ({}: {})".format(
                type(exc).__name__, exc)) from None
        return StoredRun(day, start, cash, bundle, states)


class _CheckedProvider(object):
    """The persist provider, telling whether the last store went through, and what stopped it,
    which the registry only logs."""

    def __init__(self, provider):
        self._provider = provider
        self.stored = False
        self.failure = None

    def store(self, key, value):
        try:
            self._provider.store(key, value)
        except Exception as exc:
            self.failure = exc
            raise
        self.stored = True

    def load(self, key, large_file=False):
        return self._provider.load(key)


_START_OVER = "start over with --fresh, which replaces it once the new run has stored its first day"


def stored_run(persist_path, option=None):
    """The StoredRun the persist folder holds, or None when it holds none. A state file that
    cannot be read or is not one raises RunError naming it (and `option`, the command-line
    option in whose light it was read)."""
    from tavril.utils.folder_shelf import DiskPersistProvider

    path = os.path.join(persist_path, STATE_KEY)
    if not os.path.isdir(persist_path) or not os.path.exists(path):
        return None
    try:
        state = DiskPersistProvider(persist_path).load(STATE_KEY)
    except OSError as exc:
        raise RunError("the state file {} cannot be read: {}".format(
            path, exc.strerror or exc), option) from None
    if not state:
        return None
    try:
        return RunState.parse(state)
    except ValueError as exc:
        raise RunError("the state file {} is damaged: {}; it cannot be resumed: {}".format(
            path, exc, _START_OVER), option) from None


def stored_day(persist_path):
    """The last day whose state the persist folder holds, or None when it holds none. A state
    file that is not one raises RunError naming it."""
    stored = stored_run(persist_path)
    return stored.day if stored is not None else None


def _stored_on_disk(persist_path):
    """The last day the persist folder holds, as its file says: a run stopped while it stored a
    day may or may not have stored it."""
    if persist_path is None:
        return None
    try:
        return stored_day(persist_path)
    except RunError:
        return None


def _check_writable(persist_path):
    """Makes the persist folder if need be and writes a file into it, so that a folder where the
    state cannot be stored is refused before the first day."""
    try:
        os.makedirs(persist_path, exist_ok=True)
        with tempfile.TemporaryFile(dir=persist_path):
            pass
    except OSError as exc:
        raise RunError("the persist folder {} cannot be written: {}".format(
            persist_path, exc.strerror or exc), "--persist") from None


@contextlib.contextmanager
def _phase(phase, strategy_file):
    """The execution phase around strategy code. Its errors come out as the strategy's
    CustomException, and so does a request to exit (``exit()``, ``quit()``, ``raise
    SystemExit``): a strategy cannot end the run. An interruption (Ctrl-C) stays what it is."""
    from tavril.utils.exception import CustomException

    try:
        with ExecutionContext(phase):
            yield
    except BaseException as exc:
        error = exc
        if isinstance(exc, CustomException):
            error = exc.error.exc_val
            if not isinstance(error, BaseException) or isinstance(error, Exception):
                raise
            error = error.with_traceback(exc.error.exc_tb)
        elif isinstance(exc, Exception):
            raise
        if isinstance(error, KeyboardInterrupt):
            raise error from None
        raise _strategy_failure(error, strategy_file) from None


def _strategy_failure(error, strategy_file):
    """The strategy's CustomException reporting `error`, which is no Exception (an exit request,
    or a class of the strategy's own deriving from BaseException)."""
    from tavril.utils import create_custom_exception
    from tavril.utils.exception import patch_user_exc

    failure = create_custom_exception(type(error), patch_user_exc(error), error.__traceback__,
                                      strategy_file)
    if isinstance(error, SystemExit):
        failure.error.set_msg("the strategy asked to exit (exit code {!r}); a strategy cannot end "
                              "a run".format(error.code))
    return failure


@contextlib.contextmanager
def _working_directory(path):
    saved = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(saved)


class Run(object):
    """The objects of one run, built over a bundle, and the steps that drive a loaded strategy."""

    def __init__(self, strategy_file, bundle_path, start_date=None, end_date=None,
                 persist_path=None, cash=None, locales=None, resume_from=None):
        """`cash` None is the default starting cash. `resume_from`, the StoredRun of the persist
        folder, makes the run go on from the day after the one stored, with the stored run's
        first day and cash: options and a bundle that contradict it raise RunError, before the
        persist folder is touched."""
        # Loading the API fills its public name lists before a strategy sees them.
        from tavril.api import core_calls, order_calls  # noqa: F401
        from tavril.core.run_view import StrategyContext
        from tavril.core.subscription_set import StrategyUniverse
        from tavril.model.bar import BarMap
        from tavril.utils.chart_series import PlotStore
        from tavril.utils.folder_shelf import DiskPersistProvider
        from tavril.utils.i18n import localization
        from tavril.utils.state_keeper import CoreObjectsPersistProxy, PersistHelper

        start, end = _day(start_date), _day(end_date)
        localization.set_locale(list(locales or DEFAULT_LOCALES))
        self.strategy_file = strategy_file
        self.bundle_path = bundle_path
        self.persist_path = persist_path
        self.data_proxy = open_bundle(bundle_path)
        digest = bundle_digest(bundle_path) if persist_path is not None else None
        if resume_from is not None:
            start, cash = self._stored_settings(resume_from, digest, start, end, cash)
        cash = DEFAULT_CASH if cash is None else _check_cash(cash)
        if start is not None and end is not None and end < start:
            raise RunError("the last day {} is before the first day {}".format(end, start),
                           "--end")
        self.report = RunReport()
        self.event_bus = EventBus()
        self.config = make_config(frequency="1d", strategy_file=strategy_file,
                                  start_date=start, end_date=end,
                                  accounts={DEFAULT_ACCOUNT_TYPE.STOCK.name: cash})
        self.broker = _RecordingBroker(self.report)
        self.account = StockAccount(cash)
        self.portfolio = Portfolio(self.broker, {DEFAULT_ACCOUNT_TYPE.STOCK.name: self.account})
        self.plots = PlotStore()
        self.env = Environment(config=self.config, event_bus=self.event_bus,
                               data_proxy=self.data_proxy, broker=self.broker,
                               portfolio=self.portfolio, plot_store=self.plots)
        # the universe registers itself on the environment's bus, so it comes after it
        self.env.universe = StrategyUniverse()
        self.context = StrategyContext()
        self.bar_map = BarMap(self.data_proxy, "1d")
        self.scheduler = Scheduler()
        self.scope = None
        self.day = None  # the trading day being run
        self.step = "loading"  # what the run is doing on that day

        self.calendar = list(self.data_proxy.get_trading_dates(start or _FIRST, end or _LAST))
        # the run's settings name the days of its range
        base = self.config.base
        if self.calendar:
            base.start_date = base.start_date or self.calendar[0]
            base.end_date = base.end_date or self.calendar[-1]
        if resume_from is not None:
            self.calendar = [day for day in self.calendar if day > resume_from.day]

        self.persist_helper = self.persist_provider = self.state = None
        # whether the persist folder holds this run's state (or that of the run it resumes)
        self.holds_run = resume_from is not None
        self.resumable = True  # False once the stored state could not be put back
        if persist_path is not None:
            _check_writable(persist_path)
            self.persist_provider = _CheckedProvider(DiskPersistProvider(persist_path))
            definition = {"start": base.start_date and base.start_date.isoformat(),
                          "cash": cash, "bundle": digest}
            self.state = RunState([("context", self.context), ("universe", self.env.universe),
                                   ("core", CoreObjectsPersistProxy(self.scheduler)),
                                   ("account", self.account)], definition)
            # the runner stores the state itself, once a day is over
            helper = PersistHelper(self.persist_provider, self.event_bus,
                                   PERSIST_MODE.ON_NORMAL_EXIT)
            helper.register(STATE_KEY, self.state)
            self.persist_helper = helper
            if resume_from is not None:
                self.state.day = resume_from.day

        bus = self.event_bus
        bus.add_listener(EVENT.BEFORE_TRADING, self._before_trading)
        bus.add_listener(EVENT.BAR, self._handle_bar)
        bus.add_listener(EVENT.AFTER_TRADING, self._after_trading)
        bus.add_listener(EVENT.AFTER_TRADING, self._cancel_open_orders)

    def _first_trading_day(self, day):
        days = self.data_proxy.get_trading_dates(day, _LAST)
        return days[0] if days else None

    def _stored_settings(self, stored, digest, start, end, cash):
        """The first day and the starting cash of a run that resumes `stored`: the stored run's.
        A bundle other than the stored run's, or an option that says otherwise, raises
        RunError."""
        if stored.bundle is not None and stored.bundle != digest:
            raise RunError(
                "{} is not the bundle of the run stored in {} (its data differ): resume over "
                "that run's bundle, or {}".format(self.bundle_path, self.persist_path,
                                                  _START_OVER), "--bundle")
        if stored.start is not None:
            if start is not None and (self._first_trading_day(start)
                                      != self._first_trading_day(stored.start)):
                raise RunError(
                    "{} is not the first day of the run stored in {}, {}: a resumed run keeps "
                    "its first day (leave --start out, or give {})".format(
                        start, self.persist_path, stored.start, stored.start), "--start")
            start = stored.start
        if stored.cash is not None:
            if cash is not None and _check_cash(cash) != stored.cash:
                raise RunError(
                    "{!r} is not the starting cash of the run stored in {}, {!r}: a resumed run "
                    "keeps its cash (leave --cash out, or give {!r})".format(
                        cash, self.persist_path, stored.cash, stored.cash), "--cash")
            cash = stored.cash
        if end is not None and end < stored.day:
            raise RunError(
                "the last day {} is before {}, the last day stored in {}: a resumed run goes on "
                "after that day".format(end, stored.day, self.persist_path), "--end")
        return start, cash

    # loading and starting

    def load(self, safe_mode=True):
        """Loads the strategy file into a new namespace holding the strategy API.

        Local modules resolve against the strategy's own folder, as for a script: the sandbox
        polices the files there, and the run imports them from there.
        """
        from tavril.core.script_intake import FileStrategyLoader
        from tavril.utils.transformer import ast_parse

        self.step = "loading"
        if safe_mode:
            with open(self.strategy_file, encoding="utf-8-sig") as source:
                code = source.read()
            with _working_directory(os.path.dirname(os.path.abspath(self.strategy_file))):
                ast_parse(code, safe_mode)
        scope = strategy_scope()
        scope["scheduler"] = self.scheduler
        # the strategy's top-level code runs in the global phase, where the API refuses calls
        # that need a trading day
        with _phase(EXECUTION_PHASE.GLOBAL, self.strategy_file):
            self.scope = FileStrategyLoader(self.strategy_file).load(scope, False)
        self._check_callbacks()

    def _check_callbacks(self):
        """Refuses a callback that cannot take the arguments the runner passes it, at the line of
        its definition."""
        for name, arguments in _CALLBACKS:
            func = self.scope.get(name)
            if func is None:
                continue
            problem = _misfit(func, arguments)
            if problem is not None:
                raise self._refusal(func, TypeError("{}() should take ({}): {}".format(
                    name, ", ".join(arguments), problem)))

    def _refusal(self, func, error):
        """The strategy's CustomException reporting `error` at the definition of `func`."""
        from tavril.utils import create_custom_exception
        from tavril.utils.exception import patch_user_exc

        exc = create_custom_exception(type(error), patch_user_exc(error), None,
                                      self.strategy_file)
        code = getattr(func, "__code__", None)
        if code is not None:
            exc.error.add_stack_info(code.co_filename, code.co_firstlineno, code.co_name,
                                     _source_line(code.co_filename, code.co_firstlineno))
        return exc

    def _call(self, name, phase, *args):
        func = self.scope.get(name)
        if func is None:
            return
        self.step = name
        with _phase(phase, self.strategy_file):
            func(self.context, *args)

    def init(self):
        """The strategy's init, at the opening time of the run's first day (of the day after the
        last one stored, for a resumed run)."""
        first = self.calendar[0] if self.calendar else (self.stored or datetime.date.today())
        self.env.trading_dt = self.env.calendar_dt = _at(first, _BEFORE_OPEN)
        self._call("init", EXECUTION_PHASE.ON_INIT)

    @property
    def stored(self):
        """The last day stored in the persist folder by this run or the one it resumes."""
        return self.state.day if self.state is not None else None

    def restore(self):
        """Gives every registered object its stored state (after init, so that it wins). The
        orders init placed are withdrawn: the stored state holds what they did."""
        if not self.holds_run:
            raise ValueError("only a run built to resume stored state can restore it")
        bus = self.event_bus
        placed_in_init = [order for order in self.report.orders]
        for order in placed_in_init:
            self.broker.cancel_order(order)
        del self.report.orders[:]
        bus.publish_event(Event(EVENT.PRE_SYSTEM_RESTORED))
        try:
            self.persist_helper.restore()
        except Exception as exc:
            self.resumable = False
            raise RunError("the state file {} is damaged: {}: {}; it cannot be resumed: {}".format(
                os.path.join(self.persist_path, STATE_KEY), type(exc).__name__, exc,
                _START_OVER)) from exc
        bus.publish_event(Event(EVENT.POST_SYSTEM_RESTORED))
        self.report.resumed_from = self.stored

    # one day

    def run_day(self, day):
        env, bus = self.env, self.event_bus
        self.day = day
        env.trading_dt = env.calendar_dt = _at(day, _BEFORE_OPEN)
        for kind in (EVENT.PRE_BEFORE_TRADING, EVENT.BEFORE_TRADING, EVENT.POST_BEFORE_TRADING):
            bus.publish_event(Event(kind))
        env.trading_dt = env.calendar_dt = _at(day, _DAY_BAR)
        self.bar_map.update_dt(env.calendar_dt)
        for kind in (EVENT.PRE_BAR, EVENT.BAR, EVENT.POST_BAR):
            bus.publish_event(Event(kind, bar_dict=self.bar_map))
        # the jobs run on the day's bar too: their orders are matched with handle_bar's
        bus.publish_event(Event(EVENT.PRE_SCHEDULED))
        self.step = "scheduled jobs"
        with _phase(EXECUTION_PHASE.SCHEDULED, self.strategy_file):
            self.scheduler.run_due(env.trading_dt, self.context)
        bus.publish_event(Event(EVENT.POST_SCHEDULED))
        self._match()
        for kind in (EVENT.PRE_AFTER_TRADING, EVENT.AFTER_TRADING, EVENT.POST_AFTER_TRADING,
                     EVENT.PRE_SETTLEMENT, EVENT.SETTLEMENT, EVENT.POST_SETTLEMENT):
            bus.publish_event(Event(kind))
        self.report.days.append(day)

    def store_day(self, day):
        """Stores the state at the end of `day`; RunError when it could not be stored."""
        if self.persist_helper is None:
            return
        self.step = "storing the day"
        stored_before, provider, state = self.state.day, self.persist_provider, self.state
        state.day = day
        provider.stored, provider.failure, state.failure = False, None, None
        self.persist_helper.persist()
        if not provider.stored:
            state.day = stored_before
            failure = provider.failure or state.failure
            reason = ("nothing was stored" if failure is None
                      else "{}: {}".format(type(failure).__name__, failure))
            raise RunError("the state of {} could not be stored in {}: {}".format(
                day, self.persist_path, reason))
        self.holds_run = True

    def _before_trading(self, event):
        self._call("before_trading", EXECUTION_PHASE.BEFORE_TRADING)

    def _handle_bar(self, event):
        self._call("handle_bar", EXECUTION_PHASE.ON_BAR, event.bar_dict)

    def _after_trading(self, event):
        self._call("after_trading", EXECUTION_PHASE.AFTER_TRADING)

    def _match(self):
        """Fills the open orders at the close of the day's bar: market orders always, limit orders
        when the close is at or better than the limit. A suspended instrument fills nothing."""
        self.step = "matching orders"
        day = self.env.trading_dt.date()
        for order in self.broker.get_open_orders():
            bar = self.bar_map[order.order_book_id]
            price = float(bar.close)
            if price != price or not bar.volume:
                continue
            limit = order.price
            if limit is not None and (price > limit if order.side is SIDE.BUY else price < limit):
                continue
            quantity = order.unfilled_quantity
            self.broker.fill_order(order, price)
            self.report.fills.append((day, order, quantity, price))

    def _cancel_open_orders(self, event):
        for order in self.broker.get_open_orders():
            self.broker.cancel_order(order)

    # the end

    def finish(self):
        """Fills in the report's plots, positions, cash and value, at the close of the last day
        run (of the last day stored, when a resumed run had no day left)."""
        report = self.report
        if not report.days and self.stored is not None:
            self.env.trading_dt = self.env.calendar_dt = _at(self.stored, _DAY_BAR)
        report.context = self.context
        report.plots = {name: dict(points) for name, points in self.plots.get_plots().items()}
        report.positions = {order_book_id: position.quantity
                            for order_book_id, position in self.account.positions.items()}
        report.cash = self.account.cash
        report.value = self.account.total_value
        return report


def _misfit(func, arguments):
    """Why `func` cannot be called with the positional `arguments`, or None when it can (or has
    no signature to tell)."""
    if not callable(func):
        return "it is {}, not a function".format(type(func).__name__)
    try:
        signature = inspect.signature(func)
    except (TypeError, ValueError):
        return None
    try:
        signature.bind(*arguments)
    except TypeError:
        return "it takes {}".format(signature)
    return None


def _source_line(filename, lineno):
    try:
        with open(filename, encoding="utf-8-sig") as source:
            for number, line in enumerate(source, 1):
                if number == lineno:
                    return line
    except (OSError, ValueError):
        pass
    return None


def _at(day, time):
    return datetime.datetime.combine(day, time)


class _Days(object):
    """The days as they are, in the shape of a progress bar."""

    def __init__(self, days):
        self._days = days

    def __enter__(self):
        return iter(self._days)

    def __exit__(self, *exc):
        return False


def run(strategy_file, bundle_path, start_date=None, end_date=None, persist_path=None,
        resume=False, safe_mode=True, cash=None, progress=None, locales=None, fresh=False):
    """Runs the strategy in `strategy_file` over the bundle in `bundle_path`; returns a RunReport.

    `start_date` and `end_date` are a ``datetime.date``, a datetime or a pandas Timestamp (default:
    the bundle's first and last trading day); days outside the bundle are left out. `cash` is the
    starting cash, a positive amount (default 1,000,000). `persist_path` is the folder that keeps
    the run's state. `resume` goes on from the state it holds, from the day after the one stored,
    with the stored run's first day and cash: a `start_date` or `cash` other than the stored
    run's, an `end_date` before the day stored or a bundle other than the stored run's is
    refused. A run that does not resume refuses a folder that holds stored state unless `fresh`,
    which starts over: the stored state stays until the new run stores its first day.
    `safe_mode` polices the source with the sandbox before it runs. `progress`, when given, is
    called with the list of days and must give a context manager that yields them (a click
    progress bar does).

    A run stopped early raises; its exception carries a ``RunStop`` in ``run_stop``.
    """
    if resume and persist_path is None:
        raise ValueError("a run can only resume from a persist folder")
    if fresh and persist_path is None:
        raise ValueError("a run can only start over in a persist folder")
    if resume and fresh:
        raise ValueError("a run cannot both resume and start over")
    _check_bundle(bundle_path)
    stored = None
    if persist_path is not None and not fresh:
        stored = stored_run(persist_path, "--resume" if resume else "--persist")
        if resume and stored is None:
            raise RunError("the persist folder {} holds no stored state to resume from".format(
                persist_path), "--resume")
        if not resume and stored is not None:
            raise RunError(
                "the persist folder {} holds the state of a run stored after {}: resume it "
                "(--resume), or start over (--fresh)".format(persist_path, stored.day),
                "--persist")
    the_run = Run(strategy_file, bundle_path, start_date, end_date, persist_path, cash, locales,
                  resume_from=stored)
    if not the_run.calendar and not resume:
        days = the_run.data_proxy.get_trading_dates(_FIRST, _LAST)
        if not days:
            raise RunError("the bundle {} has no trading day".format(bundle_path), "--bundle")
        raise RunError("the bundle has no trading day from {} to {}: its days run from {} to {}"
                       .format(_day(start_date) or days[0], _day(end_date) or days[-1], days[0],
                               days[-1]), "--start")
    user_log = logging.getLogger("tavril.user")
    collector = _LogCollector(the_run.report)
    saved_level = user_log.level
    user_log.addHandler(collector)
    user_log.setLevel(logging.DEBUG)
    # the engine's messages for the strategy's author, each said once in a run
    once = _OncePerRun()
    author_log = logging.getLogger("tavril.user_system")
    author_log.addFilter(once)
    folder = os.path.dirname(os.path.abspath(strategy_file))
    sys.path.insert(0, folder)
    modules_before = set(sys.modules)
    depth = len(ExecutionContext.stack.stack)
    try:
        the_run.load(safe_mode)
        the_run.init()
        if resume:
            the_run.restore()
        the_run.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
        days = (progress or _Days)(the_run.calendar)
        with days as each_day:
            for day in each_day:
                the_run.run_day(day)
                the_run.store_day(day)
        return the_run.finish()
    except BaseException as exc:
        exc.run_stop = RunStop(the_run.day, the_run.step, _stored_on_disk(persist_path),
                               the_run.report, the_run.holds_run, the_run.resumable)
        raise
    finally:
        del ExecutionContext.stack.stack[depth:]
        if folder in sys.path:
            sys.path.remove(folder)
        _forget_local_modules(folder, modules_before)
        author_log.removeFilter(once)
        user_log.removeHandler(collector)
        user_log.setLevel(saved_level)


class _OncePerRun(logging.Filter):
    """Lets each warning through once: the same text again is left out."""

    def __init__(self):
        super().__init__()
        self._seen = set()

    def filter(self, record):
        if record.levelno < logging.WARNING:
            return True
        key = (record.levelno, record.getMessage())
        if key in self._seen:
            return False
        self._seen.add(key)
        return True


def _forget_local_modules(folder, modules_before):
    """Takes out of ``sys.modules`` the modules that a run imported from the strategy's folder
    (its local modules and packages), so that the next run imports those of its own folder."""
    folder = os.path.realpath(folder)
    for name in set(sys.modules) - modules_before:
        module = sys.modules.get(name)
        where = getattr(module, "__file__", None)
        if not isinstance(where, str):
            continue
        top = os.path.join(folder, name.partition(".")[0])
        where = os.path.realpath(where)
        if where == top + ".py" or where.startswith(top + os.sep):
            del sys.modules[name]
