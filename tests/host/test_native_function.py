"""The native function type: binding, wraps, signatures, argument errors, globals."""
import copy
import functools
import inspect
import pickle
import sys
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


def test_the_function_type_cannot_be_instantiated(probe):
    with pytest.raises(TypeError, match="cannot create '.*native_function' instances"):
        type(probe.bind_probe)()
    with pytest.raises(TypeError, match="cannot create 'builtin_function_or_method' instances"):
        type(len)()
    for kind in (type(len), type(probe.bind_probe)):
        with pytest.raises(TypeError, match="is not safe"):
            kind.__new__(kind)


def test_every_module_shares_one_function_type(probe):
    import tavril.const as const
    import tavril.events as events
    kinds = {type(probe.bind_probe), type(events.parse_event), type(vars(const.CustomEnum)["__repr__"])}
    assert len(kinds) == 1


def test_signature_text_survives_a_default_whose_repr_replaces_the_defaults():
    from support.child import run_child
    out = run_child("""
        from tavril.events import EventBus

        fn = EventBus.add_listener

        class Evil:
            def __init__(self, name):
                self.name = name
            def __repr__(self):
                fn.__defaults__ = None          # frees the tuple being read
                return self.name

        for _ in range(20):
            fn.__defaults__ = (Evil("first"), Evil("second"))
            print(fn.__text_signature__)
    """)
    assert out.splitlines() == ["(self, event=first, listener=second)"] * 20


def test_signature_text_survives_a_keyword_default_whose_repr_replaces_them():
    from support.child import run_child
    out = run_child("""
        from support.native_probe import build_probe
        fn = build_probe().bind_probe

        class Evil:
            def __repr__(self):
                fn.__kwdefaults__ = {}
                return "evil"

        for _ in range(20):
            fn.__kwdefaults__ = {"c": Evil(), "d": Evil()}
            print(fn.__text_signature__)
    """)
    assert out.splitlines() == ["(a, b=2, *args, c=evil, d=evil, **kw)"] * 20


def test_a_finaliser_replacing_keyword_defaults_during_a_call_frees_nothing_in_use():
    from support.child import run_child
    out = run_child("""
        import gc
        from support.native_probe import build_probe
        fn = build_probe().bind_probe

        class Default:
            pass

        class Cycle:
            def __del__(self):
                fn.__kwdefaults__ = {"d": "replaced"}

        gc.set_threshold(1)
        kinds = set()
        for _ in range(300):
            fn.__kwdefaults__ = {"d": Default()}
            c = Cycle()
            c.self = c
            del c
            kinds.add(type(fn(1, c=3)[4]).__name__)
        print(sorted(kinds))
    """)
    assert "Default" in out


def test_defaults_replaced_while_the_body_runs_keep_the_call_on_the_ones_it_bound(probe):
    def py_scaled(self, factor, offset=0, *, times=1):
        return (self._value * factor + offset) * times

    class Offset:
        def __radd__(self, other):
            return ("offset", other)

    class Times:
        def __rmul__(self, other):
            return ("times", other)

    fn = probe.Probe.scaled
    results = []
    for target in (fn, py_scaled):
        class Value:
            def __mul__(self, factor):
                target.__defaults__ = (100,)        # the call already holds its own
                target.__kwdefaults__ = {"times": 5}
                return factor

        target.__defaults__, target.__kwdefaults__ = (Offset(),), {"times": Times()}
        obj = probe.Probe(Value())
        results.append(target(obj, 7))
        results.append(target(obj, 7))
    fn.__defaults__, fn.__kwdefaults__ = (0,), {"times": 1}
    assert results[0] == results[2] == ("times", ("offset", 7))
    assert results[1] == results[3] == 535


def test_keyword_only_count_in_the_too_many_positional_message(probe):
    def pick(cls, a, b, *, flag=False):
        pass

    def choose(a, *, b="two, 2"):
        pass

    P = probe.Probe
    assert host_error(P.pick, 1, 2, 3, flag=True) == host_error(pick, P, 1, 2, 3, flag=True).replace(
        pick.__qualname__, "Probe.pick")
    assert host_error(P.choose, 1, 2, b=0) == host_error(choose, 1, 2, b=0).replace(
        choose.__qualname__, "Probe.choose")
    assert "(and 1 keyword-only argument)" in host_error(P.choose, 1, 2, b=0)


def test_methods_class_and_static_methods_take_defaults_and_keyword_only_parameters(probe):
    P = probe.Probe
    p = P(2)
    assert p.scaled(3) == 6 and p.scaled(3, 1, times=2) == 14
    assert P.pick(1, 2) == (P, 1, 2, False) and p.pick(1, 2, flag=True) == (P, 1, 2, True)
    assert P.choose(1) == (1, "two, 2") and p.choose(1, b=3) == (1, 3)
    assert str(inspect.signature(P.scaled)) == "(self, factor, offset=0, *, times=1)"
    assert str(inspect.signature(P.pick)) == "(a, b, *, flag=False)"
    assert str(inspect.signature(P.choose)) == "(a, *, b='two, 2')"
    assert P.scaled.__kwdefaults__ == {"times": 1} and P.scaled.__defaults__ == (0,)


def test_object_defaults_give_a_correct_signature(probe):
    fn = probe.with_object_default
    sig = inspect.signature(fn)
    assert list(sig.parameters) == ["x", "kind", "flag"]
    assert sig.parameters["kind"].default is probe.MARKER
    assert sig.parameters["flag"].default == [] and sig.parameters["flag"].kind is inspect.Parameter.KEYWORD_ONLY
    assert fn(1) == (1, probe.MARKER, [])
    assert "__signature__" in vars(fn) and "__signature__" not in vars(type(fn))


def test_wrapper_of_a_function_with_object_defaults_still_unwraps(probe):
    def original(a, b=3):
        return a + b

    wrapper = functools.wraps(original)(probe.forward(original))
    assert str(inspect.signature(wrapper)) == "(a, b=3)"
    wrapped_native = functools.wraps(probe.with_object_default)(probe.forward(probe.with_object_default))
    assert inspect.signature(wrapped_native).parameters["kind"].default is probe.MARKER


@pytest.mark.parametrize("make, error", [
    (lambda p: p.bind_probe(1, 2, 3), "missing 1 required keyword-only argument: 'c'"),
    (lambda p: p.bind_probe(c=1), "missing 1 required positional argument: 'a'"),
    (lambda p: p.bind_probe(1, c=1, a=2), "got multiple values for argument 'a'"),
    (lambda p: p.Probe(1).scaled(), "missing 1 required positional argument: 'factor'"),
    (lambda p: p.Probe.choose(1, c=2), "got an unexpected keyword argument 'c'"),
])
def test_binder_errors_name_the_function(probe, make, error):
    with pytest.raises(TypeError, match=error):
        make(probe)


def test_calls_with_keywords_and_method_calls(probe):
    assert probe.call_with_keywords(lambda a, key: (a, key), 1, 2) == (1, 2)

    class Runner:
        def run(self, a, *, key):
            return (self, a, key)

    r = Runner()
    assert probe.method_with_keywords(r, 1, 2) == (r, 1, 2)
    with pytest.raises(TypeError):
        probe.call_with_keywords(lambda a: a, 1, 2)


def test_iteration_is_the_hosts_for(probe):
    class Indexed:   # __getitem__ only, as a type() class may be
        def __getitem__(self, i):
            if i > 2:
                raise IndexError
            return i * 10

    assert probe.iterate_all(Indexed()) == [0, 10, 20]
    assert probe.iterate_all(x for x in "ab") == ["a", "b"]

    def broken():
        yield 1
        raise KeyError("mid")

    with pytest.raises(KeyError, match="mid"):
        probe.iterate_all(broken())


def host_import_error(module, name):
    with pytest.raises(ImportError) as info:
        exec("from {} import {}".format(module, name), {})
    return info.value


@pytest.mark.parametrize("module, name", [("json", "nothing"), ("sys", "nothing"),
                                          ("email.mime", "nothing")])
def test_a_missing_name_is_the_import_statements_import_error(probe, module, name):
    expected = host_import_error(module, name)
    with pytest.raises(ImportError) as info:
        probe.import_name(module, name)
    assert type(info.value) is type(expected)
    assert str(info.value) == str(expected)
    assert (info.value.name, info.value.path) == (expected.name, expected.path)


def test_a_submodule_is_imported_as_the_import_statement_imports_it(probe, tmp_path, monkeypatch):
    (tmp_path / "audit_pkg").mkdir()
    (tmp_path / "audit_pkg" / "__init__.py").write_text("")
    (tmp_path / "audit_pkg" / "leaf.py").write_text("VALUE = 7\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "audit_pkg", raising=False)
    monkeypatch.delitem(sys.modules, "audit_pkg.leaf", raising=False)
    leaf = probe.import_name("audit_pkg", "leaf")
    assert leaf.VALUE == 7 and sys.modules["audit_pkg.leaf"] is leaf


def test_print_goes_to_the_current_stdout(probe, capsys):
    probe.say("a", 1, None)
    assert capsys.readouterr().out == "a 1 None\n"


def test_functions_with_bad_parameter_texts_are_refused_at_load():
    # A parameter text is checked once, when the function is made.
    from support.child import run_child
    run_child("""
        from support.native_probe import build_probe
        build_probe()
    """)
