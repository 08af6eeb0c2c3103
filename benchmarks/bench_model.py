"""Instrument, Tick and Trade against the same classes written in plain Python."""
import contextlib
import datetime
import operator

import py_clock_codec
from harness import compare
from tavril.environment import Environment
from tavril.model import tick as tick_module
from tavril.model.instrument import Instrument
from tavril.model.tick import Tick
from tavril.model.trade import Trade
from tavril.utils import id_gen, instrument_type_str2enum
from tavril.utils.clock_codec import convert_date_time_ms_int_to_datetime as native_tick_time
from tavril.utils.repr import properties, property_repr


class PyInstrument(object):
    DEFAULT_LISTED_DATE = datetime.datetime(1990, 1, 1)
    DEFAULT_DE_LISTED_DATE = datetime.datetime(2999, 12, 31)

    @staticmethod
    def _fix_date(ds, dflt):
        if ds == "0000-00-00":
            return dflt
        year, month, day = ds.split("-")
        return datetime.datetime(int(year), int(month), int(day))

    def __init__(self, dic):
        self.__dict__ = dic
        if "listed_date" in dic:
            self.listed_date = self._fix_date(self.listed_date, self.DEFAULT_LISTED_DATE)
        if "de_listed_date" in dic:
            self.de_listed_date = self._fix_date(self.de_listed_date, self.DEFAULT_DE_LISTED_DATE)
        if "maturity_date" in dic:
            self.maturity_date = self._fix_date(self.maturity_date, self.DEFAULT_DE_LISTED_DATE)

    @property
    def listing(self):
        now = Environment.get_instance().calendar_dt
        return self.listed_date <= now <= self.de_listed_date

    def days_from_listed(self):
        if self.listed_date == self.DEFAULT_LISTED_DATE:
            return -1
        date = Environment.get_instance().trading_dt.date()
        if self.de_listed_date.date() < date:
            return -1
        days = (date - self.listed_date.date()).days
        return days if days >= 0 else -1

    @property
    def enum_type(self):
        return instrument_type_str2enum(self.type)


# A Python engine's tick decodes its times with the engine's own Python codec.
convert_date_time_ms_int_to_datetime = py_clock_codec.convert_date_time_ms_int_to_datetime


class PyTick(object):
    def __init__(self, order_book_id, tick):
        self._order_book_id = order_book_id
        self._tick = tick

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def datetime(self):
        return convert_date_time_ms_int_to_datetime(self._tick["date"], self._tick["time"])

    @property
    def last(self):
        return self._tick["last"]


class PyTrade(object):
    __repr__ = property_repr

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id,
                        commission=0., tax=0., trade_id=None, close_today_amount=0, frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @property
    def last_price(self):
        return self._price

    @property
    def transaction_cost(self):
        if self._tax is None or self._commission is None:
            return None
        return self._tax + self._commission


RECORD = {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
          "listed_date": "1991-04-03", "de_listed_date": "0000-00-00", "round_lot": 100.0,
          "sector_code": "Financials", "industry_code": "J66", "exchange": "XSHE"}
SNAPSHOT = {"date": 20160505, "time": 93000500, "last": 10.5, "open": 10.0, "high": 10.7,
            "low": 9.9, "volume": 1200.0}


POOL = 1000


def _instrument_sides():
    return [{"inst": cls(dict(RECORD)), "Cls": cls, "record": RECORD,
             "pool": [cls(dict(RECORD)) for _ in range(POOL)]}
            for cls in (Instrument, PyInstrument)]


def _tick_sides():
    return [{"tick": cls("000001.XSHE", SNAPSHOT), "Cls": cls, "snapshot": SNAPSHOT,
             "pool": [cls("000001.XSHE", dict(SNAPSHOT)) for _ in range(POOL)]}
            for cls in (Tick, PyTick)]


def _trade_sides():
    return [{"trade": cls.__from_create__(1, 10.5, 100, "BUY", "OPEN", "A"), "Cls": cls}
            for cls in (Trade, PyTrade)]


def _over_pool(name, expression, sides, target=None):
    """`expression` evaluated on each object of a pool of distinct ones, `it` naming the object."""
    return compare(name, "for it in pool:\n    " + expression, *sides, target=target,
                   empty="for it in pool:\n    pass", per=POOL)


@contextlib.contextmanager
def _both_ticks_converting_with(conversion):
    """Both tick classes calling `conversion` for their time instead of their own codec."""
    saved = tick_module.convert_date_time_ms_int_to_datetime, convert_date_time_ms_int_to_datetime
    tick_module.convert_date_time_ms_int_to_datetime = conversion
    globals()["convert_date_time_ms_int_to_datetime"] = conversion
    try:
        yield
    finally:
        tick_module.convert_date_time_ms_int_to_datetime = saved[0]
        globals()["convert_date_time_ms_int_to_datetime"] = saved[1]


def _tick_datetime_with_our_codec():
    """tick.datetime with the Python tick calling our codec too: the tick classes compared alone
    under the codec's cost."""
    with _both_ticks_converting_with(native_tick_time):
        return compare("tick: tick.datetime, both calling our codec", "tick.datetime",
                       *_tick_sides())


def _tick_datetime_without_conversion():
    """tick.datetime with the conversion both sides call replaced by operator.add, a builtin of
    two arguments that costs next to nothing: what the tick itself adds around the time codec."""
    with _both_ticks_converting_with(operator.add):
        return compare("tick: tick.datetime, conversion stubbed", "tick.datetime", *_tick_sides())


def figures():
    env = Environment(trading_dt=datetime.datetime(2016, 5, 5, 15),
                      calendar_dt=datetime.datetime(2016, 5, 5, 15))
    try:
        yield compare("instrument: inst.symbol", "inst.symbol", *_instrument_sides(), target=1.1)
        yield _over_pool("instrument: it.symbol, 1000 instruments", "it.symbol", _instrument_sides(), 1.1)
        yield compare("instrument: inst.listing", "inst.listing", *_instrument_sides(), target=0.8)
        yield _over_pool("instrument: it.listing, 1000 instruments", "it.listing", _instrument_sides(), 0.8)
        yield compare("instrument: inst.days_from_listed()", "inst.days_from_listed()",
                      *_instrument_sides())
        yield compare("instrument: inst.enum_type", "inst.enum_type", *_instrument_sides())
        yield compare("instrument: Cls(dict(record))", "Cls(dict(record))", *_instrument_sides(),
                      empty="dict(record)")
        yield compare("tick: tick.last", "tick.last", *_tick_sides(), target=0.8)
        yield _over_pool("tick: it.last, 1000 ticks", "it.last", _tick_sides(), 0.8)
        yield compare("tick: tick.datetime", "tick.datetime", *_tick_sides(), target=0.8)
        yield _over_pool("tick: it.datetime, 1000 ticks", "it.datetime", _tick_sides())
        yield _tick_datetime_with_our_codec()
        yield _tick_datetime_without_conversion()
        yield compare("tick: Cls(id, snapshot)", "Cls('000001.XSHE', snapshot)", *_tick_sides())
        yield compare("trade: trade.last_price", "trade.last_price", *_trade_sides())
        yield compare("trade: trade.transaction_cost", "trade.transaction_cost", *_trade_sides())
        yield compare("trade: Cls.__from_create__(...)",
                      "Cls.__from_create__(1, 10.5, 100, 'BUY', 'OPEN', 'A')", *_trade_sides())
    finally:
        if vars(Environment)["_env"] is env:
            Environment.set_instance(None)
