"""The memoiser registry and the text pass-throughs."""
import functools
import inspect

import pytest
import six

import tavril.utils.compat as compat
from tavril.utils.compat import clear_all_cached_functions, from_utf8, lru_cache, to_utf8


@pytest.fixture
def registry(monkeypatch):
    """A fresh registry in place of the process-wide one, which other modules have filled."""
    fresh = []
    monkeypatch.setattr(compat, "cached_functions", fresh)
    return fresh


def test_module_attributes_in_definition_order():
    names = [k for k in vars(compat) if not k.startswith("__")]
    assert names == ["six", "to_utf8", "from_utf8", "origin_lru_cache", "cached_functions",
                     "lru_cache", "clear_all_cached_functions", "signature"]
    assert compat.six is six
    assert compat.origin_lru_cache is functools.lru_cache
    assert compat.signature is inspect.signature


def test_signatures_and_names():
    assert str(inspect.signature(lru_cache)) == "(*args, **kwargs)"
    assert str(inspect.signature(clear_all_cached_functions)) == "()"
    assert str(inspect.signature(to_utf8)) == "(string)"
    assert str(inspect.signature(from_utf8)) == "(string)"
    decorator = lru_cache(None)
    assert decorator.__name__ == "decorator"
    assert decorator.__qualname__ == "lru_cache.<locals>.decorator"
    assert str(inspect.signature(decorator)) == "(func)"


def test_decorating_registers_the_host_memoiser_in_order(registry):
    calls = []

    def square(x):
        calls.append(x)
        return x * x

    def cube(x):
        calls.append(x)
        return x ** 3

    decorator = lru_cache(None)
    assert registry == []
    memo_square = decorator(square)
    memo_cube = decorator(cube)
    assert registry == [memo_square, memo_cube]
    assert type(memo_square) is type(functools.lru_cache(None)(len))
    assert memo_square.__wrapped__ is square and memo_square.__name__ == "square"
    assert memo_square.cache_info().maxsize is None

    assert memo_square(3) == 9 and memo_square(3) == 9 and memo_cube(2) == 8
    assert calls == [3, 2]
    memo_square.cache_clear()
    assert memo_square(3) == 9 and memo_cube(2) == 8
    assert calls == [3, 2, 3]


def test_lru_cache_passes_its_arguments_on_and_calls_nothing_until_applied(monkeypatch, registry):
    seen = []

    def fake_memoiser(*args, **kwargs):
        seen.append((args, kwargs))
        return lambda func: ("memo", func)

    decorator = lru_cache(7, typed=True)
    monkeypatch.setattr(compat, "origin_lru_cache", fake_memoiser)
    assert seen == []
    assert decorator(len) == ("memo", len)
    assert seen == [((7,), {"typed": True})]
    assert registry == [("memo", len)]


def test_bounded_cache_evicts_the_least_recently_used(registry):
    calls = []
    ident = lru_cache(2)(lambda x: calls.append(x) or x)
    for x in (1, 2, 1, 3, 1, 2):
        ident(x)
    assert calls == [1, 2, 3, 2]


def test_refused_argument_fails_when_applied_and_registers_nothing(registry):
    decorator = lru_cache("big")
    with pytest.raises(TypeError):
        decorator(len)
    assert registry == []


def test_clear_all_empties_every_cache_and_keeps_the_list(registry):
    calls = []
    first = lru_cache(None)(lambda x: calls.append(("a", x)))
    second = lru_cache(20480)(lambda x: calls.append(("b", x)))
    first(1), second(1), first(1), second(1)
    assert clear_all_cached_functions() is None
    assert registry == [first, second]
    first(1), second(1)
    assert calls == [("a", 1), ("b", 1), ("a", 1), ("b", 1)]


def test_registry_is_read_at_call_time(monkeypatch):
    class Entry:
        cleared = 0

        def cache_clear(self):
            Entry.cleared += 1

    monkeypatch.setattr(compat, "cached_functions", [Entry(), Entry()])
    clear_all_cached_functions()
    assert Entry.cleared == 2


def test_clear_all_stops_at_the_first_failing_entry(monkeypatch):
    cleared = []

    class Good:
        def __init__(self, name):
            self.name = name

        def cache_clear(self):
            cleared.append(self.name)

    entries = [Good("a"), object(), Good("c")]
    monkeypatch.setattr(compat, "cached_functions", entries)
    with pytest.raises(AttributeError):
        clear_all_cached_functions()
    assert cleared == ["a"] and len(entries) == 3


def test_unhashable_argument_is_refused_before_the_call(registry):
    calls = []
    memo = lru_cache(None)(lambda x: calls.append(x))
    with pytest.raises(TypeError):
        memo([1])
    assert calls == []


@pytest.mark.parametrize("value", ["文本", b"\xff", None, 5, [1]])
def test_to_utf8_returns_the_object_itself(value):
    assert to_utf8(value) is value


def test_from_utf8():
    text = "沪深三百"
    assert from_utf8(text.encode("utf-8")) == text
    assert from_utf8(bytearray(text.encode("utf-8"))) == text
    assert from_utf8(text) is text
    assert from_utf8(5) == 5 and from_utf8(None) is None
    with pytest.raises(UnicodeDecodeError):
        from_utf8(b"\xff")


def test_from_utf8_passes_on_an_attribute_error_raised_by_decode():
    class Odd:
        def decode(self, encoding):
            raise AttributeError(encoding)

    odd = Odd()
    assert from_utf8(odd) is odd


def test_native_functions_bind_like_host_functions():
    class Holder:
        conv = from_utf8

    assert Holder.conv is from_utf8
    assert Holder().conv.__func__ is from_utf8
