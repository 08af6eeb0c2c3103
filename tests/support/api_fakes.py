"""A hand-written data proxy and helpers for calling strategy API functions in a phase.

``FakeProxy`` answers the look-ups of the strategy API from a small catalogue and a calendar of
weekdays, and records every call it gets as ``(name, args, kwargs)`` in ``calls``.
"""
import contextlib
import datetime as dt

from tavril.environment import Environment, make_config
from tavril.model.instrument import Instrument
from tavril.phase_guard import ExecutionContext


def record(order_book_id, symbol, type="CS", listed="2005-01-04", de_listed="0000-00-00", **more):
    rec = {"order_book_id": order_book_id, "symbol": symbol, "type": type,
           "listed_date": listed, "de_listed_date": de_listed}
    rec.update(more)
    return rec


def catalogue():
    """Instruments in catalogue order: three stocks, an index, two funds and a future."""
    return [Instrument(r) for r in (
        record("000001.XSHE", "平安银行", sector_code="Financials", industry_code="J66",
               round_lot=100),
        record("600000.XSHG", "浦发银行", sector_code="Financials", industry_code="J66",
               round_lot=100),
        record("601138.XSHG", "工业富联", listed="2018-06-08", sector_code="InformationTechnology",
               industry_code="C39", round_lot=100),
        record("000300.XSHG", "沪深300", type="INDX"),
        record("510050.XSHG", "50ETF", type="ETF", round_lot=100),
        record("150303.XSHE", "创业板A", type="FenjiA", round_lot=100),
        record("IF1806", "IF1806", type="Future", listed="2017-10-23", de_listed="2018-06-15",
               underlying_symbol="IF", maturity_date="2018-06-15"),
    )]


class FakeProxy(object):
    def __init__(self, instruments=None, suspended=()):
        self.calls = []
        self.catalogue = catalogue() if instruments is None else list(instruments)
        self.suspended = set(suspended)  # order book ids suspended on every day
        self.dividends = {}
        self.answer = "answer"  # what the pass-through queries give back

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def named(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]

    # instrument look-ups

    def instruments(self, id_or_symbols):
        self._record("instruments", id_or_symbols)
        if isinstance(id_or_symbols, str):
            return self._find(id_or_symbols)
        found = (self._find(item) for item in id_or_symbols)
        return [i for i in found if i is not None]

    def _find(self, text):
        for i in self.catalogue:
            if i.order_book_id == text:
                return i
        for i in self.catalogue:
            if i.symbol == text:
                return i
        return None

    def all_instruments(self, types, dt):
        self._record("all_instruments", types, dt)
        day = dt.date()
        return [i for i in self.catalogue
                if i.listed_date.date() <= day <= i.de_listed_date.date()
                and (types is None or i.type in types)]

    def is_suspended(self, order_book_id, dt):
        self._record("is_suspended", order_book_id, dt)
        return order_book_id in self.suspended

    def sector(self, name):
        self._record("sector", name)
        return [i.order_book_id for i in self.catalogue
                if i.type == "CS" and getattr(i, "sector_code", None) == name]

    def industry(self, code):
        self._record("industry", code)
        return [i.order_book_id for i in self.catalogue
                if i.type == "CS" and getattr(i, "industry_code", None) == code]

    # calendar: every weekday is a trading day

    def get_previous_trading_date(self, date, n=1):
        self._record("get_previous_trading_date", date, n)
        day = date.date() if isinstance(date, dt.datetime) else date
        while n:
            day -= dt.timedelta(days=1)
            if day.weekday() < 5:
                n -= 1
        return day

    # data queries, answered with `answer`

    def history_bars(self, *args, **kwargs):
        self._record("history_bars", *args, **kwargs)
        return self.answer

    def get_yield_curve(self, *args, **kwargs):
        self._record("get_yield_curve", *args, **kwargs)
        return self.answer

    def get_dividend(self, *args, **kwargs):
        self._record("get_dividend", *args, **kwargs)
        return self.dividends.get(args[0])

    def current_snapshot(self, *args, **kwargs):
        self._record("current_snapshot", *args, **kwargs)
        return self.answer


def environment(proxy=None, frequency="1d", trading_dt=dt.datetime(2018, 6, 13, 15, 0),
                calendar_dt=None, **more):
    """Installs a run environment over `proxy` (a new FakeProxy by default)."""
    return Environment(config=make_config(frequency=frequency),
                       data_proxy=FakeProxy() if proxy is None else proxy,
                       trading_dt=trading_dt,
                       calendar_dt=trading_dt if calendar_dt is None else calendar_dt, **more)


@contextlib.contextmanager
def phase(member):
    """Runs the block in the execution phase `member`, without the runner's error conversion, so
    that an API error reaches the test as raised."""
    context = ExecutionContext(member)
    ExecutionContext.stack.push(context)
    try:
        yield context
    finally:
        ExecutionContext.stack.pop()
