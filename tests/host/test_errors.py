"""Raising from native code as `raise` does inside an `except` body; attribute and item reads."""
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
