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
    assert public(P) == ["value", "plain", "describe", "make", "twice", "scaled", "pick", "choose", "flagged"]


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


class RecordingNamespace(dict):
    """A namespace that records what the class body stores and refuses one name."""

    def __init__(self, refuse):
        super().__init__()
        self.refuse, self.stored = refuse, []

    def __setitem__(self, key, value):
        self.stored.append(key)
        if key == self.refuse:
            raise ValueError("refused " + key)
        super().__setitem__(key, value)


def recording_meta(refuse):
    class Meta(type):
        namespaces = []

        @classmethod
        def __prepare__(mcs, name, bases, **kwds):
            ns = RecordingNamespace(refuse)
            mcs.namespaces.append(ns)
            return ns

    return Meta


def test_a_failing_member_stops_the_class_body(probe):
    Meta = recording_meta("hello")
    base = Meta("Base", (), {})
    with pytest.raises(ValueError, match="refused hello"):
        probe.build_class("Built", base)
    assert Meta.namespaces[-1].stored == ["__module__", "__qualname__", "FIRST", "hello"]


def test_the_metaclass_is_the_most_derived_of_the_bases(probe):
    class Meta(type):
        pass

    class Derived(Meta):
        pass

    A, B = Meta("A", (), {}), Derived("B", (), {})
    cls = probe.build_class("Both", A, B)
    assert type(cls) is Derived and cls.__bases__ == (A, B)
    assert public(cls)[:3] == ["FIRST", "hello", "SECOND"]


def test_conflicting_metaclasses_are_refused_as_the_host_refuses_them(probe):
    class M1(type):
        pass

    class M2(type):
        pass

    A, B = M1("A", (), {}), M2("B", (), {})
    with pytest.raises(TypeError) as host:
        class Both(A, B):
            pass
    with pytest.raises(TypeError) as ours:
        probe.build_class("Both", A, B)
    assert str(ours.value) == str(host.value) and "metaclass conflict" in str(ours.value)


def test_bases_with_mro_entries_are_resolved(probe):
    import typing

    T = typing.TypeVar("T")
    cls = probe.build_class("Generic1", typing.Generic[T])
    assert cls.__bases__ == (typing.Generic,) and cls.__orig_bases__ == (typing.Generic[T],)


def test_a_method_calls_its_base_through_super(probe):
    tree = ast.parse("a + b * c")
    out = probe.Transformer().visit(tree)
    assert isinstance(probe.Transformer(), ast.NodeTransformer)
    assert ast.unparse(out) == "x_a + x_b * x_c"


def test_instances_with_native_fields(probe):
    Span = probe.Span
    s = Span(3, 10)
    assert (s.start, s.length) == (3, 7)
    s.start = 5
    assert s.length == 5
    assert Span.__doc__ == "A half-open range of integers." and Span.__module__ == "_host_probe"
    assert isinstance(vars(Span)["start"], property) and vars(Span)["length"].__doc__ == "end - start"
    assert not hasattr(s, "__dict__")
    with pytest.raises(AttributeError):
        s.other = 1
    with pytest.raises(AttributeError):
        s.length = 1
    with pytest.raises(TypeError):
        Span(1, "x")
    assert weakref.ref(s)() is s


def test_native_fields_survive_copy_and_pickle(probe):
    s = probe.Span(2, 9)
    for clone in (copy.copy(s), copy.deepcopy(s), pickle.loads(pickle.dumps(s))):
        assert type(clone) is probe.Span and (clone.start, clone.length) == (2, 7)


def test_a_native_method_refuses_a_foreign_self(probe):
    with pytest.raises(TypeError, match="requires a '_host_probe.Span' object"):
        vars(probe.Span)["length"].fget(object())
    with pytest.raises(TypeError):
        probe.Span.__init__(object(), 1, 2)


def test_subclasses_of_a_native_class_get_a_dict(probe):
    class Named(probe.Span):
        def __init__(self, start, end, name):
            super().__init__(start, end)
            self.name = name

    n = Named(1, 4, "n")
    assert (n.start, n.length, n.name) == (1, 3, "n")
    assert copy.copy(n).length == 3
