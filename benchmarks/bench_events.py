"""EventBus.publish_event against the same dispatch written in plain Python."""
from collections import defaultdict

from harness import compare
from tavril.events import EVENT, Event, EventBus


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


def _publish(event_type):
    event = Event(event_type)
    sides = []
    for bus_class in (EventBus, PyEventBus):
        bus = bus_class()
        for listener in (listener_a, listener_b, listener_c):
            bus.add_listener(event_type, listener)
        sides.append({"bus": bus, "event": event})
    return compare("bus.publish_event(event)", *sides)


def figures():
    yield ("events.publish_event, 3 listeners, plain object type", *_publish(object()), 0.75)
    yield ("events.publish_event, 3 listeners, EVENT member type", *_publish(EVENT.BAR), None)
    yield from more_figures()


def _build_and_publish(event_type):
    sides = []
    for bus_class, event_class in ((EventBus, Event), (PyEventBus, PyEvent)):
        bus = bus_class()
        for listener in (listener_a, listener_b, listener_c):
            bus.add_listener(event_type, listener)
        sides.append({"bus": bus, "Event": event_class, "t": event_type})
    return compare("bus.publish_event(Event(t))", *sides)


class PyEvent(object):
    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type


def more_figures():
    yield ("events.Event(t) then publish_event, 3 listeners", *_build_and_publish(object()), None)
