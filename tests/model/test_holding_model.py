"""The position map and the position base."""
import copy
import datetime
import inspect
import math
import pickle

import pytest

import tavril.interface as interface
import tavril.model.holding_model as holding_model
from tavril.model.holding_model import BasePosition, Positions
from tavril.utils.repr import properties, property_repr
from support.recorder import LogRecorder


class FakeInstrument(object):
    def __init__(self, de_listed_date=None):
        self.de_listed_date = de_listed_date


class FakeEnv(object):
    """Counts the look-ups the positions make of the run environment."""

    def __init__(self):
        self.instruments = {}
        self.prices = {}
        self.trading_dt = datetime.datetime(2018, 1, 2, 9, 31)
        self.calls = []

    def get_instrument(self, order_book_id):
        self.calls.append(("get_instrument", order_book_id))
        return self.instruments.get(order_book_id, FakeInstrument())

    def get_last_price(self, order_book_id):
        self.calls.append(("get_last_price", order_book_id))
        return self.prices.get(order_book_id, float("nan"))


@pytest.fixture
def env(monkeypatch):
    env = FakeEnv()
    instance_calls = []

    class Environment(object):
        @staticmethod
        def get_instance():
            instance_calls.append(1)
            return env

    env.instance_calls = instance_calls
    monkeypatch.setattr(holding_model, "Environment", Environment)
    return env


@pytest.fixture
def log(monkeypatch):
    log = LogRecorder()
    monkeypatch.setattr(holding_model, "user_system_log", log)
    return log


class StockPosition(BasePosition):
    """A position kind as the runner writes one."""

    def __init__(self, order_book_id, quantity=0):
        super(StockPosition, self).__init__(order_book_id)
        self._quantity = quantity

    @property
    def market_value(self):
        return self._quantity * self.last_price

    @property
    def transaction_cost(self):
        return 0

    @property
    def type(self):
        return "STOCK"


class Recorder(object):
    """A position class that records the ids it is built with."""

    def __init__(self):
        self.built = []

    def __call__(self, key):
        self.built.append(key)
        return object()


# ---- module and classes ----------------------------------------------------------------------

def test_module_namespace_in_import_order():
    names = [k for k in vars(holding_model) if not k.startswith("__")]
    assert names == ["AbstractPosition", "Environment", "_", "user_system_log", "Positions",
                     "BasePosition"]


def test_positions_is_a_plain_dict_subclass():
    assert Positions.__bases__ == (dict,) and type(Positions) is type
    assert Positions.__module__ == "tavril.model.holding_model" and Positions.__doc__ is None
    assert [k for k in vars(Positions) if not k.startswith("__") or k in ("__init__", "__missing__")] \
        == ["__init__", "__missing__", "get_or_create"]
    # a stored read is the host dictionary's own look-up
    assert "__getitem__" not in vars(Positions) and "get" not in vars(Positions)
    assert str(inspect.signature(Positions)) == "(position_cls)"


def test_base_position_class_layout():
    assert BasePosition.__bases__ == (interface.AbstractPosition,)
    assert type(BasePosition) is type(interface.AbstractPosition)
    assert BasePosition.__doc__ is None and BasePosition.__module__ == "tavril.model.holding_model"
    own = [k for k in vars(BasePosition) if k != "_abc_impl"  # the metaclass's own record
           and (not k.startswith("__") or k in ("__abandon_properties__", "__init__"))]
    assert own == ["__abandon_properties__", "NaN", "__init__", "get_state", "set_state",
                   "order_book_id", "market_value", "transaction_cost", "type", "last_price",
                   "update_last_price", "is_de_listed", "apply_settlement", "apply_trade",
                   "output_json", "total_orders", "total_trades"]
    assert BasePosition.__abandon_properties__ == ["total_orders", "total_trades"]
    assert type(BasePosition.NaN) is float and math.isnan(BasePosition.NaN)
    for name in ("order_book_id", "market_value", "transaction_cost", "type", "last_price",
                 "total_orders", "total_trades"):
        prop = vars(BasePosition)[name]
        assert isinstance(prop, property) and prop.fset is None and prop.fdel is None


def test_documentation_texts():
    docs = {k: v.__doc__ for k, v in vars(BasePosition).items()
            if k in ("market_value", "is_de_listed", "total_orders", "total_trades")}
    assert docs["market_value"].startswith("[float]") and len(docs["market_value"]) > 7
    assert docs["is_de_listed"] and not docs["is_de_listed"].isascii()
    assert docs["total_orders"] == docs["total_trades"] == "abandon"
    for name in ("order_book_id", "transaction_cost", "type", "last_price", "get_state",
                 "set_state", "update_last_price", "apply_settlement", "apply_trade",
                 "output_json", "__init__"):
        assert vars(BasePosition)[name].__doc__ is None, name


@pytest.mark.parametrize("name, params", [
    ("__init__", "(self, order_book_id)"),
    ("get_state", "(self)"),
    ("set_state", "(self, state)"),
    ("update_last_price", "(self)"),
    ("is_de_listed", "(self)"),
    ("apply_settlement", "(self)"),
    ("apply_trade", "(self, trade)"),
    ("output_json", "(self)"),
])
def test_method_signatures(name, params):
    assert str(inspect.signature(vars(BasePosition)[name])) == params


# ---- the position map ------------------------------------------------------------------------

def test_read_without_entry_hands_out_one_cached_position_without_storing_it():
    recorder = Recorder()
    positions = Positions(recorder)
    first = positions["000001.XSHE"]
    assert positions["000001.XSHE"] is first
    assert positions.__missing__("000001.XSHE") is first
    assert recorder.built == ["000001.XSHE"]
    assert "000001.XSHE" not in positions and len(positions) == 0 and list(positions) == []
    assert positions._cached_positions == {"000001.XSHE": first}


def test_get_skips_the_side_cache():
    recorder = Recorder()
    positions = Positions(recorder)
    assert positions.get("000001.XSHE") is None
    assert recorder.built == []


def test_get_or_create_stores_once():
    recorder = Recorder()
    positions = Positions(recorder)
    first = positions.get_or_create("IF1801")
    assert positions.get_or_create("IF1801") is first and positions["IF1801"] is first
    assert recorder.built == ["IF1801"] and len(positions) == 1
    assert positions._cached_positions == {}


def test_a_read_before_get_or_create_hands_out_a_different_object():
    positions = Positions(Recorder())
    read = positions["IF1801"]
    stored = positions.get_or_create("IF1801")
    assert stored is not read and positions["IF1801"] is stored
    assert positions._cached_positions["IF1801"] is read
    # once the entry goes, reads fall back to the position cached before it existed
    del positions["IF1801"]
    assert positions["IF1801"] is read


def test_after_deleting_a_never_read_entry_a_read_caches_a_new_position():
    recorder = Recorder()
    positions = Positions(recorder)
    stored = positions.get_or_create("A")
    del positions["A"]
    read = positions["A"]
    assert read is not stored and positions["A"] is read and recorder.built == ["A", "A"]


def test_get_or_create_uses_item_assignment_and_membership_of_a_subclass():
    seen = []

    class Watched(Positions):
        def __setitem__(self, key, value):
            seen.append(("set", key))
            super(Watched, self).__setitem__(key, value)

        def __contains__(self, key):
            seen.append(("in", key))
            return super(Watched, self).__contains__(key)

    positions = Watched(Recorder())
    positions.get_or_create("A")
    assert seen == [("in", "A"), ("set", "A")]


def test_a_failing_position_class_stores_and_caches_nothing():
    def refuse(key):
        raise LookupError(key)

    positions = Positions(refuse)
    with pytest.raises(LookupError):
        positions["A"]
    with pytest.raises(LookupError):
        positions.get_or_create("A")
    assert positions._cached_positions == {} and len(positions) == 0


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"cls": 1})])
def test_positions_takes_exactly_the_position_class(args, kwargs):
    with pytest.raises(TypeError):
        Positions(*args, **kwargs)


def test_positions_by_keyword_and_plain_dict_behaviour():
    positions = Positions(position_cls=Recorder())
    positions["B"] = 2
    positions["A"] = 1
    assert list(positions.items()) == [("B", 2), ("A", 1)] and positions == {"B": 2, "A": 1}
    assert isinstance(positions, dict)


def test_the_map_copies_and_pickles_with_its_fields():
    positions = Positions(dict)
    positions["A"] = 1
    copied = copy.copy(positions)
    assert copied == {"A": 1} and copied._position_cls is dict
    restored = pickle.loads(pickle.dumps(positions))
    assert restored == {"A": 1} and restored._position_cls is dict


# ---- the position base -----------------------------------------------------------------------

def test_construction_looks_up_the_environment_and_instrument_once(env):
    record = FakeInstrument()
    env.instruments["000001.XSHE"] = record
    position = StockPosition("000001.XSHE")
    assert list(vars(position)) == ["_env", "_order_book_id", "_instrument", "_last_price", "_quantity"]
    assert position._env is env and position._instrument is record
    assert position.order_book_id == "000001.XSHE"
    assert env.calls == [("get_instrument", "000001.XSHE")] and len(env.instance_calls) == 1
    assert math.isnan(position._last_price)


def test_construction_by_keyword_and_argument_errors(env):
    assert BasePosition(order_book_id="A").order_book_id == "A"
    with pytest.raises(TypeError):
        BasePosition()
    with pytest.raises(TypeError):
        BasePosition("A", "B")


def test_a_kind_that_redefines_nan_starts_from_it(env):
    class Zeroed(BasePosition):
        NaN = 0.0

    assert Zeroed("A")._last_price == 0.0


def test_environment_errors_leave_no_position(monkeypatch):
    class Broken(object):
        @staticmethod
        def get_instance():
            raise RuntimeError("no environment")

    monkeypatch.setattr(holding_model, "Environment", Broken)
    with pytest.raises(RuntimeError, match="no environment"):
        BasePosition("A")


def test_last_price_asks_the_environment_while_no_price_is_stored(env):
    position = BasePosition("A")
    env.prices["A"] = 10.5
    assert position.last_price == 10.5 and position.last_price == 10.5
    assert env.calls.count(("get_last_price", "A")) == 2
    assert math.isnan(position._last_price)


def test_update_last_price_keeps_the_last_price_that_was_not_nan(env):
    position = BasePosition("A")
    env.prices["A"] = 10.5
    assert position.update_last_price() is None
    env.prices["A"] = float("nan")
    assert position.update_last_price() is None
    assert position._last_price == 10.5
    del env.calls[:]
    assert position.last_price == 10.5 and env.calls == []


@pytest.mark.parametrize("de_listed, now, expected", [
    (None, datetime.datetime(2018, 1, 2), False),
    (datetime.datetime(2018, 1, 2), datetime.datetime(2018, 1, 2), True),
    (datetime.datetime(2018, 1, 2), datetime.datetime(2018, 1, 1, 23, 59, 59), False),
    (datetime.datetime(2018, 1, 2), datetime.datetime(2018, 1, 2, 14, 59), True),
])
def test_is_de_listed_compares_trading_time(env, de_listed, now, expected):
    position = BasePosition("A")
    env.instruments["A"] = FakeInstrument(de_listed)  # replaced after construction: looked up again
    env.trading_dt = now
    del env.instance_calls[:]
    assert position.is_de_listed() is expected
    assert len(env.instance_calls) == 2


def test_is_de_listed_gives_a_host_boolean_from_any_comparison(env):
    class Loose(object):
        def __le__(self, other):
            return "yes"

    env.instruments["A"] = FakeInstrument(Loose())
    assert BasePosition("A").is_de_listed() is True


def test_is_de_listed_without_the_attribute_raises_attribute_error(env):
    position = BasePosition("A")
    env.instruments["A"] = object()
    with pytest.raises(AttributeError):
        position.is_de_listed()


@pytest.mark.parametrize("call", [
    lambda p: p.get_state(),
    lambda p: p.set_state(b""),
    lambda p: p.apply_settlement(),
    lambda p: p.apply_trade(None),
    lambda p: p.output_json(),
    lambda p: p.market_value,
    lambda p: p.transaction_cost,
    lambda p: p.type,
])
def test_abstract_members_raise_not_implemented_without_message(env, call):
    with pytest.raises(NotImplementedError) as info:
        call(BasePosition("A"))
    assert info.value.args == ()


@pytest.mark.parametrize("name", ["total_orders", "total_trades"])
def test_deprecated_properties_warn_on_every_read(env, log, name):
    position = BasePosition("A")
    assert getattr(position, name) == 0 and type(getattr(position, name)) is int
    text = "[abandon] position.{} is no longer valid.".format(name)
    assert log.texts("warn") == [(text,), (text,)]


def test_deprecation_text_is_translated_before_it_is_filled(env, log, monkeypatch):
    monkeypatch.setattr(holding_model, "_", lambda message: "<" + message + ">")
    BasePosition("A").total_trades
    assert log.texts("warn") == [("<[abandon] position.total_trades is no longer valid.>",)]


def test_text_form_lists_the_kind_and_never_warns(env, log):
    env.prices["000001.XSHE"] = 2.0

    class Shown(StockPosition):
        __repr__ = property_repr

    position = Shown("000001.XSHE", 100)
    props = properties(position)
    assert list(props) == ["market_value", "transaction_cost", "type", "order_book_id", "last_price"]
    assert props["market_value"] == 200.0
    assert repr(position).startswith("Shown({")
    assert log.texts("warn") == []


def test_text_form_of_the_base_fails_at_its_first_abstract_property(env):
    with pytest.raises(NotImplementedError):
        properties(BasePosition("A"))


def test_python_kinds_subclass_and_copy(env):
    position = StockPosition("A", 5)
    clone = copy.copy(position)
    assert clone._quantity == 5 and clone.order_book_id == "A"
    assert isinstance(position, interface.AbstractPosition)
