"""The subscribed universe: updates, its announcements, the de-listing sweep and its state."""
import datetime
import inspect
import json

import pytest
import six

import tavril.core.subscription_set as subscription_set
from support.recorder import LogRecorder
from tavril.core.subscription_set import StrategyUniverse
from tavril.environment import Environment
from tavril.events import EVENT, Event, EventBus
from tavril.model.instrument import Instrument
from tavril.utils import logger
from tavril.utils.folder_shelf import DiskPersistProvider
from tavril.const import PERSIST_MODE
from tavril.utils.state_keeper import PersistHelper

DAY = datetime.datetime(2016, 6, 1)


class DataProxy(object):
    """Instruments by id, each with its de-listing day ("0000-00-00": none); unknown ids give
    None."""

    def __init__(self, de_listed):
        self.records = {
            order_book_id: Instrument({"order_book_id": order_book_id, "de_listed_date": day})
            for order_book_id, day in de_listed.items()}
        self.asked = []

    def instruments(self, order_book_id):
        self.asked.append(order_book_id)
        return self.records.get(order_book_id)


class Run(object):
    """An environment with a bus whose POST_UNIVERSE_CHANGED events are recorded."""

    def __init__(self, de_listed=None, trading_dt=DAY):
        self.bus = EventBus()
        self.proxy = DataProxy(de_listed or {})
        self.env = Environment(event_bus=self.bus, data_proxy=self.proxy, trading_dt=trading_dt)
        self.events = []
        self.bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, self.events.append)

    def after_trading(self):
        self.bus.publish_event(Event(EVENT.AFTER_TRADING))


@pytest.fixture(autouse=True)
def no_environment():
    Environment.set_instance(None)
    yield
    Environment.set_instance(None)


@pytest.fixture
def run():
    return Run()


def test_module_and_class_members():
    names = [k for k in vars(subscription_set) if not k.startswith("__")]
    assert names == ["six", "json", "EVENT", "Event", "Environment", "Instrument", "system_log",
                     "StrategyUniverse"]
    assert subscription_set.six is six and subscription_set.json is json
    assert subscription_set.Instrument is Instrument and subscription_set.Event is Event
    assert subscription_set.system_log is logger.system_log
    assert StrategyUniverse.__bases__ == (object,) and StrategyUniverse.__doc__ is None
    assert [k for k in vars(StrategyUniverse) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "get_state", "set_state", "update", "get", "_clear_de_listed"]
    assert str(inspect.signature(StrategyUniverse.update)) == "(self, universe)"


def test_new_universe_is_empty_and_its_state_an_empty_array(run):
    universe = StrategyUniverse()
    assert vars(universe) == {"_set": set()} and universe.get() == set()
    assert universe.get_state() == b"[]"
    assert run.bus._listeners[EVENT.AFTER_TRADING] == [universe._clear_de_listed]


def test_building_without_an_environment_registers_nothing():
    with pytest.raises(RuntimeError):
        StrategyUniverse()


def test_one_id_text_is_one_id_and_one_event_carrying_the_universes_own_set(run):
    universe = StrategyUniverse()
    assert universe.update("000300.XSHG") is None
    assert universe.get() == {"000300.XSHG"}
    [event] = run.events
    assert event.event_type is EVENT.POST_UNIVERSE_CHANGED and event.universe is universe._set


@pytest.mark.parametrize("same", [
    ["000300.XSHG", "000905.XSHG"],
    ("000905.XSHG", "000300.XSHG", "000905.XSHG"),
    {"000300.XSHG", "000905.XSHG"},
    iter(["000905.XSHG", "000300.XSHG"]),
])
def test_same_ids_in_any_container_announce_nothing(run, same):
    universe = StrategyUniverse()
    universe.update(["000300.XSHG", "000905.XSHG"])
    before = universe._set
    universe.update(same)
    assert len(run.events) == 1 and universe._set is before


def test_updates_replace_the_set_and_never_share_the_callers_container(run):
    universe = StrategyUniverse()
    given = {"A", "B"}
    universe.update(given)
    assert universe._set == given and universe._set is not given
    given.add("C")
    mine = universe.get()
    mine.add("D")
    assert universe.get() == {"A", "B"}
    universe.update([])
    assert universe.get() == set() and len(run.events) == 2
    assert run.events[1].universe == set()


def test_lone_instrument_stands_for_its_id(run):
    universe = StrategyUniverse()
    universe.update(Instrument({"order_book_id": "000001.XSHE"}))
    assert universe.get() == {"000001.XSHE"}


def test_text_subclass_is_not_iterated(run):
    class Id(str):
        pass

    universe = StrategyUniverse()
    universe.update(Id("IF88"))
    assert universe.get() == {"IF88"}


def test_state_is_sorted_json_with_ascii_escapes():
    run = Run()
    universe = StrategyUniverse()
    universe.update(["000905.XSHG", "000300.XSHG"])
    state = universe.get_state()
    assert state == b'["000300.XSHG", "000905.XSHG"]' and len(state) == 30
    universe.update(["b", "\u00e9", "A", "\U0001f600"])
    assert universe.get_state() == b'["A", "b", "\\u00e9", "\\ud83d\\ude00"]'
    assert len(run.events) == 2


def test_restores_announce_only_changes(run):
    universe = StrategyUniverse()
    universe.update(["000300.XSHG", "000905.XSHG"])
    state = universe.get_state()
    assert universe.set_state(state) is None
    assert len(run.events) == 1
    other = StrategyUniverse()
    other.set_state(state)
    assert other.get() == universe.get() and len(run.events) == 2
    StrategyUniverse().set_state(StrategyUniverse().get_state())
    assert len(run.events) == 2


@pytest.mark.parametrize("state, error", [(b"\xff", UnicodeDecodeError), (b"[nope", ValueError)])
def test_unreadable_state_changes_nothing(run, state, error):
    universe = StrategyUniverse()
    universe.update("A")
    with pytest.raises(error):
        universe.set_state(state)
    assert universe.get() == {"A"} and len(run.events) == 1


def test_listener_error_reaches_the_caller_after_the_change():
    run = Run()

    def failing(event):
        raise ValueError("listener")

    run.bus.prepend_listener(EVENT.POST_UNIVERSE_CHANGED, failing)
    universe = StrategyUniverse()
    with pytest.raises(ValueError):
        universe.update("A")
    assert universe.get() == {"A"} and run.events == []


# ---- the de-listing sweep ------------------------------------------------------------------------

def test_sweep_drops_every_de_listed_id_in_place_with_one_event():
    run = Run({"OLD1": "2016-05-01", "TODAY": "2016-06-01", "LIVE": "2016-06-02",
               "NEVER": "0000-00-00"})
    universe = StrategyUniverse()
    universe.update(["OLD1", "TODAY", "LIVE", "NEVER"])
    kept = run.events[0].universe
    run.after_trading()
    assert universe.get() == {"LIVE", "NEVER"}
    assert len(run.events) == 2 and run.events[1].universe is universe._set
    assert kept is universe._set and kept == {"LIVE", "NEVER"}  # shrunk in place
    run.after_trading()
    assert len(run.events) == 2


def test_listener_keeps_seeing_sweeps_but_not_later_updates():
    run = Run({"OLD": "2016-01-04", "LIVE": "0000-00-00"})
    universe = StrategyUniverse()
    universe.update(["OLD", "LIVE"])
    kept = run.events[0].universe
    run.after_trading()
    assert kept == {"LIVE"}
    universe.update(["LIVE", "NEW"])
    assert kept == {"LIVE"}


def test_sweep_runs_before_earlier_listeners_and_its_event_before_the_next_one():
    run = Run({"OLD": "2016-01-04"})
    order = []
    run.bus.add_listener(EVENT.AFTER_TRADING, lambda event: order.append("earlier"))
    first = StrategyUniverse()
    second = StrategyUniverse()
    first.update("OLD")
    second.update("OLD")
    run.bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda event: order.append("changed"))
    run.after_trading()
    assert order == ["changed", "changed", "earlier"]
    assert run.bus._listeners[EVENT.AFTER_TRADING][:2] == [second._clear_de_listed,
                                                         first._clear_de_listed]


def test_unknown_id_is_kept_and_logged_and_later_listeners_still_run(monkeypatch):
    log = LogRecorder()
    monkeypatch.setattr(subscription_set, "system_log", log)
    run = Run({"OLD": "2016-01-04"})
    later = []
    run.bus.add_listener(EVENT.AFTER_TRADING, later.append)
    universe = StrategyUniverse()
    universe.update(["OLD", "GONE.XSHE"])
    run.after_trading()
    assert universe.get() == {"GONE.XSHE"} and len(later) == 1
    [(method, args, _)] = log.calls
    assert method == "warn" and args[1] == "GONE.XSHE" and "{}" in args[0]


def test_sweep_reads_the_environment_of_the_moment():
    run = Run({"X": "2016-06-10"})
    universe = StrategyUniverse()
    universe.update("X")
    run.after_trading()
    assert universe.get() == {"X"}
    run.env.trading_dt = datetime.datetime(2016, 6, 10, 15)
    run.after_trading()
    assert universe.get() == set()


def test_sweep_error_stops_the_after_trading_publication():
    run = Run()

    class Broken(DataProxy):
        def instruments(self, order_book_id):
            raise KeyError(order_book_id)

    run.env.data_proxy = Broken({})
    later = []
    run.bus.add_listener(EVENT.AFTER_TRADING, later.append)
    universe = StrategyUniverse()
    universe.update("A")
    with pytest.raises(KeyError):
        run.after_trading()
    assert later == [] and universe.get() == {"A"}


def test_universe_persists_to_a_folder_and_resumes(tmp_path):
    run = Run()
    universe = StrategyUniverse()
    universe.update(["000905.XSHG", "000300.XSHG"])
    provider = DiskPersistProvider(str(tmp_path))
    registry = PersistHelper(provider, run.bus, PERSIST_MODE.REAL_TIME)
    registry.register("universe", universe)
    run.bus.publish_event(Event(EVENT.POST_BAR))
    assert (tmp_path / "universe").read_bytes() == b'["000300.XSHG", "000905.XSHG"]'

    resumed_run = Run()
    resumed = StrategyUniverse()
    resumed_registry = PersistHelper(DiskPersistProvider(str(tmp_path)), resumed_run.bus,
                                     PERSIST_MODE.ON_NORMAL_EXIT)
    resumed_registry.register("universe", resumed)
    resumed_registry.restore()
    assert resumed.get() == {"000300.XSHG", "000905.XSHG"} and len(resumed_run.events) == 1
