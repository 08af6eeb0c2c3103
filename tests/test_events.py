"""Event types, event records and the event bus."""
import copy
import enum
import pickle
from collections import defaultdict

import pytest

import tavril.events as events
from tavril.events import EVENT, Event, EventBus, parse_event


def test_module_attributes_in_definition_order():
    names = [k for k in vars(events) if not k.startswith("__")]
    assert names == ["Enum", "defaultdict", "Event", "EventBus", "EVENT", "parse_event"]
    assert events.Enum is enum.Enum and events.defaultdict is defaultdict


def test_event_types():
    assert EVENT.__bases__ == (enum.Enum,) and len(EVENT) == 40
    assert [m.name for m in EVENT][:2] == ["POST_SYSTEM_INIT", "PRE_SYSTEM_RESTORED"]
    assert list(EVENT)[-1] is EVENT.POST_STRATEGY_RUN
    odd = {EVENT.OPEN_AUCTION: "auction", EVENT.STRATEGY_HOLD_CANCELLED: "strategy_hold_canceled"}
    for member in EVENT:
        assert member.value == odd.get(member, member.name.lower())
    assert EVENT("auction") is EVENT.OPEN_AUCTION and EVENT["BAR"] is EVENT.BAR
    assert str(EVENT.BAR) == "EVENT.BAR" and repr(EVENT.BAR) == "<EVENT.BAR: 'bar'>"
    assert EVENT.BAR != "bar" and EVENT.__module__ == "tavril.events"
    assert pickle.loads(pickle.dumps(EVENT.TRADE)) is EVENT.TRADE


@pytest.mark.parametrize("text, member", [
    ("open_auction", EVENT.OPEN_AUCTION),
    ("Open_Auction", EVENT.OPEN_AUCTION),
    ("auction", None),
    ("strategy_hold_canceled", None),
    ("strategy_hold_cancelled", EVENT.STRATEGY_HOLD_CANCELLED),
    ("bar", EVENT.BAR),
    ("nothing", None),
])
def test_parse_event_finds_by_name_only(text, member):
    assert parse_event(text) is member


def test_parse_event_reads_the_enumeration_at_call_time(monkeypatch):
    class Other(enum.Enum):
        BAR = "x"

    monkeypatch.setattr(events, "EVENT", Other)
    assert parse_event("bar") is Other.BAR
    with pytest.raises(AttributeError):
        parse_event(3)


def test_event_attributes_and_text_form():
    ev = Event(EVENT.BAR, a=1, b="x")
    assert list(vars(ev)) == ["a", "b", "event_type"]
    assert repr(ev) == str(ev) == "a:1 b:x event_type:EVENT.BAR"
    ev.late = 2.5
    assert repr(ev).endswith("event_type:EVENT.BAR late:2.5")
    assert repr(Event(event_type=EVENT.BAR)) == "event_type:EVENT.BAR"
    uni = Event(EVENT.POST_UNIVERSE_CHANGED, universe={"A"})
    assert repr(uni) == "universe:{'A'} event_type:EVENT.POST_UNIVERSE_CHANGED"
    with pytest.raises(AttributeError):
        ev.missing
    with pytest.raises(TypeError):
        Event()
    with pytest.raises(TypeError):
        Event(EVENT.BAR, event_type=EVENT.TICK)


def test_event_is_a_plain_copyable_object():
    ev = Event(EVENT.TRADE, qty=3)
    assert Event.__bases__ == (object,) and ev != Event(EVENT.TRADE, qty=3)
    for clone in (copy.copy(ev), pickle.loads(pickle.dumps(ev))):
        assert vars(clone) == vars(ev)


def recorder(log, name, result=None):
    def listener(event):
        log.append(name)
        return result
    return listener


def test_publish_with_no_listener_leaves_an_empty_entry():
    bus = EventBus()
    assert isinstance(bus._listeners, defaultdict) and bus._listeners.default_factory is list
    assert bus.publish_event(Event(EVENT.BAR)) is None
    assert dict(bus._listeners) == {EVENT.BAR: []}


def test_prepended_listeners_run_first_latest_first():
    log, bus = [], EventBus()
    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    bus.prepend_listener(EVENT.BAR, recorder(log, "B"))
    bus.prepend_listener(EVENT.BAR, recorder(log, "C"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["C", "B", "A"]


@pytest.mark.parametrize("result, stops", [
    (1, True), (True, True), ([0], True), ("x", True),
    (None, False), (0, False), (False, False), ([], False),
])
def test_a_true_result_stops_the_dispatch(result, stops):
    log, bus = [], EventBus()
    bus.add_listener(EVENT.TICK, recorder(log, "first", result))
    bus.add_listener(EVENT.TICK, recorder(log, "second"))
    assert bus.publish_event(Event(EVENT.TICK)) is None
    assert log == (["first"] if stops else ["first", "second"])


def test_the_same_listener_twice_is_called_twice():
    log, bus = [], EventBus()
    listener = recorder(log, "L")
    bus.add_listener(EVENT.BAR, listener)
    bus.add_listener(EVENT.BAR, listener)
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["L", "L"]


def test_listener_appended_during_dispatch_runs_in_it():
    log, bus = [], EventBus()

    def first(event):
        log.append("first")
        if len(log) == 1:
            bus.add_listener(EVENT.BAR, recorder(log, "added"))

    bus.add_listener(EVENT.BAR, first)
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["first", "added"]


def test_prepend_during_dispatch_repeats_the_current_listener():
    log, bus = [], EventBus()

    def current(event):
        log.append("current")
        if log.count("current") == 1:
            bus.prepend_listener(EVENT.BAR, recorder(log, "prepended"))

    bus.add_listener(EVENT.BAR, current)
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["current", "current"]
    bus.publish_event(Event(EVENT.BAR))
    assert log[2:] == ["prepended", "current"]


def test_nested_publish_completes_before_the_outer_walk_goes_on():
    log, bus = [], EventBus()

    def outer(event):
        log.append("outer")
        bus.publish_event(Event(EVENT.POST_BAR))

    bus.add_listener(EVENT.BAR, outer)
    bus.add_listener(EVENT.BAR, recorder(log, "after"))
    bus.add_listener(EVENT.POST_BAR, recorder(log, "nested"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["outer", "nested", "after"]


def test_errors_reach_the_publisher():
    log, bus = [], EventBus()

    def boom(event):
        raise ZeroDivisionError("listener")

    class BadTruth:
        def __bool__(self):
            raise ValueError("truth")

    bus.add_listener(EVENT.BAR, boom)
    bus.add_listener(EVENT.BAR, recorder(log, "later"))
    with pytest.raises(ZeroDivisionError):
        bus.publish_event(Event(EVENT.BAR))
    bus.add_listener(EVENT.TICK, lambda e: BadTruth())
    with pytest.raises(ValueError, match="truth"):
        bus.publish_event(Event(EVENT.TICK))
    bus.add_listener(EVENT.TRADE, 42)
    with pytest.raises(TypeError):
        bus.publish_event(Event(EVENT.TRADE))
    with pytest.raises(AttributeError):
        bus.publish_event(object())
    with pytest.raises(TypeError):
        bus.add_listener([], print)
    with pytest.raises(TypeError):
        bus.publish_event(Event([]))
    with pytest.raises(TypeError):
        bus.publish_event()
    assert log == []


def test_types_are_keys_by_identity_not_by_value():
    log, bus = [], EventBus()
    bus.add_listener(EVENT.BAR, recorder(log, "bar"))
    bus.publish_event(Event("bar"))
    assert log == []


def test_any_object_with_an_event_type_is_published():
    log, bus = [], EventBus()
    bus.add_listener("custom", recorder(log, "got"))

    class Carrier:
        event_type = "custom"

    bus.publish_event(Carrier())
    assert log == ["got"]


def test_replaced_listener_table_is_seen_at_once():
    log, first, second = [], EventBus(), EventBus()
    first.add_listener(EVENT.BAR, recorder(log, "first"))
    second.add_listener(EVENT.BAR, recorder(log, "second"))
    first.publish_event(Event(EVENT.BAR))
    second.publish_event(Event(EVENT.BAR))
    first._listeners = second._listeners
    first.publish_event(Event(EVENT.BAR))
    second._listeners[EVENT.BAR] = [recorder(log, "swapped")]
    first.publish_event(Event(EVENT.BAR))
    assert log == ["first", "second", "second", "swapped"]


def test_bus_subclass_may_skip_the_base_constructor():
    class Quiet(EventBus):
        def __init__(self):
            self._listeners = {EVENT.BAR: [lambda e: None]}

    assert Quiet().publish_event(Event(EVENT.BAR)) is None
    assert EventBus.__bases__ == (object,)
    assert [k for k in vars(EventBus) if not k.startswith("__")] == [
        "add_listener", "prepend_listener", "publish_event"]


def test_listeners_under_equal_temporary_keys_stay_apart():
    bus = EventBus()
    for _ in range(10):
        bus.add_listener(int("1" + "0" * 20), "one")
        bus.add_listener(int("2" + "0" * 20), "two")
    assert bus._listeners[10 ** 20] == ["one"] * 10
    assert bus._listeners[2 * 10 ** 20] == ["two"] * 10


def test_classes_work_under_foreign_builtins():
    scope = {"__builtins__": {}, "EventBus": EventBus, "EVENT": EVENT}
    exec("bus = EventBus()\nbus.add_listener(EVENT.BAR, None)", scope)
    assert scope["bus"]._listeners[EVENT.BAR] == [None]


@pytest.mark.parametrize("items, error", [
    ([("a",)], "not enough values to unpack"),
    ([("a", 1, 2)], "too many values to unpack"),
])
def test_event_text_form_unpacks_attribute_pairs_like_the_host(items, error):
    class Odd(dict):
        def items(self):
            return items

    ev = Event(EVENT.BAR)
    ev.__dict__ = Odd(a=1)
    with pytest.raises(ValueError, match=error):
        repr(ev)
    ev.__dict__ = Odd()
    Odd.items = lambda self: [["k", "v"]]
    assert repr(ev) == "k:v"


def test_text_form_walks_an_items_list_that_a_format_clears():
    from support.child import run_child
    out = run_child("""
        from tavril.events import EVENT, Event

        shared = []

        class Clearing:
            def __format__(self, format_spec):
                shared.clear()          # drops the pair being unpacked and the rest of the list
                return "cleared"

        class Odd(dict):
            def items(self):
                return shared

        ev = Event(EVENT.BAR)
        ev.__dict__ = Odd()
        for _ in range(3):
            shared[:] = [("a", Clearing()), ("b", 1), ("c", 2)]
            print(repr(ev))
    """)
    assert out.split() == ["a:cleared"] * 3


def test_listener_table_released_by_an_attribute_store_is_never_read_back():
    # The interpreter's specialised store releases the old table before the bus's attribute
    # dict takes a new version tag; a weakref callback run by that release publishes.
    from support.child import run_child
    out = run_child("""
        import weakref
        from tavril.events import EVENT, Event, EventBus

        class Table(dict):
            def __missing__(self, key):
                self[key] = value = []
                return value

        bus, ev, calls = EventBus(), Event(EVENT.BAR), []

        def callback(ref):
            bus.publish_event(ev)
            calls.append(ref)

        def run():
            refs = []
            for i in range(200):
                table = Table()
                table[EVENT.BAR] = [lambda e: None]
                bus._listeners = table
                refs.append(weakref.ref(table, callback))
                bus.publish_event(ev)
                del table
            return refs

        run()
        bus._listeners = {}
        print("published", len(calls) > 0)
    """)
    assert out.split() == ["published", "True"]


def test_event_type_released_by_an_attribute_store_is_never_read_back():
    from support.child import run_child
    out = run_child("""
        import weakref
        from tavril.events import EVENT, Event, EventBus

        class Kind:
            pass

        bus, ev, seen = EventBus(), Event(EVENT.BAR), []

        def callback(ref):
            bus.publish_event(ev)
            seen.append(ref)

        def run():
            refs = []
            for i in range(200):
                kind = Kind()
                ev.event_type = kind
                refs.append(weakref.ref(kind, callback))
                bus.publish_event(ev)
                bus._listeners.clear()
                del kind
            return refs

        run()
        ev.event_type = None
        print("ok", len(seen) > 0)
    """)
    assert out.split() == ["ok", "True"]


def test_a_key_whose_eq_replaces_the_event_dict_during_the_read_is_harmless():
    from support.child import run_child
    out = run_child("""
        from tavril.events import EVENT, Event, EventBus

        bus, log = EventBus(), []
        bus.add_listener(EVENT.BAR, log.append)

        class Collide:
            def __init__(self, ev):
                self.ev = ev
            def __hash__(self):
                return hash("event_type")
            def __eq__(self, other):
                ev = self.ev
                if ev is not None:
                    self.ev = None
                    ev.__dict__ = {"event_type": EVENT.BAR}   # frees the dict being searched
                return False

        for _ in range(50):
            ev = Event(EVENT.BAR)
            ev.__dict__ = {Collide(ev): 1}
            try:
                bus.publish_event(ev)
            except AttributeError:
                pass
        print("ok")
    """)
    assert out.split() == ["ok"]


@pytest.fixture(params=["UserList", "deque"])
def list_like(request):
    import collections
    return getattr(collections, request.param)


def test_listener_containers_that_are_not_lists_use_their_own_methods(list_like):
    log, bus = [], EventBus()
    bus._listeners[EVENT.BAR] = list_like()
    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    bus.prepend_listener(EVENT.BAR, recorder(log, "B"))
    bus.add_listener(EVENT.BAR, recorder(log, "C", True))
    bus.add_listener(EVENT.BAR, recorder(log, "never"))
    assert type(bus._listeners[EVENT.BAR]) is list_like and len(bus._listeners[EVENT.BAR]) == 4
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["B", "A", "C"]


def test_listener_container_without_append_or_iteration_fails_as_the_host_would():
    bus = EventBus()
    bus._listeners[EVENT.BAR] = ()
    with pytest.raises(AttributeError, match="append"):
        bus.add_listener(EVENT.BAR, print)
    with pytest.raises(AttributeError, match="insert"):
        bus.prepend_listener(EVENT.BAR, print)
    bus._listeners[EVENT.TICK] = 3
    with pytest.raises(TypeError, match="not iterable"):
        bus.publish_event(Event(EVENT.TICK))
