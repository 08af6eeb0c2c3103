"""A small runner: one strategy over one data bundle, day by day, as a daily back test.

``run(strategy_file, bundle_path, start_date, end_date)`` builds the run's objects the way the
engine expects them (environment, event bus, data proxy over the bundle, universe, context, bar
map, stock account, persistence), loads the strategy (the text its plan read), and then drives it
through the phases of each trading day, publishing the day's events on the bus::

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

With a persist folder, the state of the run (the context, the universe, the scheduler and the stock
account) is stored once a day is over, as one whole day in one file, together with what defines the
run: its id, its first and last day, its last trading day, its starting cash, its strategy file,
its bundle folder, whether it runs without the sandbox and a digest of its bundle; a stored state
is put back only whole. A run stopped at any moment, then resumed, goes on from the end of the
last day stored and ends as the run without a break would have; what a resume is not given is the
stored run's, and a resume whose options or bundle contradict the stored run is refused before
anything is touched. A resumed run calls the strategy's ``init`` again and then puts the stored
state back over what it did; orders that ``init`` places are not placed again.

A run is worked out whole first, by ``plan_run`` (``tavril.run_plan``), without side effects:
its strategy, its bundle, its days, its cash and the stored run it goes on from; ``run_plan`` then
builds the objects and runs. A persist folder (``tavril.persist_folder``) serves one run at a
time: a run holds its lock from before it reads the stored state until after its last store. The
modules of the strategy's own folder are its run's (``tavril.local_modules``).

An error that leaves a strategy callback reaches the caller as the runner's ``CustomException``,
whose record lists the strategy's own lines; so does a strategy that asks to exit (``exit()``,
``raise SystemExit``), which cannot end a run. A run that cannot start or go on for a reason the
user can act on raises ``RunError``. Either carries, in ``run_stop``, where the run stopped.
"""
import contextlib
import datetime
import decimal
import inspect
import io
import logging
import numbers
import operator
import os

import numpy as np

from tavril.const import DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, ORDER_TYPE, PERSIST_MODE, SIDE
from tavril.core.broker import Broker
from tavril.core.portfolio import Portfolio, StockAccount
from tavril.core.scheduler import Scheduler
from tavril.data.data_proxy import DAY_BAR_TIME, traded
from tavril.environment import Environment, make_config
from tavril.events import EVENT, Event, EventBus
from tavril.phase_guard import ExecutionContext
from tavril import persist_folder
from tavril.local_modules import LocalModules
from tavril.persist_folder import (CheckedProvider, RunStop, START_OVER, make_persist_folder,
                                   refuse_stored, stored_day, stored_run)
from tavril.run_error import RunError
from tavril.run_plan import DAY_TEXT, DEFAULT_CASH, RunPlan, plan_run
from tavril.state_file import STATE_KEY, RunState, StoredRun, run_record

__all__ = ["run", "plan_run", "run_plan", "Run", "RunPlan", "RunReport", "RunError", "RunStop",
           "StoredRun", "DEFAULT_CASH", "STATE_KEY", "DAY_TEXT", "stored_run", "stored_day"]

# the messages a strategy author reads stay English unless a run asks for another language
DEFAULT_LOCALES = ("en_US",)

# the times of day of a daily run: the phases before the open, and the day bar with everything
# after it
_BEFORE_OPEN = datetime.time(9, 0)
_DAY_BAR = DAY_BAR_TIME

# the strategy's callbacks after init, with the arguments the runner passes them
_CALLBACKS = (("init", ("context",)), ("before_trading", ("context",)),
              ("handle_bar", ("context", "bar_dict")), ("after_trading", ("context",)))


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
        self.run_id = None  # what tells the run's state from other runs' in its persist folder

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
            price = ("at market" if order.type == ORDER_TYPE.MARKET
                     else "limit " + _fixed(order.price, 4))
            filled = " at " + _fixed(order.avg_price, 4) if order.filled_quantity else ""
            day = order.datetime.date() if order.datetime is not None else "-"
            out.append("  {} {:<12} {:<4} {:>8} {:<14} {}{}".format(
                day, order.order_book_id, order.side.name, _figure(order.quantity), price,
                order.status.name, filled))
        out.append("plots:")
        for name, points in self.plots.items():
            values = list(points.values())
            last = _figure(values[-1]) if values else None
            out.append("  {}: {} points, last {}".format(name, len(points), last))
        out.append("positions: " + (", ".join("{} {}".format(k, _figure(v))
                                              for k, v in sorted(self.positions.items())) or "none"))
        if self.cash is not None:
            out.append("cash {}, value {}".format(_fixed(self.cash, 2), _fixed(self.value, 2)))
        return out


# the significant digits of a quantity or a plotted value as the report prints it, where its whole
# part has fewer
_DIGITS = 12


def _decimal(value):
    """The number `value` as a Decimal, from its shortest decimal text: a float's repr (what reads
    back as it; for numpy's floats of other widths, the shortest digits that read back at that
    width: a float32's 0.1 is 0.1), an integer's digits, a Decimal as it is, a fraction worked out
    to more digits than the report prints (truncated, so that rounding it rounds the fraction),
    another kind of number as its float. A NaN or an infinity of any kind gives the Decimal's;
    None for what is no number, or a number that fails to say what it is."""
    try:
        if isinstance(value, decimal.Decimal):
            return decimal.Decimal(value)
        if not isinstance(value, numbers.Real):
            return None
        if isinstance(value, int):  # its digits, read without its class's own methods
            return decimal.Decimal(value)
        if isinstance(value, numbers.Integral):
            return decimal.Decimal(operator.index(value))
        if isinstance(value, float):
            return decimal.Decimal(float.__repr__(value))
        if isinstance(value, numbers.Rational):
            numerator, denominator = (operator.index(value.numerator),
                                      operator.index(value.denominator))
            if not denominator:
                return None
            # more digits than its whole part holds (a digit takes over three bits) and than
            # the report prints after it
            digits = max(abs(numerator).bit_length() - abs(denominator).bit_length(), 0) // 3 + 30
            context = decimal.Context(prec=digits, rounding=decimal.ROUND_DOWN,
                                      Emin=decimal.MIN_EMIN, Emax=decimal.MAX_EMAX)
            return context.divide(decimal.Decimal(numerator), decimal.Decimal(denominator))
        if isinstance(value, np.floating):  # its own width's shortest digits
            return decimal.Decimal(np.format_float_positional(value, trim="-"))
        return decimal.Decimal(float.__repr__(float(value)))  # another kind's: its float's
    except Exception:  # (a number of the strategy's own class that fails to convert)
        return None


def _written_out(number, exponent):
    """`number` rounded to a multiple of ten to the `exponent`, a tie away from zero as a person
    rounds the digits by hand, written out in full: never in exponent form, and a zero without a
    sign."""
    context = decimal.Context(prec=max(number.adjusted() - exponent + 2, 1),
                              rounding=decimal.ROUND_HALF_UP, Emin=decimal.MIN_EMIN,
                              Emax=decimal.MAX_EMAX)
    rounded = number.quantize(decimal.Decimal(1).scaleb(exponent), context=context)
    if not rounded:
        rounded = abs(rounded)
    return format(rounded, "f")


def _figure(value):
    """A quantity or a plotted value of the report: its shortest decimal text rounded to twelve
    significant digits, or to the unit where its whole part has more, written out in full without
    trailing zeros (1234567, 0.3, 13.5595, 0.000000001, 1e23 as 100000000000000000000000,
    123456789012345.67 as 123456789012346). What is no finite number is printed as it is (nan,
    inf)."""
    number = _decimal(value)
    if number is None or not number.is_finite():
        return _as_it_is(value, number)
    if not number:
        return "0"
    text = _written_out(number, min(number.adjusted() - _DIGITS + 1, 0))
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def _fixed(value, places):
    """A sum of money (two places) or a price (four): its shortest decimal text rounded to
    `places` decimals and written out in full (10000000000000000.00, 12.1800)."""
    number = _decimal(value)
    if number is None or not number.is_finite():
        return _as_it_is(value, number)
    return _written_out(number, -places)


def _as_it_is(value, number):
    """What is no finite number, `number` being its Decimal or None: a NaN or an infinity of any
    kind as Python writes a float's (nan, inf, -inf), anything else as Python writes it."""
    if number is not None:
        return "nan" if number.is_nan() else "-inf" if number.is_signed() else "inf"
    try:
        return repr(value)
    except Exception:  # (an object of the strategy's own class that fails to say what it is)
        return object.__repr__(value)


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




class _HeldBack(logging.Filter):
    """Holds back what a logger logs while it is entered; `let_through` logs it after all."""

    def __init__(self, name):
        super().__init__()
        self._logger = logging.getLogger(name)
        self._records = []

    def filter(self, record):
        self._records.append(record)
        return False

    def __enter__(self):
        self._logger.addFilter(self)
        return self

    def __exit__(self, *exc):
        self._logger.removeFilter(self)
        return False

    def let_through(self):
        records, self._records = self._records, []
        for record in records:
            self._logger.handle(record)


class _NoExit(object):
    """Strategy code that asks to exit (``exit()``, ``quit()``, ``raise SystemExit``) or raises
    any other exception that is no Exception has failed, as the strategy's CustomException: a
    strategy cannot end the run. An interruption (Ctrl-C) stays what it is. (A class, not a
    generator: an interruption while a generator's context is entered or left would leave the
    generator to be closed later, into this very conversion.)"""

    def __init__(self, strategy_file):
        self._strategy_file = strategy_file

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        from tavril.utils.exception import CustomException

        error = exc
        if exc is None or (isinstance(exc, Exception) and not isinstance(exc, CustomException)):
            return False
        if isinstance(exc, CustomException):
            error = exc.error.exc_val
            if not isinstance(error, BaseException) or isinstance(error, Exception):
                return False
            error = error.with_traceback(exc.error.exc_tb)
        if isinstance(error, KeyboardInterrupt):
            raise error from None
        raise _strategy_failure(error, self._strategy_file) from None


class _DamageMet(object):
    """Strategy code that met a damaged table of the bundle (which the data proxy notes in its
    ``damage``) ends as the bundle's failure once it returns, whatever it did with the error: one
    that catches the error and goes on, or raises another, still stops the run. An interruption
    stays what it is. (A class, as ``_NoExit`` is.)"""

    def __init__(self, data_proxy):
        self._data_proxy = data_proxy

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        damage = self._data_proxy.damage
        if damage is None or isinstance(exc, KeyboardInterrupt):
            return False
        # imported as the bundle was opened
        from tavril.data.bundle_folder import bundle_fault

        if exc is not None and bundle_fault(exc) is not None:
            return False
        raise damage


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
    """The objects of one run, built from its plan, and the steps that drive a loaded strategy."""

    def __init__(self, plan, locales=None, safe_mode=True):
        """Builds the run's objects from `plan`, a RunPlan; with a persist folder, makes it if
        need be and takes its lock, which the plan holds from then on. Each day stored records
        whether the strategy runs without the sandbox (`safe_mode` False)."""
        # Loading the API fills its public name lists before a strategy sees them.
        from tavril.api import core_calls, order_calls  # noqa: F401
        from tavril.core.run_view import StrategyContext
        from tavril.core.subscription_set import StrategyUniverse
        from tavril.model.bar import BarMap
        from tavril.utils.chart_series import PlotStore
        from tavril.utils.i18n import localization

        localization.set_locale(list(locales or DEFAULT_LOCALES))
        self.plan = plan
        self.persist_path = plan.persist_path
        self.strategy_file = plan.strategy_file
        self.bundle_path = plan.bundle_path
        self.data_proxy = plan.data_proxy
        self.calendar = list(plan.days)
        self.last_day = plan.last_day

        self.report = RunReport()
        self.event_bus = EventBus()
        self.config = make_config(frequency="1d", strategy_file=plan.strategy_file,
                                  start_date=plan.first, end_date=plan.last,
                                  accounts={DEFAULT_ACCOUNT_TYPE.STOCK.name: plan.cash})
        self.broker = _RecordingBroker(self.report)
        self.account = StockAccount(plan.cash)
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

        bus = self.event_bus
        bus.add_listener(EVENT.BEFORE_TRADING, self._before_trading)
        bus.add_listener(EVENT.BAR, self._handle_bar)
        bus.add_listener(EVENT.AFTER_TRADING, self._after_trading)
        bus.add_listener(EVENT.AFTER_TRADING, self._cancel_open_orders)

        self.persist_helper = self.persist_provider = self.state = None
        self.run_id = plan.run_id
        self.resumed = plan.stored is not None
        self.resumable = True  # False once the stored state could not be put back
        self.made_folders = []  # the persist folders this run made
        if plan.persist_path is not None:
            self._persist(plan, run_record(plan, unsafe=not safe_mode))

    def _persist(self, plan, definition):
        """Makes the persist folder if need be, takes its lock, and registers the run's state
        (stored with `definition`, what defines the run) for it; last, so that a folder the run
        makes is removed again however it fails."""
        from tavril.utils.folder_shelf import DiskPersistProvider
        from tavril.utils.state_keeper import CoreObjectsPersistProxy, PersistHelper

        held_since_the_plan = plan.lock.held
        self.made_folders = make_persist_folder(plan.persist_path, plan.lock)
        try:
            if not held_since_the_plan and plan.stored is None and not plan.fresh:
                # a folder that another run made, and stored into, since the plan saw none
                stored = stored_run(plan.persist_path, "--persist")
                if stored is not None:
                    refuse_stored(plan.persist_path, stored,
                                  plan.data_proxy if stored.bundle == plan.digest else None)
            stored_bytes = {STATE_KEY: plan.stored.raw} if self.resumed else None
            self.persist_provider = CheckedProvider(DiskPersistProvider(plan.persist_path),
                                                     stored_bytes)
            self.state = RunState([("context", self.context), ("universe", self.env.universe),
                                   ("core", CoreObjectsPersistProxy(self.scheduler)),
                                   ("account", self.account)], definition)
            # the runner stores the state itself, once a day is over
            helper = PersistHelper(self.persist_provider, self.event_bus,
                                   PERSIST_MODE.ON_NORMAL_EXIT)
            helper.register(STATE_KEY, self.state)
            self.persist_helper = helper
            if self.resumed:
                self.state.day = plan.stored.day
        except BaseException:
            persist_folder.remove_unused(self.made_folders)
            raise

    # loading and starting

    def load(self, safe_mode=True):
        """Loads the strategy into a new namespace holding the strategy API, from the text the
        plan read (as the file loader reads the file, and compiled under the file's path as it
        compiles it): the file is not opened again, so what runs is what the plan checked.

        Local modules resolve against the strategy's own folder, as for a script: the sandbox
        polices the files there, and the run imports them from there.
        """
        from tavril.utils.script_compiler import compile_strategy
        from tavril.utils.transformer import ast_parse

        self.step = "loading"
        code = self.plan.source
        if safe_mode:
            with _working_directory(os.path.dirname(os.path.abspath(self.strategy_file))):
                ast_parse(code, safe_mode)
        scope = strategy_scope()
        scope["scheduler"] = self.scheduler
        # the strategy's top-level code runs in the global phase, where the API refuses calls
        # that need a trading day
        self.scope = self._strategy_code(EXECUTION_PHASE.GLOBAL, compile_strategy, code,
                                         self.strategy_file, scope)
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
            text = self.plan.source if code.co_filename == self.strategy_file else None
            exc.error.add_stack_info(code.co_filename, code.co_firstlineno, code.co_name,
                                     _source_line(code.co_filename, code.co_firstlineno, text))
        return exc

    def _call(self, name, phase, *args):
        func = self.scope.get(name)
        if func is None:
            return
        self.step = name
        self._strategy_code(phase, func, self.context, *args)

    def _strategy_code(self, phase, func, *args):
        """Calls strategy code, ``func(*args)``, in the execution `phase`: its errors come out as
        the strategy's CustomException (``_NoExit``), and the run ends as the bundle's failure when
        the code met a damaged table (``_DamageMet``). Plain nested ``with`` blocks, never an
        ExitStack: an exit that raises while an interruption is left (a second Ctrl-C, say) has
        its context set by the interpreter, which never closes a cycle of contexts; the stack's
        own rewriting of contexts can, and then walks that cycle for ever."""
        with _DamageMet(self.data_proxy), _NoExit(self.strategy_file), ExecutionContext(phase):
            return func(*args)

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
        if not self.resumed:
            raise ValueError("only a run built to resume stored state can restore it")
        bus = self.event_bus
        placed_in_init = [order for order in self.report.orders]
        for order in placed_in_init:
            self.broker.cancel_order(order)
        del self.report.orders[:]
        bus.publish_event(Event(EVENT.PRE_SYSTEM_RESTORED))
        self.step = "restoring the stored state"
        # a value of the strategy's that exits while it is put back has failed, like its code
        with _NoExit(self.strategy_file):
            try:
                self.persist_helper.restore()
            except Exception as exc:
                self.resumable = False
                raise persist_folder.damaged(self.persist_path, "{}: {}".format(
                    type(exc).__name__, exc), None) from exc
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
        self._strategy_code(EXECUTION_PHASE.SCHEDULED, self.scheduler.run_due, env.trading_dt,
                            self.context)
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
        # a value of the strategy's that exits while it is stored has failed, like its code;
        # what the registry logs of a failed store, the failure said below says better
        with _NoExit(self.strategy_file), _HeldBack("tavril.system") as held:
            self.persist_helper.persist()
        if provider.stored:
            held.let_through()
        else:
            state.day = stored_before
            failure = provider.failure or state.failure
            reason = ("nothing was stored" if failure is None
                      else "{}: {}".format(type(failure).__name__, failure))
            folder = self.stop()
            if folder.ours and folder.stored == day:  # written, but the folder's sync failed
                raise RunError("the state of {} is in {}, but could not be forced to disk: {}"
                               .format(day, self.persist_path, reason))
            raise RunError("the state of {} could not be stored in {}: {}".format(
                day, self.persist_path, reason))

    def stop(self):
        """Where the run is, and what its persist folder holds now, as a RunStop."""
        return RunStop(self.day, self.step, self.report, self.persist_path, self.run_id,
                       self.resumed, self.resumable, self.last_day, self.plan.last,
                       self.data_proxy, self.plan.digest)

    def _before_trading(self, event):
        self._call("before_trading", EXECUTION_PHASE.BEFORE_TRADING)

    def _handle_bar(self, event):
        self._call("handle_bar", EXECUTION_PHASE.ON_BAR, event.bar_dict)

    def _after_trading(self, event):
        self._call("after_trading", EXECUTION_PHASE.AFTER_TRADING)

    def _match(self):
        """Fills the open orders at the close of the day's bar: market orders always, limit orders
        when the close is at or better than the limit. An instrument without a bar, or whose bar
        had no trade as the data proxy reads it (no volume: suspended), fills nothing; a bar of a
        table without volume (a public fund's) had one."""
        self.step = "matching orders"
        day = self.env.trading_dt.date()
        for order in self.broker.get_open_orders():
            bar = self.bar_map[order.order_book_id]
            price = float(bar.close)
            if price != price or not traded(bar["_data"]):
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
        self.step = "ending the run"
        if not report.days and self.stored is not None:
            self.env.trading_dt = self.env.calendar_dt = _at(self.stored, _DAY_BAR)
        report.context = self.context
        report.run_id = self.run_id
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


def _source_line(filename, lineno, text=None):
    """The line `lineno` of the file `filename`, or of its `text` when given (the strategy file's,
    as the plan read it); None when there is none."""
    try:
        with (open(filename, encoding="utf-8-sig") if text is None
              else io.StringIO(text, newline=None)) as source:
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
        resume=False, safe_mode=True, cash=None, progress=None, locales=None, fresh=False,
        default_bundle=False):
    """Runs the strategy in `strategy_file` over the bundle in `bundle_path`; returns a RunReport.

    `start_date` and `end_date` are a ``datetime.date``, a datetime, a pandas Timestamp or a text
    such as 2018-01-02, 2018/01/02 or 20180102 (default: the bundle's first and last trading
    day); days outside the bundle are left out. `cash` is the starting cash, a positive amount
    (default 1,000,000). `persist_path` is the folder that keeps the run's state. `resume` goes on
    from the state it holds, from the day after the one stored, with the stored run's first day
    and cash, and, for what is None, the stored run's strategy file, bundle folder and last day: a
    `start_date` or `cash` other than the stored run's, an `end_date` before the day stored or a
    bundle other than the stored run's is refused, and so is a stored run that already reached
    its last day, unless a later `end_date` is given. A run that does not resume refuses a folder
    that holds stored state unless `fresh`, which starts over: the stored state stays until the
    new run stores its first day. A persist folder serves one run at a time: one that another
    run holds is refused. `default_bundle` tells that the bundle is the command's default bundle,
    written for this run. `safe_mode` polices the source with the sandbox before it runs.
    `progress`, when given, is called with the list of days and must give a context manager that
    yields them (a click progress bar does).

    A run that cannot start raises RunError naming the option at fault, and changes nothing. A run
    stopped early raises; its exception carries a ``RunStop`` in ``run_stop``.
    """
    plan = plan_run(strategy_file, bundle_path, start_date, end_date, persist_path, resume,
                    fresh, cash, default_bundle)
    return run_plan(plan, safe_mode, progress, locales)


def run_plan(plan, safe_mode=True, progress=None, locales=None, started=None):
    """Runs a RunPlan, as `run` does, and releases the lock of its persist folder after the last
    store; returns the RunReport. `started`, when given, is called once the run's objects are
    built and its persist folder made, before the strategy loads: a run refused before then
    (a persist folder that cannot be made) has shown nothing."""
    with plan:
        the_run = Run(plan, locales, safe_mode)
        user_log = logging.getLogger("tavril.user")
        collector = _LogCollector(the_run.report)
        saved_level = user_log.level
        user_log.addHandler(collector)
        user_log.setLevel(logging.DEBUG)
        # the engine's messages for the strategy's author, each said once in a run
        once = _OncePerRun()
        author_log = logging.getLogger("tavril.user_system")
        author_log.addFilter(once)
        local = LocalModules(os.path.dirname(os.path.abspath(the_run.strategy_file)))
        depth = len(ExecutionContext.stack.stack)
        try:
            if started is not None:
                started()
            with local:
                the_run.load(safe_mode)
                the_run.init()
                if the_run.resumed:
                    the_run.restore()
                the_run.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
                days = (progress or _Days)(the_run.calendar)
                with days as each_day:
                    for day in each_day:
                        the_run.run_day(day)
                        the_run.store_day(day)
                return the_run.finish()
        except BaseException as exc:
            stop = the_run.stop()
            fault = None
            if not isinstance(exc, KeyboardInterrupt):
                # imported as the bundle was opened
                from tavril.data.bundle_folder import bundle_fault
                fault = bundle_fault(exc)
            if fault is not None:  # the bundle's, never the strategy's, even met in its code
                failure = RunError(str(fault))
                failure.run_stop = stop
                raise failure from fault
            exc.run_stop = stop
            raise
        finally:
            try:
                del ExecutionContext.stack.stack[depth:]
                persist_folder.remove_unused(the_run.made_folders)
                author_log.removeFilter(once)
                user_log.removeHandler(collector)
                user_log.setLevel(saved_level)
            except BaseException as exc:
                if exc.__context__ is None:  # (a Ctrl-C once the run ended, its last day stored)
                    exc.run_stop = the_run.stop()
                raise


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


