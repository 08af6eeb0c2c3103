"""The runner's interfaces: the bases that the engine's account, position, data-source, loader
and persist-provider classes extend.

Each is an abstract base class; its metaclass (``abc.ABCMeta``) is the one the engine's own
classes are created through. Only operations are declared, never properties: the text-form
protocol reads every property that any class of an object's chain defines, so a property declared
here would be read a second time when an account or position is printed. Every declared operation
is one the engine's base class defines itself, so those bases are complete and can be
instantiated; a class that derives from an interface directly must supply them all.
"""
import abc

__all__ = ["AbstractAccount", "AbstractPosition", "AbstractDataSource", "AbstractStrategyLoader",
           "AbstractPersistProvider"]


class AbstractAccount(metaclass=abc.ABCMeta):
    """An account of the portfolio: cash, frozen cash and the positions it holds."""

    @abc.abstractmethod
    def register_event(self):
        """Subscribes the account to the events that keep it current."""
        raise NotImplementedError

    @abc.abstractmethod
    def fast_forward(self, orders, trades=None):
        """Brings the account up to date from the open orders and the trades given."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_state(self):
        """The account's state as bytes, for persistence."""
        raise NotImplementedError

    @abc.abstractmethod
    def set_state(self, state):
        """Restores the account from bytes that get_state gave."""
        raise NotImplementedError


class AbstractPosition(metaclass=abc.ABCMeta):
    """The holding of one instrument in one account."""

    @abc.abstractmethod
    def get_state(self):
        """The position's state, for persistence."""
        raise NotImplementedError

    @abc.abstractmethod
    def set_state(self, state):
        """Restores the position from a state that get_state gave."""
        raise NotImplementedError

    @abc.abstractmethod
    def apply_settlement(self):
        """Settles the position at the end of a trading day."""
        raise NotImplementedError

    @abc.abstractmethod
    def apply_trade(self, trade):
        """Applies one trade to the position."""
        raise NotImplementedError

    @abc.abstractmethod
    def output_json(self):
        """The position as a plain mapping."""
        raise NotImplementedError


class AbstractDataSource(metaclass=abc.ABCMeta):
    """A source of instruments, bars and reference data, addressed by instrument record."""

    @abc.abstractmethod
    def get_all_instruments(self):
        """Every instrument record of the source."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_trading_calendar(self):
        """The trading days."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_dividend(self, order_book_id, public_fund=False):
        """The dividend records of an instrument, or None."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_split(self, order_book_id):
        """The split factors of an instrument, or None."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_ex_cum_factor(self, order_book_id):
        """The cumulative ex-rights factors of an instrument, or None."""
        raise NotImplementedError

    @abc.abstractmethod
    def is_suspended(self, order_book_id, dates):
        """One truth value per day: whether the instrument is suspended then."""
        raise NotImplementedError

    @abc.abstractmethod
    def is_st_stock(self, order_book_id, dates):
        """One truth value per day: whether the stock is under special treatment then."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_bar(self, instrument, dt, frequency):
        """The bar of the instrument at dt."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_settle_price(self, instrument, date):
        """The settlement price of a futures contract on a day."""
        raise NotImplementedError

    @abc.abstractmethod
    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        """The last bar_count bars of the instrument ending at dt."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_yield_curve(self, start_date, end_date, tenor=None):
        """The yield curves of the days from start_date to end_date."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_risk_free_rate(self, start_date, end_date):
        """The risk-free rate for the period."""
        raise NotImplementedError

    @abc.abstractmethod
    def current_snapshot(self, instrument, frequency, dt):
        """The market snapshot of the instrument at dt."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_trading_minutes_for(self, order_book_id, trading_dt):
        """The trading minutes of the instrument's trading day."""
        raise NotImplementedError

    @abc.abstractmethod
    def available_data_range(self, frequency):
        """The first and last day the source holds bars for."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_margin_info(self, instrument):
        """The margin parameters of a futures contract."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_commission_info(self, instrument):
        """The commission parameters of a futures contract."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_ticks(self, order_book_id, date):
        """The ticks of an instrument on a day."""
        raise NotImplementedError


class AbstractStrategyLoader(metaclass=abc.ABCMeta):
    """Puts a strategy's code into a namespace."""

    @abc.abstractmethod
    def load(self, scope, safe_mode=False):
        """Fills the namespace `scope` with the strategy and returns the strategy's functions."""
        raise NotImplementedError


class AbstractPersistProvider(metaclass=abc.ABCMeta):
    """Keeps byte strings under text keys, beyond the life of the process."""

    @abc.abstractmethod
    def store(self, key, value):
        """Keeps the bytes `value` under `key`, replacing what was there."""
        raise NotImplementedError

    @abc.abstractmethod
    def load(self, key, large_file=False):
        """The bytes kept under `key`, or None when there are none."""
        raise NotImplementedError
