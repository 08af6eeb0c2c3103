"""Host classes built through their metaclass."""
import abc
import ast
import copy
import enum
import pickle
import weakref

import click
import pytest


def public(cls):
    return [k for k in vars(cls) if not k.startswith("__")]


def test_plain_class_is_a_genuine_host_class(probe):
    P = probe.Probe
    assert type(P) is type and P.__bases__ == (object,)
    assert P.__module__ == "_host_probe" and P.__qualname__ == "Probe"
    assert P.__doc__ is None
    assert list(vars(P))[:2] == ["__module__", "__init__"]
    assert public(P) == ["value", "plain", "describe", "make", "twice", "scaled", "pick", "choose"]


def test_members_are_the_hosts_own_descriptors(probe):
    d = vars(probe.Probe)
    assert isinstance(d["value"], property) and d["value"].__doc__ == "The value given to the constructor."
    assert isinstance(d["plain"], property) and d["plain"].__doc__ is None
    assert isinstance(d["make"], classmethod) and d["make"].__name__ == "make"
    assert isinstance(d["twice"], staticmethod) and d["twice"].__doc__ is None
    assert d["describe"].__doc__ == "Text of the value."
    p = probe.Probe(1)
    with pytest.raises(AttributeError):
        p.plain = 2
    p.value = 3
    assert p.value == 3 and p.plain == 3


def test_instances_copy_pickle_and_weak_reference(probe):
    p = probe.Probe([1, 2])
    for clone in (copy.copy(p), copy.deepcopy(p), pickle.loads(pickle.dumps(p))):
        assert type(clone) is probe.Probe and clone.value == [1, 2]
    assert copy.deepcopy(p).value is not p.value
    assert weakref.ref(p)() is p


def test_subclass_need_not_call_the_base_constructor(probe):
    class Sub(probe.Probe):
        def __init__(self):
            self._value = "own"

    assert Sub().value == "own" and Sub().describe() == "value='own'"


@pytest.mark.parametrize("base", [abc.ABC, ast.NodeTransformer, click.ParamType])
def test_classes_are_made_through_the_base_metaclass(probe, base):
    cls = probe.build_class("Built", base)
    assert type(cls) is type(base) and cls.__bases__ == (base,)
    assert public(cls)[:3] == ["FIRST", "hello", "SECOND"]
    assert cls().hello().startswith("<_host_probe.Built object")


def test_enum_namespace_decides_members(probe):
    cls = probe.build_class("Kinds", enum.Enum)
    assert type(cls) is enum.EnumType
    assert [m.name for m in cls] == ["FIRST", "SECOND"]
    assert cls.FIRST.hello() == "<Kinds.FIRST: 1>"
