"""The shipped hot paths and error paths leave no memory behind, however often they run.

Each row gives a name and a factory that sets up once and returns the call to repeat. A module
adds its hot paths and its error paths (wrong arguments included) here.
"""
import datetime
import functools
import inspect

import numpy as np
import pytest

import tavril.model.bar as bar_module
from support.leaks import check_no_leak, raising
from tavril.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE, SIDE, CustomEnum
from tavril.environment import Environment, make_config
from tavril.events import EVENT, Event, EventBus, parse_event
from tavril.model.bar import BarMap, BarObject


def listener(event):
    return None


def stopping_listener(event):
    return True


def raising_listener(event):
    raise ValueError(event)


def bus_with(*listeners, event_type=EVENT.BAR):
    bus = EventBus()
    for each in listeners:
        bus.add_listener(event_type, each)
    return bus


def new_bus_and_listeners():
    bus = EventBus()
    bus.add_listener(EVENT.BAR, listener)
    bus.prepend_listener(EVENT.BAR, stopping_listener)
    bus.add_listener(EVENT.TICK, listener)


def publish(bus, event_type):
    return functools.partial(bus.publish_event, Event(event_type, a=1))


# ---- tavril.model.bar ----------------------------------------------------------------------------

class BarInstrument(object):
    def __init__(self, order_book_id, type="CS", underlying_symbol=None):
        self.order_book_id = order_book_id
        self.symbol = order_book_id[:3]
        self.type = type
        self.underlying_symbol = underlying_symbol


class BarProxy(object):
    def __init__(self):
        self.known = {"A.XSHE": BarInstrument("A.XSHE"), "B.XSHE": BarInstrument("B.XSHE"),
                      "F.CCFX": BarInstrument("F.CCFX", "Future", "IF")}

    def instruments(self, key):
        return self.known.get(key)

    def get_bar(self, order_book_id, dt, frequency):
        if order_book_id == "B.XSHE":
            raise RuntimeError("no bar")
        if order_book_id == "A.XSHE":
            return BarObject(self.known["A.XSHE"], {"close": 1.0})
        return None

    def get_prev_close(self, order_book_id, trading_dt):
        return 9.5

    def is_suspended(self, order_book_id, day):
        return False

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        return BAR_ROWS[["close", "volume"]] if isinstance(fields, list) else BAR_ROWS["close"]

    def get_previous_trading_date(self, date):
        return date


class QuietLog(object):
    def exception(self, *args):
        pass


BAR_ROWS = np.zeros(3, dtype=[("datetime", "<u8"), ("close", "<f8"), ("limit_up", "<f8"),
                              ("volume", "<f8")])
BAR_ROWS["datetime"] = 20160104000000
BAR_ROWS["close"] = [1.0, 2.0, 3.0]
BAR_ROWS["volume"] = [1.0, 0.0, 2.0]


def in_run(func, *args, run_type=RUN_TYPE.BACKTEST):
    """func(*args) with a run environment over BarProxy installed for the call only."""
    env = Environment(config=make_config(frequency="1m", run_type=run_type), data_proxy=BarProxy(),
                      calendar_dt=datetime.datetime(2016, 1, 4, 9, 31))
    env.update_universe({"A.XSHE", "F.CCFX"})
    Environment.set_instance(None)

    def call():
        Environment.set_instance(env)
        saved, bar_module.system_log = bar_module.system_log, QuietLog()
        try:
            return func(*args)
        finally:
            bar_module.system_log = saved
            Environment.set_instance(None)
    return call


def bar_over(record, instrument=None):
    return BarObject(instrument or BarInstrument("A.XSHE"), record)


def read(name, record, instrument=None):
    return functools.partial(getattr, bar_over(record, instrument), name)


def fresh_read(name, record, instrument=None):
    return lambda: getattr(bar_over(record, instrument), name)


PATHS = [
    # tavril.model.bar
    ("BarObject over a row", lambda: functools.partial(BarObject, BarInstrument("A"), BAR_ROWS[1])),
    ("BarObject without data", lambda: functools.partial(BarObject, BarInstrument("A"), None)),
    ("BarObject by keyword", lambda: functools.partial(BarObject, instrument=1, data={})),
    ("BarObject missing data", lambda: raising(TypeError, BarObject, BarInstrument("A"))),
    ("bar.close of a row", lambda: read("close", BAR_ROWS[1])),
    ("bar.close of a dict", lambda: read("close", {"close": 1.0})),
    ("bar.close missing", lambda: raising(KeyError, getattr, bar_over({}), "close")),
    ("bar.close missing in a row", lambda: raising(ValueError, getattr, bar_over(BAR_ROWS[["close"]][0]), "open")),
    ("bar.limit_up of a row", lambda: read("limit_up", BAR_ROWS[1])),
    ("bar.limit_up missing", lambda: read("limit_up", {})),
    ("bar.datetime of a row", lambda: read("datetime", BAR_ROWS[1])),
    ("bar._bar_status", lambda: read("_bar_status", BAR_ROWS[1])),
    ("bar repr of a row", lambda: functools.partial(repr, bar_over(BAR_ROWS[1]))),
    ("bar repr of a dict", lambda: functools.partial(repr, bar_over({"close": 1.0, "datetime": 20160104000000}))),
    ("bar indexing miss", lambda: raising(KeyError, bar_over({}).__getitem__, "close")),
    ("bar.suspended", lambda: in_run(getattr, bar_over(BAR_ROWS[1]), "suspended")),
    ("bar.prev_close fetched", lambda: in_run(fresh_read("prev_close", {}))),
    ("bar.basis_spread raises", lambda: raising(KeyError, getattr, bar_over({}), "basis_spread")),
    ("bar.basis_spread without an index bar",
     lambda: in_run(fresh_read("basis_spread", {"close": 1.0}, BarInstrument("F.CCFX", "Future", "IF")),
                    run_type=RUN_TYPE.PAPER_TRADING)),
    ("bar.mavg", lambda: in_run(bar_over({}).mavg, 3)),
    ("bar.vwap", lambda: in_run(bar_over({}).vwap, 3)),
    ("bar_map hit", lambda: in_run(BarMap(BarProxy(), "1d").__getitem__, "A.XSHE")),
    ("bar_map no data", lambda: in_run(BarMap(BarProxy(), "1d").__getitem__, "F.CCFX")),
    ("bar_map failing get_bar",
     lambda: in_run(raising(KeyError, BarMap(BarProxy(), "1d").__getitem__, "B.XSHE"))),
    ("bar_map bad key", lambda: raising(ValueError, BarMap(BarProxy(), "1d").__getitem__, 5)),
    ("bar_map unknown id", lambda: raising(ValueError, BarMap(BarProxy(), "1d").__getitem__, "Z")),
    ("bar_map walks", lambda: in_run(lambda m: list(m.items()) + list(m.keys()),
                                     BarMap(BarProxy(), "1d"))),
    ("bar_map repr", lambda: in_run(repr, BarMap(BarProxy(), "1d"))),

    # tavril.events
    ("Event construct", lambda: functools.partial(Event, EVENT.BAR, a=1, b="x")),
    ("Event repr", lambda: functools.partial(repr, Event(EVENT.BAR, a=1, b=[2]))),
    ("EventBus add and prepend", lambda: new_bus_and_listeners),
    ("publish_event, three listeners",
     lambda: publish(bus_with(listener, listener, listener), EVENT.BAR)),
    ("publish_event, plain object type",
     lambda: publish(bus_with(listener, event_type=object), object)),
    ("publish_event, stopped by a true result",
     lambda: publish(bus_with(stopping_listener, listener), EVENT.BAR)),
    ("publish_event, no listener", lambda: publish(EventBus(), EVENT.TICK)),
    ("publish_event, listener raises",
     lambda: raising(ValueError, publish(bus_with(listener, raising_listener), EVENT.BAR))),
    ("parse_event hit", lambda: functools.partial(parse_event, "open_auction")),
    ("parse_event miss", lambda: functools.partial(parse_event, "nothing")),
    ("parse_event not text", lambda: raising(AttributeError, parse_event, 3)),
    ("Event without type", lambda: raising(TypeError, Event)),
    ("Event with type twice", lambda: raising(TypeError, Event, EVENT.BAR, event_type=EVENT.TICK)),
    # tavril.const
    ("enum member repr", lambda: functools.partial(repr, SIDE.BUY)),
    ("enum member str", lambda: functools.partial(str, DEFAULT_ACCOUNT_TYPE.STOCK)),
    ("enum lookups", lambda: lambda: (SIDE("BUY"), SIDE["SELL"], SIDE.BUY.value)),
    ("enum lookup miss", lambda: raising(ValueError, SIDE, "nothing")),
    # the binder's errors, through shipped methods
    ("too few arguments", lambda: raising(TypeError, EventBus().add_listener, EVENT.BAR)),
    ("too many arguments", lambda: raising(TypeError, EventBus().publish_event, 1, 2, 3)),
    ("no arguments", lambda: raising(TypeError, parse_event)),
    ("unexpected keyword", lambda: raising(TypeError, parse_event, "bar", flag=1)),
    ("argument given twice",
     lambda: raising(TypeError, EventBus().add_listener, EVENT.BAR, listener, event=1)),
    ("keywords for positional parameters",
     lambda: lambda: EventBus().add_listener(event=EVENT.BAR, listener=listener)),
    ("unbound method without self", lambda: raising(TypeError, CustomEnum.__repr__)),
    ("signature", lambda: functools.partial(inspect.signature, EventBus.add_listener)),
]


@pytest.mark.parametrize("make", [row[1] for row in PATHS], ids=[row[0] for row in PATHS])
def test_no_leak(make):
    check_no_leak(make())
