"""The shipped hot paths and error paths leave no memory behind, however often they run.

Each row gives a name and a factory that sets up once and returns the call to repeat. A module
adds its hot paths and its error paths (wrong arguments included) here.
"""
import datetime
import functools
import inspect

import pytest

from support.leaks import check_no_leak, raising
from tavril.const import DEFAULT_ACCOUNT_TYPE, SIDE, CustomEnum
from tavril.environment import Environment
from tavril.events import EVENT, Event, EventBus, parse_event
from tavril.model.instrument import IndustryCode, Instrument, SectorCode, SectorCodeItem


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


STOCK = {"order_book_id": "000001.XSHE", "symbol": "a", "type": "CS", "listed_date": "1991-04-03",
         "de_listed_date": "0000-00-00"}
FUTURE = {"order_book_id": "IF1606", "type": "Future", "listed_date": "2015-10-19",
          "de_listed_date": "2016-06-17", "maturity_date": "2016-06-17"}


def at_bar(func):
    """`func` called with a run environment installed, which is removed again afterwards."""
    def call():
        Environment(trading_dt=datetime.datetime(2016, 5, 5, 15),
                    calendar_dt=datetime.datetime(2016, 5, 5, 15))
        try:
            return func()
        finally:
            Environment.set_instance(None)
    return call


PATHS = [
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
    # tavril.model.instrument
    ("Instrument construct", lambda: lambda: Instrument(dict(FUTURE))),
    ("Instrument repr", lambda: functools.partial(repr, Instrument(dict(STOCK)))),
    ("Instrument attribute", lambda: lambda: Instrument(dict(STOCK)).symbol),
    ("Instrument listing", lambda: at_bar(lambda: Instrument(dict(STOCK)).listing)),
    ("Instrument days_from_listed", lambda: at_bar(Instrument(dict(STOCK)).days_from_listed)),
    ("Instrument days_to_expire", lambda: at_bar(Instrument(dict(FUTURE)).days_to_expire)),
    ("Instrument enum_type", lambda: lambda: Instrument(dict(FUTURE)).enum_type),
    ("Instrument missing attribute", lambda: raising(AttributeError, getattr, Instrument({}), "x")),
    ("_fix_date bad day", lambda: raising(ValueError, Instrument._fix_date, "2010-13-01", None)),
    ("_fix_date too few parts", lambda: raising(ValueError, Instrument._fix_date, "2010-03", None)),
    ("_fix_date not a number", lambda: raising(ValueError, Instrument._fix_date, "2010-0x-01", None)),
    ("_fix_date not text", lambda: raising(AttributeError, Instrument._fix_date, None, None)),
    ("Instrument not a dict", lambda: raising(TypeError, Instrument, [])),
    ("sector and industry rows", lambda: lambda: (repr(SectorCode.Energy), repr(IndustryCode.C39),
                                                  SectorCodeItem("a", "b", "c").cn)),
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
