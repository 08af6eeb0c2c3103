"""A small runner: one strategy over one data bundle, day by day, as a daily back test.

``run(strategy_file, bundle_path, start_date, end_date)`` builds the run's objects the way the
engine expects them (environment, event bus, data proxy over the bundle, universe, context, bar
map, loader, persistence), loads the strategy, and then drives it through the phases of each
trading day, publishing the day's events on the bus::

    init                   ON_INIT          (once, before the first day)
    before_trading         BEFORE_TRADING   PRE_BEFORE_TRADING, BEFORE_TRADING, POST_BEFORE_TRADING
    handle_bar             ON_BAR           PRE_BAR, BAR, POST_BAR
    scheduled jobs         SCHEDULED        PRE_SCHEDULED, POST_SCHEDULED
    after_trading          AFTER_TRADING    PRE_AFTER_TRADING, AFTER_TRADING, POST_AFTER_TRADING
    (settlement)                            PRE_SETTLEMENT, SETTLEMENT, POST_SETTLEMENT

Orders are matched at the close of the day's bar (a limit order only when the close is at or
better than its limit); what is still open after trading is cancelled. With a persist folder the
context, the universe, the scheduler, the positions and the cash are stored after every day and
restored when a run resumes; a resumed run starts, unless told otherwise, on the trading day after
the last one stored.

An error that leaves a strategy callback reaches the caller as the runner's ``CustomException``,
whose record lists the strategy's own lines.
"""
import datetime
import logging

from tavril.const import DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, ORDER_TYPE, PERSIST_MODE, SIDE
from tavril.core.broker import Broker
from tavril.core.portfolio import Portfolio
from tavril.core.scheduler import Scheduler
from tavril.environment import Environment, make_config
from tavril.events import EVENT, Event, EventBus
from tavril.phase_guard import ExecutionContext

__all__ = ["run", "Run", "RunReport", "DEFAULT_CASH"]

DEFAULT_CASH = 1000000.0
# the persist key of the core objects, whose scheduler knows the last day run
CORE_KEY = "core"
# the messages a strategy author reads stay English unless a run asks for another language
DEFAULT_LOCALES = ("en_US",)

# the times of day of a daily run: the phases before the open, and the day bar with everything
# after it
_BEFORE_OPEN = datetime.time(9, 0)
_DAY_BAR = datetime.time(15, 0)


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


class CashBook(object):
    """The run's cash and the fills that moved it; a persistable object (bytes in, bytes out)."""

    def __init__(self, cash):
        self.cash = float(cash)

    def on_fill(self, order, quantity, price):
        signed = quantity if order.side is SIDE.BUY else -quantity
        self.cash -= signed * price

    def get_state(self):
        return repr(self.cash).encode("ascii")

    def set_state(self, state):
        self.cash = float(state.decode("ascii"))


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


class Run(object):
    """The objects of one run, built over a bundle, and the steps that drive a loaded strategy."""

    def __init__(self, strategy_file, bundle_path, start_date=None, end_date=None,
                 persist_path=None, cash=DEFAULT_CASH, locales=None):
        # Loading the API fills its public name lists before a strategy sees them.
        from tavril.api import core_calls, order_calls  # noqa: F401
        from tavril.core.run_view import StrategyContext
        from tavril.core.subscription_set import StrategyUniverse
        from tavril.data.bundle_reader import BaseDataSource
        from tavril.data.data_proxy import DataProxy
        from tavril.model.bar import BarMap
        from tavril.utils.chart_series import PlotStore
        from tavril.utils.folder_shelf import DiskPersistProvider
        from tavril.utils.i18n import localization
        from tavril.utils.state_keeper import CoreObjectsPersistProxy, PersistHelper

        localization.set_locale(list(locales or DEFAULT_LOCALES))
        self.strategy_file = strategy_file
        self.report = RunReport()
        self.event_bus = EventBus()
        self.data_proxy = DataProxy(BaseDataSource(bundle_path))
        self.config = make_config(frequency="1d", strategy_file=strategy_file,
                                  start_date=_day(start_date), end_date=_day(end_date),
                                  accounts={DEFAULT_ACCOUNT_TYPE.STOCK.name: cash})
        self.broker = _RecordingBroker(self.report)
        self.portfolio = Portfolio(self.broker)
        self.cash_book = CashBook(cash)
        self.broker.add_fill_listener(self.cash_book.on_fill)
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

        self.persist_helper = self.persist_provider = None
        if persist_path is not None:
            self.persist_provider = DiskPersistProvider(persist_path)
            helper = PersistHelper(self.persist_provider, self.event_bus, PERSIST_MODE.REAL_TIME)
            helper.register("context", self.context)
            helper.register("universe", self.env.universe)
            helper.register(CORE_KEY, CoreObjectsPersistProxy(self.scheduler))
            helper.register("positions", self.portfolio)
            helper.register("cash", self.cash_book)
            self.persist_helper = helper

        bus = self.event_bus
        bus.add_listener(EVENT.BEFORE_TRADING, self._before_trading)
        bus.add_listener(EVENT.BAR, self._handle_bar)
        bus.add_listener(EVENT.BAR, self._match)
        bus.add_listener(EVENT.AFTER_TRADING, self._after_trading)
        bus.add_listener(EVENT.AFTER_TRADING, self._cancel_open_orders)

        start, end = _day(start_date), _day(end_date)
        self.calendar = list(self.data_proxy.get_trading_dates(
            start or datetime.date(1900, 1, 1), end or datetime.date(2999, 12, 31)))

    # loading and starting

    def load(self, safe_mode=True):
        """Loads the strategy file into a new namespace holding the strategy API."""
        from tavril.core.script_intake import FileStrategyLoader

        scope = strategy_scope()
        scope["scheduler"] = self.scheduler
        self.scope = FileStrategyLoader(self.strategy_file).load(scope, safe_mode)

    def _call(self, name, phase, *args):
        func = self.scope.get(name)
        if func is None:
            return
        with ExecutionContext(phase):
            func(self.context, *args)

    def init(self):
        """The strategy's init, at the opening time of the run's first day."""
        first = self.calendar[0] if self.calendar else datetime.date.today()
        self.env.trading_dt = self.env.calendar_dt = _at(first, _BEFORE_OPEN)
        self._call("init", EXECUTION_PHASE.ON_INIT)

    def _persisted(self):
        if self.persist_helper is None:
            raise ValueError("a run can only resume from a persist folder")

    def resume_after_stored_day(self):
        """Leaves out of the run the days up to the last one stored (the scheduler's last day,
        read from the stored core objects alone): a resumed run goes on after it. Returns that
        day, or None when nothing is stored."""
        from tavril.utils.state_keeper import CoreObjectsPersistProxy

        self._persisted()
        state = self.persist_provider.load(CORE_KEY)
        last = None
        if state:
            scheduler = Scheduler()
            CoreObjectsPersistProxy(scheduler).set_state(state)
            last = scheduler.last_run_day
        if last is not None:
            self.calendar = [day for day in self.calendar if day > last]
        return last

    def restore(self):
        """Gives every registered object its stored state (after init, so that it wins)."""
        self._persisted()
        bus = self.event_bus
        bus.publish_event(Event(EVENT.PRE_SYSTEM_RESTORED))
        self.persist_helper.restore()
        bus.publish_event(Event(EVENT.POST_SYSTEM_RESTORED))
        self.report.resumed_from = self.scheduler.last_run_day

    # one day

    def run_day(self, day):
        env, bus = self.env, self.event_bus
        env.trading_dt = env.calendar_dt = _at(day, _BEFORE_OPEN)
        for kind in (EVENT.PRE_BEFORE_TRADING, EVENT.BEFORE_TRADING, EVENT.POST_BEFORE_TRADING):
            bus.publish_event(Event(kind))
        env.trading_dt = env.calendar_dt = _at(day, _DAY_BAR)
        self.bar_map.update_dt(env.calendar_dt)
        for kind in (EVENT.PRE_BAR, EVENT.BAR, EVENT.POST_BAR):
            bus.publish_event(Event(kind, bar_dict=self.bar_map))
        bus.publish_event(Event(EVENT.PRE_SCHEDULED))
        with ExecutionContext(EXECUTION_PHASE.SCHEDULED):
            self.scheduler.run_due(env.trading_dt, self.context)
        bus.publish_event(Event(EVENT.POST_SCHEDULED))
        for kind in (EVENT.PRE_AFTER_TRADING, EVENT.AFTER_TRADING, EVENT.POST_AFTER_TRADING,
                     EVENT.PRE_SETTLEMENT, EVENT.SETTLEMENT, EVENT.POST_SETTLEMENT):
            bus.publish_event(Event(kind))
        self.report.days.append(day)

    def _before_trading(self, event):
        self._call("before_trading", EXECUTION_PHASE.BEFORE_TRADING)

    def _handle_bar(self, event):
        self._call("handle_bar", EXECUTION_PHASE.ON_BAR, event.bar_dict)

    def _after_trading(self, event):
        self._call("after_trading", EXECUTION_PHASE.AFTER_TRADING)

    def _match(self, event):
        """Fills the open orders at the close of the day's bar: market orders always, limit orders
        when the close is at or better than the limit. A suspended instrument fills nothing."""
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
        """Fills in the report's plots, positions, cash and value."""
        report = self.report
        report.context = self.context
        report.plots = {name: dict(points) for name, points in self.plots.get_plots().items()}
        report.positions = dict(self.portfolio.positions)
        report.cash = self.cash_book.cash
        value = report.cash
        for order_book_id, quantity in report.positions.items():
            close = float(self.bar_map[order_book_id].close)
            if close == close:
                value += quantity * close
        report.value = value
        return report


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
        resume=False, safe_mode=True, cash=DEFAULT_CASH, progress=None, locales=None):
    """Runs the strategy in `strategy_file` over the bundle in `bundle_path`; returns a RunReport.

    `start_date` and `end_date` are a ``datetime.date``, a datetime or a pandas Timestamp (default:
    the bundle's first and last trading day; a resumed run starts after the last day stored).
    `persist_path` is the folder that keeps the run's state; `resume` restores it after the
    strategy's init. `safe_mode` polices the source with the sandbox before it runs. `progress`,
    when given, is called with the list of days and must give a context manager that yields them
    (a click progress bar does).
    """
    if resume and persist_path is None:
        raise ValueError("a run can only resume from a persist folder")
    the_run = Run(strategy_file, bundle_path, start_date, end_date, persist_path, cash, locales)
    user_log = logging.getLogger("tavril.user")
    collector = _LogCollector(the_run.report)
    saved_level = user_log.level
    user_log.addHandler(collector)
    user_log.setLevel(logging.DEBUG)
    try:
        the_run.load(safe_mode)
        if resume and start_date is None:
            the_run.resume_after_stored_day()
        the_run.init()
        if resume:
            the_run.restore()
        the_run.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
        days = (progress or _Days)(the_run.calendar)
        with days as each_day:
            for day in each_day:
                the_run.run_day(day)
        return the_run.finish()
    finally:
        user_log.removeHandler(collector)
        user_log.setLevel(saved_level)
