"""The native function type: binding, wraps, signatures, argument errors, globals."""
import copy
import functools
import inspect
import pickle
import types

import pytest


def py_bind_probe(a, b=2, *args, c, d=4, **kw):
    return (a, b, args, c, d, kw)


def test_functions_bind_like_host_functions(probe):
    P = probe.Probe
    p = P(5)
    assert P.__dict__["describe"] is P.describe
    assert isinstance(p.describe, types.MethodType)
    assert p.describe.__func__ is P.describe and p.describe.__self__ is p
    assert p.describe() == "value=5" == P.describe(p)
    assert P.make(7).value == 7 and p.make(8).value == 8
    assert P.twice(3) == 6 and p.twice("ab") == "abab"
    assert not isinstance(P.describe, types.FunctionType)
    assert not isinstance(probe.forward, types.FunctionType)


def test_classmethod_of_a_subclass_receives_the_subclass(probe):
    class Sub(probe.Probe):
        pass

    assert type(Sub.make(1)) is Sub


def test_wraps_copies_metadata_and_unwrap_reaches_the_original(probe):
    def original(x, y=3):
        """Adds."""
        return x + y

    original.flag = True
    wrapper = functools.wraps(original)(probe.forward(original))
    assert wrapper.__name__ == "original"
    assert wrapper.__qualname__ == original.__qualname__
    assert wrapper.__module__ == __name__
    assert wrapper.__doc__ == "Adds."
    assert wrapper.flag is True
    assert wrapper.__wrapped__ is original
    assert inspect.unwrap(wrapper) is original
    assert str(inspect.signature(wrapper)) == "(x, y=3)"
    assert wrapper(1, y=10) == 11


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_names_accept_only_text(probe, attr):
    fn = probe.forward(len)
    with pytest.raises(TypeError, match="must be set to a string object"):
        setattr(fn, attr, 3)
    setattr(fn, attr, "renamed")
    assert getattr(fn, attr) == "renamed"


def test_signatures_show_the_real_parameters(probe):
    assert str(inspect.signature(probe.bind_probe)) == str(inspect.signature(py_bind_probe))
    assert str(inspect.signature(probe.Probe.describe)) == "(self)"
    assert str(inspect.signature(probe.Probe(1).describe)) == "()"
    assert str(inspect.signature(probe.Probe)) == "(value)"
    assert inspect.getcallargs(probe.bind_probe, 1, c=3) == inspect.getcallargs(
        py_bind_probe, 1, c=3)


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {"c": 3}),
    ((1, 5, 6, 7), {"c": 3, "d": 9, "z": 0}),
    ((), {"a": 1, "b": 0, "c": None}),
])
def test_binding_matches_the_host(probe, args, kwargs):
    assert probe.bind_probe(*args, **kwargs) == py_bind_probe(*args, **kwargs)


def test_unexpected_keyword_is_refused(probe):
    assert host_error(probe.Probe, 1, x=2) == "Probe.__init__() got an unexpected keyword argument 'x'"


def host_error(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as exc:
        return str(exc).replace("py_bind_probe", "bind_probe")
    raise AssertionError("no TypeError")


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1,), {}),
    ((1, 2), {"a": 1, "c": 0}),
    ((1,), {"c": 0, "a": 5}),
])
def test_argument_errors_match_the_host(probe, args, kwargs):
    assert host_error(probe.bind_probe, *args, **kwargs) == host_error(py_bind_probe, *args, **kwargs)


def describe(self):
    pass


def make(cls, value):
    pass


def test_positional_count_errors_match_the_host(probe):
    p = probe.Probe(1)
    assert host_error(p.describe, 1) == host_error(describe, p, 1).replace(
        "describe()", "Probe.describe()")
    assert host_error(probe.Probe.make) == host_error(make, probe.Probe).replace(
        "make()", "Probe.make()")
    assert host_error(probe.Probe) == "Probe.__init__() missing 1 required positional argument: 'value'"


def test_defaults_are_read_at_call_time(probe):
    fn = probe.bind_probe
    saved = fn.__defaults__
    try:
        fn.__defaults__ = (20,)
        assert fn(1, c=0)[1] == 20
        assert str(inspect.signature(fn)).startswith("(a, b=20,")
        with pytest.raises(TypeError):
            fn.__defaults__ = [1]
    finally:
        fn.__defaults__ = saved


def test_forwarder_passes_every_argument_on(probe):
    fwd = probe.forward(py_bind_probe)
    assert fwd(1, 2, 3, c=4, e=5) == (1, 2, (3,), 4, 4, {"e": 5})


def test_module_globals_are_read_at_call_time(probe, monkeypatch):
    assert probe.read_global() == "original"
    monkeypatch.setattr(probe, "TARGET", "patched")
    assert probe.read_global() == "patched"


def test_functions_pickle_and_copy_by_reference(probe):
    import tavril.events as events
    fn = events.EventBus.publish_event
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    assert repr(fn).startswith("<function EventBus.publish_event at 0x")
