"""The shipped hot paths and error paths leave no memory behind, however often they run.

Each row gives a name and a factory that sets up once and returns the call to repeat. A module
adds its hot paths and its error paths (wrong arguments included) here.
"""
import functools
import inspect

import pytest

from support.leaks import check_no_leak, raising
from tavril.const import DEFAULT_ACCOUNT_TYPE, SIDE, CustomEnum
from tavril.events import EVENT, Event, EventBus, parse_event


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
