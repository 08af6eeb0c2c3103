"""Raising from native code as `raise` does inside an `except` body; attribute and item reads."""
import enum
import sys
from collections import defaultdict

import pytest


def fail():
    raise KeyError("inner")


def test_raise_in_handler_chains_the_caught_exception(probe):
    exc = RuntimeError("outer")
    with pytest.raises(RuntimeError) as info:
        probe.raise_in_handler(fail, exc)
    assert info.value is exc
    assert isinstance(exc.__context__, KeyError) and exc.__context__.args == ("inner",)
    assert exc.__cause__ is None and exc.__suppress_context__ is False
    assert exc.__context__.__traceback__ is not None


def test_from_none_suppresses_the_context(probe):
    exc = ValueError("refused")
    with pytest.raises(ValueError):
        probe.raise_from_none_in_handler(fail, exc)
    assert exc.__cause__ is None and exc.__suppress_context__ is True
    assert isinstance(exc.__context__, KeyError)


def test_base_exceptions_pass_through_untouched(probe):
    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe.raise_in_handler(interrupt, RuntimeError("never"))


def test_handler_scope_is_the_handled_exception_and_is_restored(probe):
    seen = probe.handled_inside(lambda: sys.exc_info()[1])
    assert isinstance(seen, ValueError) and seen.args == ("handled",)
    assert sys.exc_info() == (None, None, None)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        probe.handled_inside(lambda: None)
        assert sys.exc_info()[1] is outer


class Plain:
    pass


class WithDescriptor:
    @property
    def x(self):
        return "descriptor"


def test_attribute_reads_follow_changes_and_descriptors(probe):
    obj = Plain()
    obj.x = 1
    assert probe.attr_of(obj, "x") == 1
    assert probe.attr_of(obj, "x") == 1
    obj.x = 2
    assert probe.attr_of(obj, "x") == 2
    del obj.x
    with pytest.raises(AttributeError):
        probe.attr_of(obj, "x")
    shadowed = WithDescriptor()
    shadowed.__dict__["x"] = "instance"
    assert probe.attr_of(shadowed, "x") == "descriptor"
    assert probe.attr_of(Plain, "__name__") == "Plain"


def test_class_attribute_reads_answer_as_getattr_does(probe):
    class Colour(enum.Enum):
        RED = 1

        @property
        def lower(self):
            return self.name.lower()

    class Meta(type):
        shout = property(lambda cls: "meta data descriptor")

        def __getattr__(cls, name):
            return "missing " + name

    class Loud(metaclass=Meta):
        shout = "class value"
        plain = 1
        method = classmethod(lambda cls: cls)

    for cls, name in [(Colour, "RED"), (Colour, "lower"), (Colour, "__members__"), (Loud, "shout"),
                      (Loud, "plain"), (Loud, "absent"), (Loud, "__name__"), (Plain, "__doc__")]:
        assert probe.class_attr_of(cls, name) == getattr(cls, name)
    assert probe.class_attr_of(Colour, "RED") is Colour.RED
    assert probe.class_attr_of(Loud, "method")() is Loud
    Loud.plain = 2  # a changed class is read afresh
    assert probe.class_attr_of(Loud, "plain") == 2
    with pytest.raises(AttributeError):
        probe.class_attr_of(Plain, "absent")
    assert probe.class_attr_of(Plain(), "__class__") is Plain  # not a class: getattr


def test_item_reads_follow_changes_and_missing(probe):
    table = defaultdict(list)
    first = probe.item_of(table, "k")
    assert first == [] and table["k"] is first
    assert probe.item_of(table, "k") is first
    table["k"] = [1]
    assert probe.item_of(table, "k") == [1]

    class Loud(dict):
        def __getitem__(self, key):
            return "override"

    assert probe.item_of(Loud(k=1), "k") == "override"
    with pytest.raises(KeyError):
        probe.item_of({}, "absent")


def test_handler_scope_inside_a_generator_restores_the_generators_own_state(probe):
    def gen():
        yield probe.handled_inside(lambda: None)
        yield sys.exc_info()[1]

    g = gen()
    try:
        raise KeyError("outer")
    except KeyError:
        next(g)
    assert next(g) is None


@pytest.mark.parametrize("raise_", ["raise_in_handler", "raise_from_none_in_handler"])
def test_raising_a_class_instantiates_it_and_a_non_exception_is_refused(probe, raise_):
    with pytest.raises(ValueError) as info:
        getattr(probe, raise_)(fail, ValueError)
    assert isinstance(info.value.__context__, KeyError)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        getattr(probe, raise_)(fail, "text")


def test_unknown_global_raises_name_error_with_its_name(probe, monkeypatch):
    monkeypatch.delattr(probe, "TARGET")
    with pytest.raises(NameError, match="name 'TARGET' is not defined") as info:
        probe.read_global()
    assert info.value.name == "TARGET"


def test_attribute_read_follows_a_descriptor_that_gains_a_setter(probe):
    class Descr:
        def __get__(self, obj, owner=None):
            return "descriptor"

    class Owner:
        x = Descr()

    obj = Owner()
    obj.__dict__["x"] = "instance"
    assert probe.attr_of(obj, "x") == "instance" == obj.x
    Descr.__set__ = lambda self, obj, value: None
    assert probe.attr_of(obj, "x") == "descriptor" == obj.x


def test_item_probe_never_confuses_equal_temporary_keys(probe):
    table = {10 ** 20: "a", 2 * 10 ** 20: "b"}
    for _ in range(50):
        assert probe.item_of(table, int("1" + "0" * 20)) == "a"
        assert probe.item_of(table, int("2" + "0" * 20)) == "b"


def test_bare_reraise_keeps_the_very_exception(probe):
    inner = KeyError("inner")

    def fail_with():
        raise inner

    with pytest.raises(KeyError) as info:
        probe.reraise_in_handler(fail_with)
    assert info.value is inner and info.value.__context__ is None
    assert info.value.__traceback__ is not None


def test_absence_cache_sees_a_class_attribute_added_after_a_miss(probe):
    class Late:
        pass

    obj = Late()
    obj.x = "instance"
    assert probe.attr_of(obj, "x") == "instance"
    assert probe.attr_of(obj, "x") == "instance"   # remembered: Late has no x
    Late.x = property(lambda self: "class")
    assert probe.attr_of(obj, "x") == "class" == obj.x
    del Late.x
    assert probe.attr_of(obj, "x") == "instance"

    class Base:
        pass

    class Derived(Base):
        pass

    d = Derived()
    d.y = 1
    assert probe.attr_of(d, "y") == 1
    Base.y = property(lambda self: 2)
    assert probe.attr_of(d, "y") == 2


def test_item_read_follows_a_dict_given_another_class(probe):
    class Plain(dict):
        pass

    class Loud(dict):
        def __getitem__(self, key):
            return "loud"

    table = Plain(k=1)
    assert probe.item_of(table, "k") == 1
    table.__class__ = Loud
    assert probe.item_of(table, "k") == "loud"


def test_item_reads_follow_deletions_and_reinsertions_in_dicts_of_any_keys(probe):
    keys = [1, "text", (2, 3), None]
    table = {k: repr(k) for k in keys}
    for _ in range(3):
        for k in keys:
            assert probe.item_of(table, k) == repr(k)
    del table[keys[0]]
    with pytest.raises(KeyError):
        probe.item_of(table, keys[0])
    table[keys[0]] = "back"
    assert probe.item_of(table, keys[0]) == "back"
    table.clear()
    with pytest.raises(KeyError):
        probe.item_of(table, "text")


def test_attribute_reads_across_instances_that_share_their_key_table(probe):
    class Shared:
        def __init__(self, first, second=None):
            self.a = first
            if second is not None:
                self.b = second

    full, partial = Shared(1, 2), Shared(3)
    for _ in range(3):
        assert probe.attr_of(full, "b") == 2
        with pytest.raises(AttributeError):
            probe.attr_of(partial, "b")
        assert probe.attr_of(partial, "a") == 3 and probe.attr_of(full, "a") == 1
    del full.b
    with pytest.raises(AttributeError):
        probe.attr_of(full, "b")
