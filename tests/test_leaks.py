"""The shipped hot paths and error paths leave no memory behind, however often they run.

Each row gives a name and a factory that sets up once and returns the call to repeat. A module
adds its hot paths and its error paths (wrong arguments included) here.
"""
import datetime
import functools
import inspect
import types

import pytest

from support.leaks import check_no_leak, raising
from tavril.const import DEFAULT_ACCOUNT_TYPE, SIDE, CustomEnum
from tavril.environment import Environment
from tavril.events import EVENT, Event, EventBus, parse_event
from tavril.model.holding_model import BasePosition, Positions
from tavril.model.ledger_model import BaseAccount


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


class Account(BaseAccount):
    def register_event(self):
        pass


class Held(object):
    def __init__(self, market_value):
        self.market_value = market_value


def refuse(key):
    raise LookupError(key)


class Proxy(object):
    """What a position asks of the data proxy: an instrument record and a bar."""

    def instruments(self, order_book_id):
        return types.SimpleNamespace(de_listed_date=datetime.datetime(2018, 1, 2))

    def get_bar(self, order_book_id, dt, frequency):
        return types.SimpleNamespace(close=10.5)


def in_environment(make_call):
    """The call `make_call()` gives, made and each time run inside a run environment of its own."""
    previous = Environment._env
    env = Environment(data_proxy=Proxy(), trading_dt=datetime.datetime(2018, 1, 1))
    try:
        func = make_call()
    finally:
        Environment.set_instance(previous)

    def call():
        before = Environment._env
        Environment.set_instance(env)
        try:
            func()
        finally:
            Environment.set_instance(before)
    return call


def position_round(position):
    return lambda: (position.last_price, position.update_last_price(), position.last_price,
                    position.is_de_listed())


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
    # tavril.model.holding_model
    ("Positions read without entry", lambda: functools.partial(Positions(Held).__getitem__, "A")),
    ("Positions get_or_create", lambda: functools.partial(Positions(Held).get_or_create, "A")),
    ("Positions class raises on read",
     lambda: raising(LookupError, Positions(refuse).__getitem__, "A")),
    ("Positions class raises in get_or_create",
     lambda: raising(LookupError, Positions(refuse).get_or_create, "A")),
    ("Positions without position class", lambda: raising(TypeError, Positions)),
    ("BasePosition construct", lambda: in_environment(lambda: functools.partial(BasePosition, "A"))),
    ("BasePosition last_price, update_last_price, is_de_listed",
     lambda: in_environment(lambda: position_round(BasePosition("A")))),
    ("BasePosition binding error", lambda: raising(TypeError, BasePosition, "A", "B")),
    ("BasePosition abstract member",
     lambda: raising(NotImplementedError, BasePosition.apply_trade, object(), None)),
    # tavril.model.ledger_model
    ("BaseAccount construct, own trade set", lambda: functools.partial(Account, 100, {})),
    ("BaseAccount construct, given trade set", lambda: functools.partial(Account, 100, {}, set(), False)),
    ("BaseAccount binding error", lambda: raising(TypeError, Account, 100)),
    ("BaseAccount market_value, floats",
     lambda: functools.partial(getattr, Account(0, {str(i): Held(i + 0.5) for i in range(5)}),
                               "market_value")),
    ("BaseAccount market_value, ints then floats",
     lambda: functools.partial(getattr, Account(0, {"a": Held(1), "b": Held(2.5), "c": Held(2),
                                                    "d": Held(1.25)}), "market_value")),
    ("BaseAccount market_value, values cannot be added",
     lambda: raising(TypeError, getattr, Account(0, {"a": Held(1), "b": Held("x")}), "market_value")),
    ("BaseAccount cash", lambda: functools.partial(getattr, Account(10.5, {}), "cash")),
    ("BaseAccount abstract member",
     lambda: raising(NotImplementedError, Account(0, {}).fast_forward, [])),
]


@pytest.mark.parametrize("make", [row[1] for row in PATHS], ids=[row[0] for row in PATHS])
def test_no_leak(make):
    check_no_leak(make())
