"""Text forms of model objects, and the plain map of their properties."""
import inspect
import types
from collections import OrderedDict

import pytest

import tavril.utils.repr as repr_module
from tavril.utils.repr import (dict_repr, iter_properties_of_class, properties, property_repr,
                               slots, slots_repr)

FUNCTIONS = ["property_repr", "slots_repr", "dict_repr", "properties", "slots",
             "iter_properties_of_class"]


def test_module_holds_six_then_the_functions_in_order():
    import six
    names = [k for k in vars(repr_module) if not k.startswith("__")]
    assert names == ["six"] + FUNCTIONS
    assert repr_module.six is six


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_bind_as_methods_like_host_functions(name):
    function = getattr(repr_module, name)
    cls = type("Holder", (), {"f": function})
    inst = cls()
    assert cls.f is function and vars(cls)["f"] is function
    assert isinstance(inst.f, types.MethodType) and inst.f.__self__ is inst
    assert not isinstance(function, types.FunctionType)
    assert list(inspect.signature(function).parameters) == (
        ["cls"] if name == "iter_properties_of_class" else ["inst"])


class Account(object):
    __abandon_properties__ = ["legacy"]

    def __init__(self):
        self._cash = 10.5
        self.reads = []

    @property
    def cash(self):
        self.reads.append("cash")
        return self._cash

    @property
    def legacy(self):
        self.reads.append("legacy")
        return "old"

    @property
    def _hidden(self):
        self.reads.append("_hidden")
        return 1

    def method(self):
        return 0

    plain = 3
    __repr__ = property_repr


class StockAccount(Account):
    # no abandon list of its own: the base's list still applies to these properties
    @property
    def market_value(self):
        self.reads.append("market_value")
        return 7

    @property
    def legacy(self):
        self.reads.append("legacy2")
        return "still old"

    @property
    def cash(self):
        self.reads.append("cash2")
        return 99


def test_property_repr_lists_public_properties_in_definition_order():
    acc = Account()
    assert repr(acc) == "Account({'cash': 10.5})"
    assert acc.reads == ["cash"]  # the abandoned and private getters never run


def test_subclass_order_redefinition_and_inherited_abandon_list():
    acc = StockAccount()
    result = properties(acc)
    assert list(result.items()) == [("market_value", 7), ("cash", 99)]
    # a redefined property is read again for the base, where the most derived getter answers
    assert acc.reads == ["market_value", "cash2", "cash2"]
    assert repr(acc) == "StockAccount({'market_value': 7, 'cash': 99})"


def test_abandon_list_is_looked_up_per_class_of_the_walk():
    class Base(object):
        @property
        def a(self):
            return 1

        @property
        def b(self):
            return 2

    class Child(Base):
        __abandon_properties__ = ("a", "c")

        @property
        def c(self):
            return 3

    # the child's list hides its own "c" only: Base's properties are walked with Base's list
    assert properties(Child()) == {"a": 1, "b": 2}

    class Meta(type):
        __abandon_properties__ = ["b"]

    class Governed(Base, metaclass=Meta):
        @property
        def b(self):
            return 3

        @property
        def d(self):
            return 4

    # the class look-up also finds a list that the metaclass holds; Base itself has none
    assert properties(Governed()) == {"d": 4, "a": 1, "b": 3}


def test_a_property_that_shows_its_own_object_ends_in_the_hosts_recursion_error():
    # The walk reads the property, whose getter walks again: native calls only, no Python frame
    # in between. It must end as the same walk written in Python ends, not on a C stack overflow.
    from support.child import run_child
    out = run_child("""
        from tavril.utils.repr import property_repr

        class Looping:
            shown = property(property_repr)

        try:
            Looping().shown
        except RecursionError as e:
            print(e)
    """)
    assert out.strip() == "maximum recursion depth exceeded while calling a Python object"


def test_object_without_properties():
    class Empty(object):
        __repr__ = property_repr

    assert properties(Empty()) == {}
    assert repr(Empty()) == "Empty({})"


class Trade(object):
    def __init__(self, n):
        self.n = n

    @property
    def price(self):
        return self.n

    def __simple_object__(self):
        return properties(self)


class Holder(object):
    def __init__(self, positions):
        self._positions = positions

    @property
    def positions(self):
        return self._positions

    @property
    def trade(self):
        return Trade(4)

    @property
    def trades(self):
        return [Trade(5)]


def test_positions_keys_and_simple_objects():
    positions = OrderedDict([("000001.XSHE", object()), ("IF1809", object())])
    result = properties(Holder(positions))
    assert result == {"positions": ["000001.XSHE", "IF1809"], "trade": {"price": 4},
                      "trades": result["trades"]}
    assert type(result["positions"]) is list
    # values inside a list are not replaced
    assert isinstance(result["trades"][0], Trade)


def test_live_values_and_a_new_map_each_time():
    value = [1, 2]

    class Box(object):
        @property
        def value(self):
            return value

    box = Box()
    first, second = properties(box), properties(box)
    assert first is not second and first["value"] is value


class Quirky(object):
    class _Broken(object):
        def __getattr__(self, name):
            raise RuntimeError("no attributes here")

        def __repr__(self):
            return "Broken"

    @property
    def broken(self):
        return self._Broken()


def test_failing_simple_object_look_up_counts_as_absent():
    assert repr(properties(Quirky())) == "{'broken': Broken}"


def test_errors_reach_the_caller():
    class Failing(object):
        @property
        def bad(self):
            raise KeyError("getter")

        __repr__ = property_repr

    with pytest.raises(KeyError, match="getter"):
        repr(Failing())
    with pytest.raises(KeyError, match="getter"):
        properties(Failing())

    class Meta(type):
        @property
        def __abandon_properties__(cls):
            raise ValueError("abandon look-up")

    class Odd(metaclass=Meta):
        @property
        def x(self):
            return 1

    with pytest.raises(ValueError, match="abandon look-up"):
        properties(Odd())

    class NoKeys(object):
        @property
        def positions(self):
            return 5

    with pytest.raises(AttributeError):
        properties(NoKeys())


def test_property_subclasses_count_and_metaclass_answers_the_class_look_up():
    class cached(property):
        pass

    class Meta(type):
        @property
        def shadowed(cls):
            return "metaclass answer"

    class Model(metaclass=Meta):
        @cached
        def sub(self):
            return 1

        @property
        def shadowed(self):
            return 2

    # the class-level look-up of "shadowed" finds the metaclass's data descriptor value
    assert list(iter_properties_of_class(Model)) == ["sub"]
    assert properties(Model()) == {"sub": 1}


def test_iter_properties_of_class_is_lazy_and_walks_the_live_namespace():
    class Model(object):
        @property
        def a(self):
            return 1

        x = 5

        @property
        def b(self):
            return 2

    names = iter_properties_of_class(Model)
    assert iter(names) is names
    assert next(names) == "a"
    Model.later = property(lambda self: 3)  # the namespace grows while the walk goes on
    with pytest.raises(RuntimeError, match="changed size"):
        list(names)
    assert list(iter_properties_of_class(Model)) == ["a", "b", "later"]
    assert list(iter_properties_of_class(object)) == []


def test_iter_properties_of_class_without_a_namespace():
    with pytest.raises(TypeError):
        list(iter_properties_of_class(5))


class ThreeProperties(object):
    a = property(lambda self: 1)
    x = 5
    b = property(lambda self: 2)
    c = property(lambda self: 3)


def test_iter_properties_of_class_is_a_host_generator():
    names = iter_properties_of_class(ThreeProperties)
    assert inspect.isgenerator(names) and isinstance(names, types.GeneratorType)
    assert names.__name__ == names.__qualname__ == "iter_properties_of_class"
    assert inspect.getgeneratorstate(names) == inspect.GEN_CREATED
    assert names.send(None) == "a"
    assert names.send("ignored") == "b"
    assert inspect.getgeneratorstate(names) == inspect.GEN_SUSPENDED
    stop = KeyError("stop")
    with pytest.raises(KeyError) as caught:
        names.throw(stop)
    assert caught.value is stop
    assert inspect.getgeneratorstate(names) == inspect.GEN_CLOSED and list(names) == []

    closed = iter_properties_of_class(ThreeProperties)
    assert next(closed) == "a"
    closed.close()
    assert inspect.getgeneratorstate(closed) == inspect.GEN_CLOSED
    with pytest.raises(StopIteration):
        next(closed)


def test_iter_properties_of_class_looks_names_up_one_step_at_a_time():
    seen = []

    class Watched(type):
        def __getattribute__(cls, name):
            if not name.startswith("__"):
                seen.append(name)
            return type.__getattribute__(cls, name)

    class Model(metaclass=Watched):
        x = 1

        @property
        def a(self):
            return 1

        y = 2

        @property
        def b(self):
            return 2

    del seen[:]
    names = iter_properties_of_class(Model)
    unstarted = iter_properties_of_class(5)  # the namespace is read once the walk starts
    assert seen == []
    assert next(names) == "a" and seen == ["x", "a"]
    assert next(names) == "b" and seen == ["x", "a", "y", "b"]
    with pytest.raises(TypeError):
        next(unstarted)


def test_mro_method_of_the_class_is_called():
    calls = []

    class Meta(type):
        def mro(cls):
            calls.append(cls)
            return [cls, Extra, object]

    class Extra(object):
        @property
        def extra(self):
            return "e"

    class Model(metaclass=Meta):
        @property
        def own(self):
            return "o"

    del calls[:]
    assert properties(Model()) == {"own": "o", "extra": "e"}
    assert calls == [Model]


def test_class_attribute_is_read_through_dunder_class():
    class Real(object):
        @property
        def real(self):
            return 1

    class Shown(object):
        @property
        def shown(self):
            return 2

    class Disguised(Real):
        __class__ = Shown

    # the walk follows __class__, and the getter is read through the instance
    with pytest.raises(AttributeError):
        properties(Disguised())
    Disguised.shown = 8
    assert properties(Disguised()) == {"shown": 8}
    assert property_repr(Disguised()) == "Shown({'shown': 8})"


class Slotted(object):
    __slots__ = ("b", "_a")

    def __init__(self):
        self.b = 1
        self._a = "x"

    __repr__ = slots_repr


def test_slots_and_slots_repr():
    assert slots(Slotted()) == {"b": 1, "_a": "x"}
    assert list(slots(Slotted())) == ["b", "_a"]
    assert repr(Slotted()) == "Slotted({'b': 1, '_a': 'x'})"

    class Child(Slotted):
        __slots__ = ("c",)

    child = Child()
    child.c = 2
    assert slots(child) == {"c": 2}  # the nearest class's slots only
    half = Slotted.__new__(Slotted)
    half.b = 1
    with pytest.raises(AttributeError):
        slots(half)


class Plain(object):
    def __init__(self):
        self.b = 2
        self._private = 1
        self.a = [1]

    __repr__ = dict_repr


def test_dict_repr_filters_private_names_and_keeps_order():
    assert repr(Plain()) == "Plain({'b': 2, 'a': [1]})"
    hidden = Plain.__new__(Plain)
    hidden._x = 1
    assert repr(hidden) == "Plain({})"
    with pytest.raises(AttributeError):
        dict_repr(5)


@pytest.mark.parametrize("function", [property_repr, slots_repr, dict_repr, properties, slots,
                                      iter_properties_of_class])
def test_argument_count_is_checked(function):
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function(1, 2)
