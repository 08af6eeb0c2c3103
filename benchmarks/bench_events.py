"""EventBus.publish_event and Event against the same bus and event written in plain Python."""
from collections import defaultdict

from harness import compare
from tavril.events import EVENT, Event, EventBus

POOL = 1000  # the engine publishes a fresh event each time: no two calls see the same event


class PyEvent(object):
    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type


class PyEventBus(object):
    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event, listener):
        self._listeners[event].append(listener)

    def publish_event(self, event):
        for listener in self._listeners[event.event_type]:
            if listener(event):
                break


def listener_a(event):
    return None


def listener_b(event):
    return None


def listener_c(event):
    return None


def _sides(event_type):
    """Our bus and Event, then the Python ones: each bus given three listeners of `event_type`,
    each side a pool of its own events of that type."""
    sides = []
    for bus_class, event_class in ((EventBus, Event), (PyEventBus, PyEvent)):
        bus = bus_class()
        for listener in (listener_a, listener_b, listener_c):
            bus.add_listener(event_type, listener)
        pool = [event_class(event_type, calendar_dt=i, trading_dt=i) for i in range(POOL)]
        sides.append({"bus": bus, "pool": pool, "Event": event_class, "t": event_type})
    return sides


def _publish_pool(name, event_type, target=None):
    return compare(name, "for event in pool:\n    bus.publish_event(event)", *_sides(event_type),
                   target=target, empty="for event in pool:\n    pass", per=POOL)


def figures():
    yield _publish_pool("events.publish_event, 1000 events, 3 listeners, object() type",
                        object(), 0.75)
    yield _publish_pool("events.publish_event, 1000 events, 3 listeners, EVENT type",
                        EVENT.BAR)
    yield compare("events.Event(t) then publish_event, 3 listeners",
                  "bus.publish_event(Event(t))", *_sides(object()))
