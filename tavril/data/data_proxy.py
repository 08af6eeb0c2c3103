"""The runner's data proxy: the one object through which the strategy API, the bar map and the
universe reach the data layer.

It takes order book ids where the bundle data source takes instrument records, resolves them with
the catalogue look-ups it inherits, and hands each query to the data source. ``history_bars`` is
called once per instrument per bar, so the road from an id to the data source is kept short: one
dictionary read for an id, a symbol look-up only when that misses.

A table found damaged as a query reads it (the bundle's ``BundleFileError``, a chunk that does not
read among them) is noted in ``damage`` before the error goes on: the strategy may catch the
error, but the run still ends as the bundle's failure once its callback returns. The errors that
answer a query (an unknown tenor, a frequency the bundle does not hold, a bundle without
public-fund data) are no damage and are not noted. Only the proxy's own queries note: a caller
that asks the data source (``data_source``) itself goes past the note.
"""
import bisect
import datetime
import functools
import math

import pandas as pd

from tavril.data.bundle_folder import BundleFileError
from tavril.data.catalog_queries import InstrumentMixin
from tavril.environment import Environment
from tavril.model.bar import BarObject

# The bundle holds day bars, each complete at the close: before then, a day has no bar yet.
DAY_BAR_TIME = datetime.time(15, 0)


def _to_date(value):
    """The calendar day of a date, a date-time, a pandas timestamp, a text such as "2016-05-05"
    or "20160505", or an integer YYYYMMDD (or a bar time YYYYMMDDHHMMSS)."""
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        if value > 100000000:
            value //= 1000000
        return datetime.date(value // 10000, value // 100 % 100, value % 100)
    if isinstance(value, str):
        return pd.Timestamp(value).date()
    raise TypeError("not a day: {!r}".format(value))


def last_complete_day(dt):
    """The last day whose day bar is out at `dt`: the day of `dt` from the close on, the day
    before until then. A date without a time of day stands for the whole day."""
    if isinstance(dt, datetime.datetime) and dt.time() < DAY_BAR_TIME:
        return dt.date() - datetime.timedelta(days=1)
    return _to_date(dt)


def traded(bar):
    """Whether the day-bar record `bar` (a row of a day-bar table, or a dict of fields) had a
    trade: its volume above 0. A table without volume (a public fund's may lack it) trades on
    every bar it has; no bar (None) has no trade."""
    if bar is None:
        return False
    names = bar.dtype.names if hasattr(bar, "dtype") else bar
    return "volume" not in names or bar["volume"] > 0


def _noting_damage(query):
    """The query, noting in its proxy's ``damage`` a table it finds damaged."""
    @functools.wraps(query)
    def noting(self, *args, **kwargs):
        try:
            return query(self, *args, **kwargs)
        except BundleFileError as exc:
            self._note_damage(exc)
            raise
    return noting


class DataProxy(InstrumentMixin):
    """Answers the engine's data queries by order book id from one bundle data source."""

    def __init__(self, data_source):
        self._data_source = data_source
        # the first table found damaged by a query of this proxy, its BundleFileError
        self.damage = None
        super().__init__(data_source.get_all_instruments())
        # History is the hottest query: keep the bound method at hand.
        self._history_bars = data_source.history_bars
        self._trading_days = [stamp.date() for stamp in data_source.get_trading_calendar()]

    @property
    def data_source(self):
        return self._data_source

    def _note_damage(self, error):
        if self.damage is None:
            self.damage = error

    # ---- ids to records ------------------------------------------------------------------------

    def _record(self, order_book_id):
        try:
            return self._instruments[order_book_id]
        except (KeyError, TypeError):
            instrument = self._instrument(order_book_id)
            if instrument is None:
                raise ValueError("unknown order book id or symbol: {!r}".format(order_book_id))
            return instrument

    # ---- bars ----------------------------------------------------------------------------------

    def history_bars(self, order_book_id, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        try:
            instrument = self._instruments[order_book_id]
        except (KeyError, TypeError):
            instrument = self._record(order_book_id)
        try:
            return self._history_bars(instrument, bar_count, frequency, fields, dt, skip_suspended,
                                      include_now, adjust_type, adjust_orig)
        except BundleFileError as exc:
            self._note_damage(exc)
            raise

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        """The window as history_bars gives it, with suspended stock days skipped and prices
        referred to the day of `dt`."""
        return self.history_bars(order_book_id, bar_count, frequency, fields, dt,
                                 adjust_orig=dt)

    def get_bar(self, order_book_id, dt, frequency):
        """The bar object of the id on the day of `dt` (the calendar time of the run when `dt` is
        None), or None when the id has no bar that day."""
        instrument = self._record(order_book_id)
        if dt is None:
            dt = Environment.get_instance().calendar_dt
        try:
            record = self._data_source.get_bar(instrument, dt, frequency)
        except BundleFileError as exc:
            self._note_damage(exc)
            raise
        if record is None:
            return None
        return BarObject(instrument, record, dt)

    @_noting_damage
    def _previous_value(self, order_book_id, trading_dt, field):
        """The `field` of the last bar before the day of `trading_dt`, on that day's basis."""
        instrument = self._record(order_book_id)
        day = _to_date(trading_dt)
        before = self._history_bars(instrument, 1, "1d", field, day - datetime.timedelta(days=1),
                                    False, False, "pre", day)
        if before is None or len(before) == 0:
            return math.nan
        return float(before[0])

    def get_prev_close(self, order_book_id, trading_dt):
        return self._previous_value(order_book_id, trading_dt, "close")

    def get_prev_settlement(self, order_book_id, trading_dt):
        return self._previous_value(order_book_id, trading_dt, "settlement")

    @_noting_damage
    def get_settle_price(self, order_book_id, date):
        return self._data_source.get_settle_price(self._record(order_book_id), date)

    @_noting_damage
    def last_price(self, order_book_id, dt):
        """The last traded price of the id known at `dt`: the close, as traded (not adjusted),
        of its last day bar with a trade that is out at `dt`; NaN when there is none."""
        instrument = self._record(order_book_id)
        day = last_complete_day(dt)
        bar = self._data_source.get_bar(instrument, day, "1d")
        if traded(bar):
            return float(bar["close"])
        closes = self._history_bars(instrument, 1, "1d", "close", day, True, False, "none", None)
        if closes is None or len(closes) == 0:
            return math.nan
        return float(closes[-1])

    @_noting_damage
    def current_snapshot(self, order_book_id, frequency, dt):
        """The day's market snapshot at `dt`, a Tick: the running day bar from the open to now.

        The bundle holds day bars only, so the snapshot is the day bar of the day of `dt` at any
        run frequency, once that bar is out (from the close on): open, high, low, volume and
        turnover, with the previous close and, where the bar has them, the open interest,
        previous settlement and price limits. Before the close the day shows nothing yet: the
        other prices are 0 and there is no volume, as on a day without a trade (no bar, or no
        volume). The last price is always the one ``last_price`` gives at `dt`, the one positions
        are valued at: the day's close once a day with a trade has its bar out, else the last
        traded close before (as traded, never 0). The bundle has no order book: the five bid
        and ask levels are NaN.
        """
        from tavril.model.tick import Tick

        instrument = self._record(order_book_id)
        prev_close = self.get_prev_close(instrument.order_book_id, dt)
        out = last_complete_day(dt) == _to_date(dt)
        bar = self._data_source.get_bar(instrument, dt, "1d") if out else None
        names = bar.dtype.names if bar is not None else ()
        had_trade = traded(bar)

        def field(name, missing=math.nan):
            return float(bar[name]) if had_trade and name in names else missing

        record = {"date": dt.year * 10000 + dt.month * 100 + dt.day,
                  "time": ((dt.hour * 100 + dt.minute) * 100 + dt.second) * 1000
                  + dt.microsecond // 1000,
                  "open": field("open", 0.0),
                  # a traded bar that is out is the last price itself
                  "last": (float(bar["close"]) if had_trade
                           else self.last_price(instrument.order_book_id, dt)),
                  "high": field("high", 0.0), "low": field("low", 0.0),
                  "prev_close": prev_close,
                  "volume": field("volume", 0.0), "total_turnover": field("total_turnover", 0.0),
                  "open_interest": field("open_interest"),
                  "prev_settlement": field("prev_settlement"),
                  "limit_up": field("limit_up"), "limit_down": field("limit_down")}
        for side in "ba":
            for level in "12345":
                record[side + level] = record[side + level + "_v"] = math.nan
        return Tick(instrument.order_book_id, record)

    @_noting_damage
    def available_data_range(self, frequency):
        return self._data_source.available_data_range(frequency)

    # ---- calendar ------------------------------------------------------------------------------

    @_noting_damage
    def get_trading_calendar(self):
        return self._data_source.get_trading_calendar()

    def get_trading_dates(self, start_date, end_date):
        """The trading days from start to end, both included, as ``datetime.date`` values."""
        days = self._trading_days
        start = bisect.bisect_left(days, _to_date(start_date))
        end = bisect.bisect_right(days, _to_date(end_date))
        return days[start:end]

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading day before the day of `date`."""
        days = self._trading_days
        position = bisect.bisect_left(days, _to_date(date)) - n
        if n < 1 or position < 0:
            raise ValueError("no trading day {} before {} in the bundle".format(n, date))
        return days[position]

    def get_next_trading_date(self, date, n=1):
        """The n-th trading day after the day of `date`."""
        days = self._trading_days
        position = bisect.bisect_right(days, _to_date(date)) + n - 1
        if n < 1 or position >= len(days):
            raise ValueError("no trading day {} after {} in the bundle".format(n, date))
        return days[position]

    # ---- per-id tables -------------------------------------------------------------------------

    @_noting_damage
    def is_suspended(self, order_book_id, day):
        """Whether the id is suspended on that day (a date, a date-time or YYYYMMDD)."""
        return self._data_source.is_suspended(order_book_id, [day])[0]

    @_noting_damage
    def is_st_stock(self, order_book_id, days):
        return self._data_source.is_st_stock(order_book_id, days)

    @_noting_damage
    def get_dividend(self, order_book_id):
        """The id's dividend records, from the public-fund table for a public fund."""
        instrument = self._instruments.get(order_book_id)
        public_fund = instrument is not None and instrument.type == "PublicFund"
        return self._data_source.get_dividend(order_book_id, public_fund)

    @_noting_damage
    def get_split(self, order_book_id):
        return self._data_source.get_split(order_book_id)

    @_noting_damage
    def get_ex_cum_factor(self, order_book_id):
        return self._data_source.get_ex_cum_factor(order_book_id)

    @_noting_damage
    def non_subscribable(self, order_book_id, dates):
        return self._data_source.non_subscribable(order_book_id, dates)

    @_noting_damage
    def non_redeemable(self, order_book_id, dates):
        return self._data_source.non_redeemable(order_book_id, dates)

    # ---- yield curve and reference tables ------------------------------------------------------

    @_noting_damage
    def get_yield_curve(self, start_date, end_date, tenor=None):
        return self._data_source.get_yield_curve(start_date, end_date, tenor)

    @_noting_damage
    def get_risk_free_rate(self, start_date, end_date):
        return self._data_source.get_risk_free_rate(start_date, end_date)

    @_noting_damage
    def get_margin_info(self, order_book_id):
        return self._data_source.get_margin_info(self._record(order_book_id))

    @_noting_damage
    def get_commission_info(self, order_book_id):
        return self._data_source.get_commission_info(self._record(order_book_id))

    @_noting_damage
    def fee_schedule(self, order_book_id, buy):
        return self._data_source.fee_schedule(self._record(order_book_id), buy)
