"""The run environment: the one object through which the engine reaches the run's state.

The runner builds one ``Environment`` per run, with its configuration, event bus, data proxy,
broker and portfolio, and moves ``trading_dt`` and ``calendar_dt`` on as the run advances. The
engine never keeps the instance: every use looks it up with ``Environment.get_instance()``.
"""
import operator
from types import SimpleNamespace


_BASE_DEFAULTS = {
    "frequency": "1d",
    "start_date": None,
    "end_date": None,
    "benchmark": None,
    "margin_multiplier": 1,
    "strategy_file": "strategy.py",
}


def make_config(**base):
    """A run configuration whose ``base`` section holds the given keys as attributes.

    Keys not given take the defaults of a daily back test: frequency "1d", run type
    ``RUN_TYPE.BACKTEST``, no dates, no accounts, no benchmark, margin multiplier 1 and the
    strategy file "strategy.py".
    """
    values = dict(_BASE_DEFAULTS, accounts={})
    if "run_type" not in base:
        from tavril.const import RUN_TYPE
        values["run_type"] = RUN_TYPE.BACKTEST
    values.update(base)
    return SimpleNamespace(base=SimpleNamespace(**values))


class _NoEnvironment(object):
    """The class attribute ``_env`` while no environment is installed: reading it raises."""

    def __get__(self, obj, cls):
        raise RuntimeError("the run environment has not been set up")


_NO_ENVIRONMENT = _NoEnvironment()


class Environment(object):
    _env = _NO_ENVIRONMENT

    def __init__(self, config=None, event_bus=None, data_proxy=None, broker=None, portfolio=None,
                 universe=None, plot_store=None, trading_dt=None, calendar_dt=None):
        self.config = config
        self.event_bus = event_bus
        self.data_proxy = data_proxy
        self.broker = broker
        self.portfolio = portfolio
        # Anything with get() and update(ids), as the strategy universe offers; without one the
        # environment keeps the ids itself.
        self.universe = universe
        self._universe_ids = set()
        # Anything with add_plot(dt, series_name, value), as the plot store offers.
        self.plot_store = plot_store
        self.trading_dt = trading_dt
        self.calendar_dt = calendar_dt
        Environment._env = self

    # get_instance(): the run's one environment. The engine looks it up at every use, several
    # times in one API call, so it is a read of the class attribute with no Python frame; while
    # none is installed, that attribute is a descriptor whose read raises RuntimeError.
    get_instance = classmethod(operator.attrgetter("_env"))

    @classmethod
    def set_instance(cls, env):
        """Installs `env` as the run's environment; None removes it."""
        cls._env = _NO_ENVIRONMENT if env is None else env

    # universe hooks

    def get_universe(self):
        if self.universe is None:
            return set(self._universe_ids)
        return set(self.universe.get())

    def update_universe(self, ids):
        if self.universe is None:
            self._universe_ids = set(ids)
        else:
            self.universe.update(ids)

    # order and plot hooks

    def can_cancel_order(self, order):
        is_final = getattr(order, "is_final", None)
        return not is_final() if callable(is_final) else True

    def add_plot(self, series_name, value):
        if self.plot_store is None:
            raise RuntimeError("the run has no plot store to add a point of {!r} to".format(series_name))
        self.plot_store.add_plot(self.calendar_dt, series_name, value)

    # look-ups through the data proxy

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)

    def get_last_price(self, order_book_id):
        """The last price of the id known at the calendar time: NaN when there is none."""
        return self.data_proxy.last_price(order_book_id, self.calendar_dt)
