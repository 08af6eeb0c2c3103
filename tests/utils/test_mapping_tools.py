"""Recursive merge of one mapping into another."""
import collections
import inspect
import types
from collections.abc import Mapping

import pytest

import tavril.utils.mapping_tools as mapping_tools
from tavril.utils.mapping_tools import deep_update


def test_module_attributes_and_signature():
    assert [k for k in vars(mapping_tools) if not k.startswith("__")] == ["Mapping", "deep_update"]
    assert mapping_tools.Mapping is Mapping
    assert list(inspect.signature(deep_update).parameters) == ["from_dict", "to_dict"]
    assert not isinstance(deep_update, types.FunctionType)


def test_nested_mappings_merge_in_place_and_keep_the_target_objects():
    inner = {"a": 1, "keep": 0}
    target = {"x": inner, "only_target": 5}
    source = {"x": {"a": 2, "b": 3}, "new": [1]}
    assert deep_update(source, target) is None
    assert target == {"x": {"a": 2, "keep": 0, "b": 3}, "only_target": 5, "new": [1]}
    assert target["x"] is inner and list(inner) == ["a", "keep", "b"]
    assert target["new"] is source["new"]  # values are stored, not copied
    assert source == {"x": {"a": 2, "b": 3}, "new": [1]}


def test_mapping_and_plain_value_replace_each_other():
    nested = {"deep": 1}
    target = {"m": {"old": 1}, "n": 4}
    deep_update({"m": 7, "n": nested}, target)
    assert target == {"m": 7, "n": {"deep": 1}}
    assert target["n"] is nested
    nested["later"] = 2  # shared with the source from now on
    assert target["n"]["later"] == 2


def test_three_levels_merge_down_to_the_first_non_mapping():
    target = {"a": {"b": {"c": 1, "d": 2}, "e": {"f": 1}}}
    level_b = target["a"]["b"]
    deep_update({"a": {"b": {"c": 10}, "e": 5}}, target)
    assert target == {"a": {"b": {"c": 10, "d": 2}, "e": 5}}
    assert target["a"]["b"] is level_b


def test_new_keys_follow_existing_ones_in_source_order():
    target = collections.OrderedDict([("b", 1), ("a", 2)])
    deep_update({"z": 0, "a": 3, "y": 9}, target)
    assert list(target.items()) == [("b", 1), ("a", 3), ("z", 0), ("y", 9)]


@pytest.mark.parametrize("source", [{}, collections.OrderedDict()])
def test_empty_source_leaves_the_target_alone(source):
    class Untouchable(object):
        def keys(self):
            raise AssertionError("target touched")

    assert deep_update(source, Untouchable()) is None


def test_merging_a_mapping_into_itself_changes_nothing():
    data = {"a": {"b": 1}, "c": [2]}
    deep_update(data, data)
    assert data == {"a": {"b": 1}, "c": [2]}


class MappingCalls(object):
    """Offers keys, items, item reading and item assignment."""

    def __init__(self, **items):
        self.items_ = dict(items)

    def keys(self):
        return self.items_.keys()

    def items(self):
        return self.items_.items()

    def __getitem__(self, key):
        return self.items_[key]

    def __setitem__(self, key, value):
        self.items_[key] = value


class Registered(MappingCalls):
    """Registered with the abstract base: a mapping."""


class Lookalike(MappingCalls):
    """The same calls, without any relation to the abstract base: a plain value."""


Mapping.register(Registered)


@pytest.mark.parametrize("make", [
    dict,
    collections.OrderedDict,
    lambda **kw: collections.defaultdict(list, kw),
    Registered,
])
def test_every_kind_of_mapping_is_merged_into(make):
    nested = make(a=1)
    target = {"k": nested}
    deep_update({"k": make(b=2)}, target)
    assert target["k"] is nested and nested["a"] == 1 and nested["b"] == 2


def test_lookalikes_are_plain_values():
    nested = {"a": 1}
    target = {"k": nested}
    source_value = Lookalike(b=2)
    deep_update({"k": source_value}, target)
    assert target["k"] is source_value
    deep_update({"k": {"c": 3}}, target)
    assert target["k"] == {"c": 3}


def test_read_only_views_count_as_mappings_and_refuse_assignment():
    target = {"k": types.MappingProxyType({"a": 1})}
    with pytest.raises(TypeError):
        deep_update({"k": {"b": 2}, "z": 1}, target)
    assert "z" not in target
    deep_update({"k": 3}, target)
    assert target == {"k": 3}


def test_errors_leave_the_pairs_already_merged():
    target = {"a": 0, "m": types.MappingProxyType({})}
    with pytest.raises(TypeError):
        deep_update({"a": 1, "m": {"x": 1}, "b": 2}, target)
    assert target["a"] == 1 and "b" not in target
    with pytest.raises(AttributeError):
        deep_update([("a", 1)], {})
    with pytest.raises(AttributeError):
        deep_update({"a": 1}, [])
    with pytest.raises(TypeError):
        deep_update({"a": 1}, types.MappingProxyType({}))
    with pytest.raises(TypeError):
        deep_update({"a": 1})


def test_self_holding_mappings_end_in_recursion_error():
    loop = {}
    loop["me"] = loop
    with pytest.raises(RecursionError):
        deep_update(loop, loop)


def test_generic_mapping_calls_are_made_afresh():
    calls = []

    class Target(Registered):
        def keys(self):
            calls.append("keys")
            return super().keys()

    target = Target(a={"x": 1})
    deep_update({"a": {"y": 2}, "b": 3, "c": 4}, target)
    assert calls == ["keys", "keys", "keys"]
    assert target.items_ == {"a": {"x": 1, "y": 2}, "b": 3, "c": 4}


def test_recursion_reads_the_module_function_at_call_time(monkeypatch):
    seen = []
    original = deep_update

    def spy(from_dict, to_dict):
        seen.append(from_dict)
        return original(from_dict, to_dict)

    monkeypatch.setattr(mapping_tools, "deep_update", spy)
    deep_update({"a": {"b": {"c": 1}}}, {"a": {"b": {}}})
    assert seen == [{"b": {"c": 1}}, {"c": 1}]
