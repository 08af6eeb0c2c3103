"""The persistence registry: what it stores and when, what it restores, and the core-objects
proxy's document."""
import collections
import datetime
import hashlib
import inspect
import os
import pickle
import traceback

import jsonpickle
import pytest
import six

import tavril.utils.state_keeper as state_keeper
from support.recorder import LogRecorder
from tavril.const import PERSIST_MODE
from tavril.core.run_view import StrategyContext
from tavril.core.scheduler import Scheduler
from tavril.core.subscription_set import StrategyUniverse
from tavril.environment import Environment
from tavril.events import EVENT, Event, EventBus
from tavril.utils import logger
from tavril.utils.folder_shelf import DiskPersistProvider
from tavril.utils.state_keeper import CoreObjectsPersistProxy, PersistHelper

pytestmark = pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")

PERSIST_EVENTS = [EVENT.POST_BEFORE_TRADING, EVENT.POST_AFTER_TRADING, EVENT.POST_BAR,
                  EVENT.DO_PERSIST, EVENT.POST_SETTLEMENT]


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(state_keeper, "system_log", recorder)
    return recorder


class Provider(object):
    """Keeps states in a dict and records every call; `failing` keys make store raise once."""

    def __init__(self, stored=None):
        self.stored = dict(stored or {})
        self.calls = []
        self.failing = set()

    def store(self, key, value):
        self.calls.append(("store", key, value))
        if key in self.failing:
            self.failing.discard(key)
            raise IOError("disk full")
        self.stored[key] = value

    def load(self, key):
        self.calls.append(("load", key))
        return self.stored.get(key)

    def stores(self):
        return [(key, value) for op, key, *rest in self.calls if op == "store"
                for value in rest]


class Persistable(object):
    def __init__(self, state=b"state", trace=None, name=None):
        self.state = state
        self.restored = []
        self.trace = trace
        self.name = name

    def get_state(self):
        if self.trace is not None:
            self.trace.append(("get", self.name))
        if isinstance(self.state, BaseException):
            raise self.state
        return self.state

    def set_state(self, state):
        if self.trace is not None:
            self.trace.append(("set", self.name))
        self.restored.append(state)


def helper(provider=None, mode=PERSIST_MODE.ON_NORMAL_EXIT, bus=None):
    return PersistHelper(provider if provider is not None else Provider(), bus or EventBus(), mode)


def test_module_binds_its_imports_then_the_two_classes():
    names = [k for k in vars(state_keeper) if not k.startswith("__")]
    assert names == ["six", "hashlib", "OrderedDict", "jsonpickle", "EVENT", "PERSIST_MODE",
                     "system_log", "CoreObjectsPersistProxy", "PersistHelper"]
    assert state_keeper.six is six and state_keeper.hashlib is hashlib
    assert state_keeper.OrderedDict is collections.OrderedDict
    assert state_keeper.jsonpickle is jsonpickle and state_keeper.system_log is logger.system_log
    assert state_keeper.EVENT is EVENT and state_keeper.PERSIST_MODE is PERSIST_MODE


@pytest.mark.parametrize("cls, methods", [
    (CoreObjectsPersistProxy, {"__init__": ["self", "scheduler"], "get_state": ["self"],
                               "set_state": ["self", "state"]}),
    (PersistHelper, {"__init__": ["self", "persist_provider", "event_bus", "persist_mode"],
                     "persist": ["self", "args"], "register": ["self", "key", "obj"],
                     "restore": ["self"]}),
])
def test_classes_and_signatures(cls, methods):
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"] == list(methods)
    for name, params in methods.items():
        signature = inspect.signature(getattr(cls, name))
        assert list(signature.parameters) == params
        assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())


def test_new_registry_fields_and_empty_calls():
    provider = Provider()
    registry = helper(provider)
    assert list(vars(registry)) == ["_objects", "_last_state", "_persist_provider"]
    assert type(registry._objects) is collections.OrderedDict and registry._objects == {}
    assert registry._last_state == {} and registry._persist_provider is provider
    assert registry.persist() is None and registry.restore() is None
    assert provider.calls == []


def test_unchanged_states_are_stored_once_and_a_change_alone_again():
    provider = Provider()
    registry = helper(provider)
    a, b = Persistable(b"a1"), Persistable(b"b1")
    registry.register("a", a)
    registry.register(key="b", obj=b)
    registry.persist()
    registry.persist()
    assert provider.stores() == [("a", b"a1"), ("b", b"b1")]
    assert registry._last_state == {"a": hashlib.md5(b"a1").hexdigest(),
                                    "b": hashlib.md5(b"b1").hexdigest()}
    b.state = b"b2"
    registry.persist("ignored", "arguments")
    assert provider.stores()[2:] == [("b", b"b2")]


def test_state_that_changes_back_is_stored_each_time():
    provider = Provider()
    registry = helper(provider)
    obj = Persistable(b"one")
    registry.register("k", obj)
    for state in (b"one", b"two", b"one"):
        obj.state = state
        registry.persist()
    assert provider.stores() == [("k", b"one"), ("k", b"two"), ("k", b"one")]


@pytest.mark.parametrize("empty", [b"", None])
def test_empty_state_is_not_stored_and_keeps_the_digest(empty):
    provider = Provider()
    registry = helper(provider)
    obj = Persistable(b"x")
    registry.register("k", obj)
    registry.persist()
    obj.state = empty
    registry.persist()
    assert provider.stores() == [("k", b"x")]
    assert registry._last_state == {"k": hashlib.md5(b"x").hexdigest()}


@pytest.mark.parametrize("bad", [ValueError("no state"), "text state", 5])
def test_failing_object_is_logged_with_traceback_and_the_rest_stored(log, bad):
    provider = Provider()
    registry = helper(provider)
    registry.register("bad", Persistable(bad))
    registry.register("good", Persistable(b"g"))
    registry.persist()
    assert provider.stores() == [("good", b"g")]
    assert log.texts() == [("exception", ("PersistHelper.persist fail",))]
    handled = log.calls[0][2]
    assert isinstance(handled, (ValueError, TypeError))
    if isinstance(bad, Exception):
        assert handled is bad
        assert "get_state" in "".join(traceback.format_tb(handled.__traceback__))
    assert "bad" not in registry._last_state


def test_failed_store_is_tried_again_until_it_goes_through(log):
    provider = Provider()
    provider.failing.add("k")
    registry = helper(provider)
    registry.register("k", Persistable(b"s"))
    registry.persist()
    assert registry._last_state == {}
    registry.persist()
    registry.persist()
    assert provider.stores() == [("k", b"s"), ("k", b"s")]
    assert provider.stored == {"k": b"s"}
    assert [m for m, _ in log.texts()] == ["exception"]


def test_interrupt_leaves_persist_at_once():
    provider = Provider()
    registry = helper(provider)
    registry.register("stop", Persistable(KeyboardInterrupt()))
    registry.register("later", Persistable(b"l"))
    with pytest.raises(KeyboardInterrupt):
        registry.persist()
    assert provider.calls == []


def test_digest_is_read_at_call_time(monkeypatch):
    class Digest(object):
        def __init__(self, state):
            self.state = state

        def hexdigest(self):
            return "same"

    monkeypatch.setattr(state_keeper, "hashlib", type("H", (), {"md5": Digest}))
    provider = Provider()
    registry = helper(provider)
    obj = Persistable(b"1")
    registry.register("k", obj)
    registry.persist()
    obj.state = b"2"
    registry.persist()
    assert provider.stores() == [("k", b"1")] and registry._last_state == {"k": "same"}


def test_real_time_mode_listens_to_the_five_events_after_earlier_listeners():
    bus = EventBus()
    seen = []
    bus.add_listener(EVENT.POST_BAR, lambda event: seen.append("before"))
    provider = Provider()
    registry = helper(provider, PERSIST_MODE.REAL_TIME, bus)
    bus.add_listener(EVENT.POST_BAR, lambda event: seen.append("after"))
    obj = Persistable(b"v0")
    registry.register("k", obj)
    for number, event_type in enumerate(PERSIST_EVENTS):
        obj.state = b"v%d" % number
        bus.publish_event(Event(event_type))
    assert provider.stores() == [("k", b"v%d" % n) for n in range(5)]
    assert seen == ["before", "after"]
    for event_type in PERSIST_EVENTS:
        listeners = bus._listeners[event_type]
        assert listeners[-1 if event_type is not EVENT.POST_BAR else 1] == registry.persist
    obj.state = b"other"
    bus.publish_event(Event(EVENT.BAR))
    assert len(provider.stores()) == 5


@pytest.mark.parametrize("mode", [PERSIST_MODE.ON_CRASH, PERSIST_MODE.ON_NORMAL_EXIT, "REAL_TIME"])
def test_other_modes_subscribe_to_nothing(mode):
    bus = EventBus()
    provider = Provider()
    registry = helper(provider, mode, bus)
    registry.register("k", Persistable(b"v"))
    for event_type in PERSIST_EVENTS:
        bus.publish_event(Event(event_type))
    assert provider.calls == []
    assert all(listeners == [] for listeners in bus._listeners.values())


def test_duplicate_key_is_refused_and_the_first_object_stays():
    registry = helper()
    first = Persistable()
    registry.register("context", first)
    with pytest.raises(RuntimeError) as caught:
        registry.register("context", Persistable())
    assert str(caught.value) == "duplicated persist key found: context"
    assert caught.value.__context__ is None
    assert list(registry._objects.items()) == [("context", first)]


def test_restore_in_registration_order_skips_empty_states_and_stores_again_afterwards(log):
    trace = []
    provider = Provider({"b": b"B", "a": b"A", "c": b""})
    registry = helper(provider)
    objects = {name: Persistable(b"S" + name.encode(), trace, name) for name in "bcad"}
    for name in "bcad":
        registry.register(name, objects[name])
    registry.restore()
    assert trace == [("set", "b"), ("set", "a")]
    assert objects["b"].restored == [b"B"] and objects["c"].restored == []
    assert log.texts() == [("debug", ("restore {} with state = {}", "b", b"B")),
                           ("debug", ("restore {} with state = {}", "c", b"")),
                           ("debug", ("restore {} with state = {}", "a", b"A")),
                           ("debug", ("restore {} with state = {}", "d", None))]
    assert registry._last_state == {}
    del trace[:]
    provider.calls = []
    registry.persist()
    assert trace == [("get", name) for name in "bcad"]
    assert [key for key, _ in provider.stores()] == list("bcad")


def test_restore_stops_at_the_first_failure():
    class Failing(Persistable):
        def set_state(self, state):
            raise ValueError(state)

    provider = Provider({"a": b"A", "b": b"B", "c": b"C"})
    registry = helper(provider)
    a, c = Persistable(), Persistable()
    registry.register("a", a)
    registry.register("b", Failing())
    registry.register("c", c)
    with pytest.raises(ValueError):
        registry.restore()
    assert a.restored == [b"A"] and c.restored == []
    assert ("load", "c") not in provider.calls


# ---- the core-objects proxy ----------------------------------------------------------------------

class Core(object):
    def __init__(self, state=None):
        self.state = state
        self.received = []

    def get_state(self):
        return self.state

    def set_state(self, value):
        if isinstance(value, str) and value == "raise":
            raise KeyError("inside")
        self.received.append(value)


def test_proxy_holds_the_scheduler_alone():
    scheduler = Core()
    proxy = CoreObjectsPersistProxy(scheduler=scheduler)
    assert vars(proxy) == {"_objects": {"scheduler": scheduler}}
    assert type(proxy._objects) is dict


def test_no_core_state_gives_an_empty_document_that_restores_nothing(log):
    proxy = CoreObjectsPersistProxy(Core(None))
    assert proxy.get_state() == b"{}"
    other = Core()
    CoreObjectsPersistProxy(other).set_state(b"{}")
    assert other.received == [] and log.calls == []


@pytest.mark.parametrize("state", [0, [], "", {"day": "2016-05-05"}, [1, 2.5, None]])
def test_false_and_plain_states_are_kept_and_round_trip(state):
    proxy = CoreObjectsPersistProxy(Core(state))
    document = proxy.get_state()
    assert document == jsonpickle.dumps({"scheduler": state}).encode("utf-8")
    other = Core()
    CoreObjectsPersistProxy(other).set_state(document)
    assert other.received == [state]


def test_stand_in_scheduler_resumes_through_the_proxy():
    scheduler = Scheduler()
    scheduler.run_due(datetime.date(2016, 5, 5))
    resumed = Scheduler()
    CoreObjectsPersistProxy(resumed).set_state(CoreObjectsPersistProxy(scheduler).get_state())
    assert resumed.get_state() == scheduler.get_state() == {"last_run_day": "2016-05-05"}


def test_unknown_names_and_key_errors_of_a_core_object_are_warned_and_skipped(log):
    core = Core()
    proxy = CoreObjectsPersistProxy(core)
    proxy.set_state(b'{"broker": 1, "scheduler": 2, "other": 3}')
    assert core.received == [2]
    assert log.texts() == [("warn", ("core object state for broker ignored",)),
                           ("warn", ("core object state for other ignored",))]
    assert all(isinstance(exc, KeyError) for _, _, exc in log.calls)
    log.calls[:] = []
    proxy.set_state(b'{"scheduler": "raise"}')
    assert log.texts() == [("warn", ("core object state for scheduler ignored",))]


@pytest.mark.parametrize("state, error", [
    (b"\xff\xfe", UnicodeDecodeError),
    (b"{not json", ValueError),
])
def test_undecodable_document_raises_before_any_core_object_is_touched(state, error):
    core = Core()
    with pytest.raises(error):
        CoreObjectsPersistProxy(core).set_state(state)
    assert core.received == []


def test_other_errors_of_a_core_object_pass_out():
    class Broken(Core):
        def set_state(self, value):
            raise ValueError(value)

    with pytest.raises(ValueError):
        CoreObjectsPersistProxy(Broken()).set_state(b'{"scheduler": 1}')
    with pytest.raises(ZeroDivisionError):
        CoreObjectsPersistProxy(type("G", (), {"get_state": lambda self: 1 / 0})()).get_state()


def test_registry_persists_the_proxy_like_any_object():
    provider = Provider()
    registry = helper(provider)
    scheduler = Core(None)
    registry.register("core", CoreObjectsPersistProxy(scheduler))
    registry.persist()
    scheduler.state = {"n": 1}
    registry.persist()
    registry.persist()
    assert provider.stores() == [("core", b"{}"), ("core", b'{"scheduler": {"n": 1}}')]


def test_real_system_log_gets_the_failure_with_its_traceback(caplog):
    registry = helper()
    error = ValueError("no state")
    registry.register("bad", Persistable(error))
    with caplog.at_level("ERROR", logger=logger.system_log.name):
        registry.persist()
    [record] = [r for r in caplog.records if r.name == logger.system_log.name]
    assert record.getMessage() == "PersistHelper.persist fail"
    assert record.exc_info[1] is error
    assert "ValueError: no state" in caplog.text and "get_state" in caplog.text


def test_a_run_resumes_from_its_persist_folder(tmp_path):
    def build_run():
        bus = EventBus()
        Environment(event_bus=bus)
        objects = StrategyContext(), StrategyUniverse(), Scheduler()
        registry = PersistHelper(DiskPersistProvider(str(tmp_path)), bus, PERSIST_MODE.REAL_TIME)
        for key, obj in zip(("context", "universe", "core"),
                            objects[:2] + (CoreObjectsPersistProxy(objects[2]),)):
            registry.register(key, obj)
        return bus, registry, objects

    try:
        bus, registry, (context, universe, scheduler) = build_run()
        context.holdings = {"000001.XSHE": 100}
        context._scratch = object()
        universe.update(["000001.XSHE", "600000.XSHG"])
        scheduler.run_due(datetime.date(2016, 6, 1))
        bus.publish_event(Event(EVENT.POST_AFTER_TRADING))
        assert sorted(os.listdir(str(tmp_path))) == ["context", "core", "universe"]
        assert (tmp_path / "context").read_bytes() == context.get_state()
        assert pickle.loads((tmp_path / "context").read_bytes()) == {
            "holdings": pickle.dumps({"000001.XSHE": 100})}
        assert (tmp_path / "core").read_bytes() == b'{"scheduler": {"last_run_day": "2016-06-01"}}'

        _, resumed, (context2, universe2, scheduler2) = build_run()
        resumed.restore()
        assert context2.holdings == {"000001.XSHE": 100} and not hasattr(context2, "_scratch")
        assert universe2.get() == {"000001.XSHE", "600000.XSHG"}
        assert scheduler2.get_state() == scheduler.get_state()
    finally:
        Environment.set_instance(None)
