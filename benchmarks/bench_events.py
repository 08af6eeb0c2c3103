"""EventBus.publish_event against the same dispatch written in plain Python."""
from collections import defaultdict

from harness import compare
from tavril.events import EVENT, Event, EventBus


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


def _compare_publish(stmt, event_type):
    """`stmt` run with our bus and Event, then with the Python ones, each bus given 3 listeners."""
    sides = []
    for bus_class, event_class in ((EventBus, Event), (PyEventBus, PyEvent)):
        bus = bus_class()
        for listener in (listener_a, listener_b, listener_c):
            bus.add_listener(event_type, listener)
        # the ready event is built by our Event on both sides: only the dispatch differs
        sides.append({"bus": bus, "event": Event(event_type), "Event": event_class,
                      "t": event_type})
    return compare(stmt, *sides)


def figures():
    yield ("events.publish_event, 3 listeners, plain object type",
           *_compare_publish("bus.publish_event(event)", object()), 0.75)
    yield ("events.publish_event, 3 listeners, EVENT member type",
           *_compare_publish("bus.publish_event(event)", EVENT.BAR), None)
    yield ("events.Event(t) then publish_event, 3 listeners",
           *_compare_publish("bus.publish_event(Event(t))", object()), None)
