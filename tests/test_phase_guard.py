"""Execution phases, the phase stack and the phase guard."""
import contextlib
import functools
import inspect
import types

import pytest

import tavril.phase_guard as phase_guard
import tavril.utils
from tavril.const import EXC_TYPE, EXECUTION_PHASE as P
from tavril.environment import Environment, make_config
from tavril.phase_guard import ContextStack, ExecutionContext
from tavril.utils.exception import EXC_EXT_NAME, CustomError, CustomException, patch_user_exc
from tavril.utils.i18n import gettext

TEMPLATE = "You cannot call %s when executing %s"


@pytest.fixture(autouse=True)
def empty_stack():
    ExecutionContext.stack.stack.clear()
    yield
    ExecutionContext.stack.stack.clear()


@pytest.fixture
def environment():
    env = Environment(config=make_config(strategy_file="/run/strategy.py"))
    yield env
    Environment.set_instance(None)


@pytest.fixture
def made(monkeypatch):
    """Records the calls of create_custom_exception and answers each with a new RuntimeError."""
    calls = []

    def fake_create(exc_type, exc_val, exc_tb, strategy_file):
        calls.append((exc_type, exc_val, exc_tb, strategy_file))
        return RuntimeError("custom", exc_val)

    monkeypatch.setattr(tavril.utils, "create_custom_exception", fake_create)
    return calls


def custom(exc_val):
    error = CustomError()
    error.set_exc(type(exc_val), exc_val, None)
    return CustomException(error)


# ---- module and class shape -------------------------------------------------------------------

def test_module_attributes_in_definition_order():
    names = [k for k in vars(phase_guard) if not k.startswith("__")]
    assert names == ["wraps", "contextmanager", "_", "CustomException", "patch_user_exc",
                     "Environment", "ContextStack", "ExecutionContext"]
    assert phase_guard.wraps is functools.wraps
    assert phase_guard.contextmanager is contextlib.contextmanager
    assert phase_guard._ is gettext and phase_guard.patch_user_exc is patch_user_exc
    assert phase_guard.CustomException is CustomException
    assert phase_guard.Environment is Environment


def test_class_members_in_definition_order():
    assert [k for k in vars(ContextStack) if not k.startswith("__")] == [
        "push", "pop", "pushed", "top"]
    assert [k for k in vars(ExecutionContext) if not k.startswith("__") or k in (
        "__enter__", "__exit__")] == [
        "stack", "_push", "_pop", "__enter__", "__exit__", "enforce_phase", "phase"]
    for cls in (ContextStack, ExecutionContext):
        assert cls.__bases__ == (object,) and cls.__doc__ is None
        assert cls.__module__ == "tavril.phase_guard" and type(cls) is type
    assert isinstance(vars(ContextStack)["top"], property)
    assert vars(ContextStack)["top"].__doc__ is None
    assert isinstance(vars(ExecutionContext)["enforce_phase"], classmethod)
    assert isinstance(vars(ExecutionContext)["phase"], classmethod)
    assert type(ExecutionContext.stack) is ContextStack


@pytest.mark.parametrize("member, text", [
    (ContextStack, "()"),
    (ContextStack.push, "(self, obj)"),
    (ContextStack.pop, "(self)"),
    (ContextStack.pushed, "(self, obj)"),
    (ExecutionContext, "(phase)"),
    (ExecutionContext._push, "(self)"),
    (ExecutionContext._pop, "(self)"),
    (ExecutionContext.__enter__, "(self)"),
    (ExecutionContext.__exit__, "(self, exc_type, exc_val, exc_tb)"),
    (ExecutionContext.enforce_phase, "(*phases)"),
    (ExecutionContext.phase, "()"),
])
def test_signatures(member, text):
    assert str(inspect.signature(member)) == text


# ---- ContextStack -------------------------------------------------------------------------

def test_stack_push_pop_top():
    s = ContextStack()
    assert vars(s) == {"stack": []}
    assert s.push(1) is None and s.push(2) is None
    assert s.top == 2 and s.stack == [1, 2]
    assert s.pop() == 2 and s.pop() == 1 and s.stack == []


@pytest.mark.parametrize("read", [lambda s: s.pop(), lambda s: s.top])
def test_empty_stack_error_is_raised_while_the_index_error_is_handled(read):
    with pytest.raises(RuntimeError) as info:
        read(ContextStack())
    exc = info.value
    assert exc.args == ("stack is empty",)
    assert isinstance(exc.__context__, IndexError) and exc.__cause__ is None
    assert not exc.__suppress_context__


def test_stack_works_on_whatever_list_the_field_holds():
    s = ContextStack()
    s.stack = ["x"]
    assert s.top == "x" and s.pop() == "x"


def test_pushed_binds_the_stack_and_pops_on_leaving():
    s = ContextStack()
    with s.pushed("a") as target:
        assert target is s and s.stack == ["a"]
        s.stack.append("b")
    assert s.stack == ["a"]


def test_pushed_pops_when_the_block_raises_and_the_error_still_comes_out():
    s = ContextStack()
    error = ValueError("inside")
    with pytest.raises(ValueError) as info:
        with s.pushed("a"):
            raise error
    assert info.value is error and s.stack == []


def test_pushed_pop_error_replaces_the_block_error():
    s = ContextStack()
    with pytest.raises(RuntimeError, match="stack is empty") as info:
        with s.pushed("a"):
            s.stack.clear()
            raise ValueError("inside")
    assert isinstance(info.value.__context__, IndexError)
    assert isinstance(info.value.__context__.__context__, ValueError)


def test_pushed_is_the_host_context_manager_over_native_push_and_pop():
    calls = []

    class Recording(ContextStack):
        def push(self, obj):
            calls.append(("push", obj))

        def pop(self):
            calls.append("pop")
            return "ignored"

    with Recording().pushed(5):
        pass
    assert calls == [("push", 5), "pop"]
    assert isinstance(vars(ContextStack)["pushed"], types.FunctionType)
    assert not isinstance(vars(ContextStack)["pushed"].__wrapped__, types.FunctionType)


def body_of_pushed(stack, obj):
    """The generator behind pushed(), as the host's contextmanager drives it."""
    return ContextStack.pushed.__wrapped__(stack, obj)


def test_pushed_body_runs_as_a_host_generator():
    s = ContextStack()
    gen = body_of_pushed(s, "a")
    assert iter(gen) is gen and s.stack == []
    assert next(gen) is s and s.stack == ["a"]
    with pytest.raises(StopIteration):
        next(gen)
    assert s.stack == []
    with pytest.raises(StopIteration):
        gen.send(None)
    assert list(body_of_pushed(s, "b")) == [s] and s.stack == []


def test_pushed_body_refuses_a_value_before_it_starts():
    s = ContextStack()
    gen = body_of_pushed(s, "a")
    with pytest.raises(TypeError, match="just-started"):
        gen.send(1)
    assert gen.send(None) is s and s.stack == ["a"]


@pytest.mark.parametrize("args", [(KeyError,), (KeyError, KeyError("k")), (KeyError("k"),),
                                  (KeyError, "k", None)])
def test_throw_into_the_pushed_body_pops_then_raises_the_same_error(args):
    s = ContextStack()
    gen = body_of_pushed(s, "a")
    next(gen)
    with pytest.raises(KeyError) as info:
        gen.throw(*args)
    assert s.stack == [] and info.value.__context__ is None
    if isinstance(args[-1], KeyError):
        assert info.value is args[-1]
    with pytest.raises(StopIteration):
        next(gen)


def test_throw_before_the_start_runs_nothing():
    s = ContextStack()
    gen = body_of_pushed(s, "a")
    with pytest.raises(ValueError):
        gen.throw(ValueError("early"))
    assert s.stack == []
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.parametrize("args, text", [
    ((), "at least 1 argument"),
    ((ValueError, None, None, None), "at most 3 arguments"),
    ((ValueError, None, 5), "traceback object"),
    ((ValueError("x"), 1), "separate value"),
    ((5,), "deriving from BaseException"),
])
def test_throw_checks_its_arguments_as_the_host_does(args, text):
    s = ContextStack()
    gen = body_of_pushed(s, "a")
    next(gen)
    with pytest.raises(TypeError, match=text):
        gen.throw(*args)
    assert s.stack == ["a"]


def test_closing_or_dropping_a_suspended_body_pops():
    s = ContextStack()
    gen = body_of_pushed(s, "a")
    next(gen)
    assert gen.close() is None and s.stack == []
    assert gen.close() is None
    gen = body_of_pushed(s, "b")
    next(gen)
    del gen
    assert s.stack == []
    assert body_of_pushed(s, "c").close() is None and s.stack == []


def test_a_pop_error_on_close_has_generator_exit_as_its_context():
    s = ContextStack()
    gen = body_of_pushed(s, "a")
    next(gen)
    s.stack.clear()
    with pytest.raises(RuntimeError, match="stack is empty") as info:
        gen.close()
    assert isinstance(info.value.__context__.__context__, GeneratorExit)


def test_a_body_that_resumes_itself_is_refused():
    gens = []

    class Reentrant(ContextStack):
        def pop(self):
            next(gens[0])

    gen = body_of_pushed(Reentrant(), "a")
    gens.append(gen)
    next(gen)
    with pytest.raises(ValueError, match="already executing"):
        next(gen)


# ---- ExecutionContext -----------------------------------------------------------------------

def test_constructing_pushes_nothing_and_keeps_the_phase():
    ctx = ExecutionContext(phase=P.ON_BAR)
    assert ctx.phase is P.ON_BAR and vars(ctx) == {"phase": P.ON_BAR}
    assert ExecutionContext.stack.stack == []
    with pytest.raises(TypeError):
        ctx.phase()


def test_with_block_binds_the_context_and_nests():
    with ExecutionContext(P.ON_INIT) as outer:
        assert ExecutionContext.phase() is P.ON_INIT
        with ExecutionContext(P.SCHEDULED) as inner:
            assert ExecutionContext.phase() is P.SCHEDULED
            assert ExecutionContext.stack.stack == [outer, inner]
        assert ExecutionContext.phase() is P.ON_INIT
    assert ExecutionContext.stack.stack == []


def test_stack_is_shared_by_subclasses():
    class Sub(ExecutionContext):
        pass

    with Sub(P.ON_TICK):
        assert ExecutionContext.phase() is P.ON_TICK
        assert Sub.phase() is P.ON_TICK


def test_normal_exit_returns_false_and_pops():
    ctx = ExecutionContext(P.ON_BAR)
    assert ctx.__enter__() is ctx
    assert ctx.__exit__(None, None, None) is False
    assert ExecutionContext.stack.stack == []


def test_pop_of_another_context_loses_it_and_keeps_this_one():
    outer = ExecutionContext(P.ON_INIT)
    with pytest.raises(RuntimeError) as info:
        with outer:
            try:
                with ExecutionContext(P.ON_BAR):
                    raise ValueError("caught inside")
            except Exception:
                pass
    assert info.value.args == ("Popped wrong context",)
    assert ExecutionContext.stack.stack == [outer]


@pytest.mark.parametrize("act", [
    lambda: ExecutionContext.phase(),
    lambda: ExecutionContext(P.ON_BAR)._pop(),
    lambda: ExecutionContext(P.ON_BAR).__exit__(None, None, None),
])
def test_empty_stack_reaches_the_caller_unmarked(act):
    with pytest.raises(RuntimeError) as info:
        act()
    assert info.value.args == ("stack is empty",)
    assert isinstance(info.value.__context__, IndexError)
    assert not hasattr(info.value, EXC_EXT_NAME)


def test_entering_twice_pushes_twice():
    ctx = ExecutionContext(P.ON_BAR)
    with ctx:
        with ctx:
            assert ExecutionContext.stack.stack == [ctx, ctx]
        assert ExecutionContext.stack.stack == [ctx]


# ---- whichever _push, _pop, stack, push and pop a block would reach are the ones it calls ------

def fresh_text(name):
    """`name` as a text object of its own, not the interned one a class statement uses."""
    text = "".join(list(name))
    assert text == name and text is not name
    return text


def test_a_block_calls_the_overrides_of_a_subclass():
    calls = []

    class Sub(ExecutionContext):
        def _push(self):
            calls.append("_push")
            super()._push()

        def _pop(self):
            calls.append("_pop")
            return super()._pop()

    for make in (ExecutionContext, Sub, ExecutionContext, Sub):
        with make(P.ON_BAR) as ctx:
            assert ExecutionContext.stack.stack == [ctx]
    assert calls == ["_push", "_pop"] * 2 and ExecutionContext.stack.stack == []


def _set_plainly(ctx, name, value):
    setattr(ctx, name, value)


def _set_with_a_text_of_its_own(ctx, name, value):
    object.__setattr__(ctx, fresh_text(name), value)


def _set_in_the_dict(ctx, name, value):
    vars(ctx)[fresh_text(name)] = value


def _set_beside_a_key_that_is_no_text(ctx, name, value):
    vars(ctx)[1] = "one"
    vars(ctx)[fresh_text(name)] = value


@pytest.mark.parametrize("name", ["_push", "_pop"])
@pytest.mark.parametrize("shadow", [_set_plainly, _set_with_a_text_of_its_own, _set_in_the_dict,
                                    _set_beside_a_key_that_is_no_text])
def test_a_block_calls_an_instance_attribute_that_shadows_the_method(name, shadow):
    class Fresh(ExecutionContext):  # its instances share no attribute names with others yet
        pass

    calls = []
    with Fresh(P.ON_INIT):  # the class's own methods have been reached before
        pass
    ctx = Fresh(P.ON_BAR)
    method = getattr(ExecutionContext, name)
    shadow(ctx, name, lambda: calls.append(name) or method(ctx))
    with ctx:
        assert ExecutionContext.stack.stack == [ctx]
    assert calls == [name] and ExecutionContext.stack.stack == []


class PythonStack:
    """A phase stack written in Python, recording its calls."""

    def __init__(self):
        self.calls, self.items = [], []

    def push(self, obj):
        self.calls.append("push")
        self.items.append(obj)

    def pop(self):
        self.calls.append("pop")
        return self.items.pop()


class RecordingContextStack(ContextStack):
    def __init__(self):
        super().__init__()
        self.calls = []

    def push(self, obj):
        self.calls.append("push")
        super().push(obj)

    def pop(self):
        self.calls.append("pop")
        return super().pop()


def shadowed_context_stack():
    s = ContextStack()
    s.calls = []
    s.push = lambda obj: s.calls.append("push") or ContextStack.push(s, obj)
    s.pop = lambda: s.calls.append("pop") or ContextStack.pop(s)
    return s


@pytest.mark.parametrize("make", [PythonStack, RecordingContextStack, shadowed_context_stack])
@pytest.mark.parametrize("where", ["class", "instance"])
def test_a_block_calls_push_and_pop_of_whatever_stack_it_reads(monkeypatch, make, where):
    with ExecutionContext(P.ON_INIT):
        pass
    shared, stack = ExecutionContext.stack, make()
    held = stack.items if isinstance(stack, PythonStack) else stack.stack
    ctx = ExecutionContext(P.ON_BAR)
    if where == "class":
        monkeypatch.setattr(ExecutionContext, "stack", stack)
    else:
        ctx.stack = stack
    with ctx:
        assert held == [ctx] and shared.stack == []
    assert stack.calls == ["push", "pop"] and held == []


@pytest.mark.parametrize("cls, name", [(ContextStack, "push"), (ContextStack, "pop"),
                                       (ExecutionContext, "_push"), (ExecutionContext, "_pop")])
def test_a_method_replaced_on_its_class_after_use_is_called(monkeypatch, cls, name):
    ctx = ExecutionContext(P.ON_BAR)
    with ctx:
        pass
    calls = []
    original = vars(cls)[name]

    def replacement(self, *args):
        calls.append(name)
        return original(self, *args)

    monkeypatch.setattr(cls, name, replacement)
    with ctx:
        assert ExecutionContext.stack.stack == [ctx]
    assert calls == [name]
    monkeypatch.undo()
    with ctx:
        pass
    assert calls == [name] and ExecutionContext.stack.stack == []


def test_a_class_that_reads_attributes_its_own_way_sees_every_read():
    reads = []

    class Watched(ExecutionContext):
        def __getattribute__(self, name):
            reads.append(name)
            return super().__getattribute__(name)

    with Watched(P.ON_BAR):
        pass
    assert reads == ["_push", "stack", "_pop", "stack"]


def test_a_context_whose_class_is_freed_while_its_method_is_looked_up_pushes_as_the_host_does():
    # A key of the context's own dict whose hash collides with "_push" runs its __eq__ during the
    # look-up, switches the context to a class with its own _push and collects the old class. The
    # host calls the _push its class gave before the instance dict was read: the old one.
    from support.child import run_child
    out = run_child("""
        import gc
        from tavril.const import EXECUTION_PHASE as P
        from tavril.phase_guard import ExecutionContext

        calls = []

        class Other(ExecutionContext):
            def _push(self):
                calls.append("other")
                ExecutionContext._push(self)

        class Switch:
            def __init__(self, ctx):
                self.ctx = ctx
            def __hash__(self):
                return hash("_push")
            def __eq__(self, other):
                ctx, self.ctx = self.ctx, None
                if ctx is not None:
                    ctx.__class__ = Other
                    gc.collect()
                return False

        def context():
            class Fleeting(ExecutionContext):
                pass
            ctx = Fleeting(P.ON_BAR)
            ctx.__dict__[Switch(ctx)] = 0
            return ctx

        for _ in range(3):
            ctx = context()
            ctx.__enter__()
            print(len(calls), ExecutionContext.stack.top is ctx)
            ExecutionContext.stack.stack.clear()
    """)
    assert out.split() == ["0", "True"] * 3


def test_a_block_error_becomes_the_runner_custom_exception(environment, made):
    ctx = ExecutionContext(P.ON_BAR)
    error = ValueError("bad")
    with pytest.raises(RuntimeError) as info:
        with ctx:
            raise error
    ((exc_type, exc_val, exc_tb, path),) = made
    assert exc_type is ValueError and exc_val is error and path == "/run/strategy.py"
    assert exc_tb is error.__traceback__
    assert info.value.args == ("custom", error)
    assert info.value.__context__ is error and info.value.__cause__ is None
    assert ExecutionContext.stack.top is ctx


def test_the_runner_builds_the_custom_exception_by_default(environment):
    with pytest.raises(CustomException) as info:
        with ExecutionContext(P.ON_BAR):
            raise ValueError("bad")
    assert isinstance(info.value.error.exc_val, ValueError)


def test_a_missing_exception_builder_fails_as_the_import_statement_does(environment, monkeypatch):
    monkeypatch.delattr(tavril.utils, "create_custom_exception")
    with pytest.raises(ImportError) as expected:
        from tavril.utils import create_custom_exception  # noqa: F401
    error = ValueError("bad")
    with pytest.raises(ImportError) as info:
        with ExecutionContext(P.ON_BAR):
            raise error
    assert type(info.value) is ImportError
    assert str(info.value) == str(expected.value)
    assert str(info.value).startswith("cannot import name 'create_custom_exception' from 'tavril.utils' (")
    assert (info.value.name, info.value.path) == (expected.value.name, expected.value.path)
    assert info.value.name == "tavril.utils" and info.value.path == tavril.utils.__file__
    assert info.value.__context__ is error


def test_custom_exception_leaves_unchanged(environment, made):
    outer = custom(ValueError("bad"))
    with pytest.raises(CustomException) as info:
        with ExecutionContext(P.ON_BAR):
            raise outer
    assert info.value is outer and made == []


def test_nested_custom_exceptions_unwrap_to_the_innermost(environment, made):
    innermost = custom(ValueError("bad"))
    middle = custom(innermost)
    outer = custom(middle)
    with pytest.raises(CustomException) as info:
        with ExecutionContext(P.ON_BAR):
            raise outer
    assert info.value is innermost and made == []


def test_custom_exception_without_a_value_stops_the_unwrapping(made):
    error = CustomError()
    inner = CustomException(error)
    outer = custom(inner)
    with pytest.raises(CustomException) as info:
        ExecutionContext(P.ON_BAR).__exit__(CustomException, outer, None)
    assert info.value is inner and made == []


def test_create_custom_exception_is_looked_up_at_every_exit(environment, monkeypatch):
    monkeypatch.setattr(tavril.utils, "create_custom_exception", lambda *a: KeyError("first"))
    with pytest.raises(KeyError, match="first"):
        ExecutionContext(P.ON_BAR).__exit__(ValueError, ValueError(), None)
    monkeypatch.setattr(tavril.utils, "create_custom_exception", lambda *a: KeyError("second"))
    with pytest.raises(KeyError, match="second"):
        ExecutionContext(P.ON_BAR).__exit__(ValueError, ValueError(), None)


def test_missing_environment_error_replaces_the_block_error(made):
    Environment.set_instance(None)
    with pytest.raises(RuntimeError, match="not been set up"):
        with ExecutionContext(P.ON_BAR):
            raise ValueError("bad")
    assert made == []


def test_environment_is_read_through_the_module_global(monkeypatch, made):
    class Fake:
        @staticmethod
        def get_instance():
            return types.SimpleNamespace(config=make_config(strategy_file="other.py"))

    monkeypatch.setattr(phase_guard, "Environment", Fake)
    with pytest.raises(RuntimeError):
        ExecutionContext(P.ON_BAR).__exit__(ValueError, ValueError(), None)
    assert made[0][3] == "other.py"


# ---- enforce_phase --------------------------------------------------------------------------

def guarded(*phases):
    calls = []

    def api_call(a, b=2, *, c=3):
        """Returns its arguments."""
        calls.append((a, b, c))
        return a, b, c

    api_call.marker = "kept"
    return ExecutionContext.enforce_phase(*phases)(api_call), calls, api_call


def test_allowed_phase_calls_through_with_the_same_arguments():
    wrapper, calls, _ = guarded(P.BEFORE_TRADING, P.ON_BAR)
    with ExecutionContext(P.ON_BAR):
        assert wrapper(1, c=5) == (1, 2, 5)
        assert wrapper(a=0) == (0, 2, 3)
    assert calls == [(1, 2, 5), (0, 2, 3)]


def test_wrong_phase_refuses_marked_without_calling():
    wrapper, calls, _ = guarded(P.BEFORE_TRADING, P.ON_BAR)
    with ExecutionContext(P.AFTER_TRADING):
        with pytest.raises(RuntimeError) as info:
            wrapper(1)
    assert calls == []
    assert info.value.args == (TEMPLATE % ("api_call", P.AFTER_TRADING.value),)
    assert getattr(info.value, EXC_EXT_NAME) is EXC_TYPE.USER_EXC
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_guard_without_phases_refuses_everything():
    wrapper, calls, _ = guarded()
    for phase in P:
        with ExecutionContext(phase):
            with pytest.raises(RuntimeError):
                wrapper(1)
    assert calls == []


def test_guard_with_no_open_block_raises_stack_is_empty_unmarked():
    wrapper, calls, _ = guarded(P.ON_BAR)
    with pytest.raises(RuntimeError) as info:
        wrapper(1)
    assert info.value.args == ("stack is empty",) and not hasattr(info.value, EXC_EXT_NAME)
    assert calls == []


def test_wrapper_carries_wraps_metadata_and_is_no_plain_function():
    wrapper, _, func = guarded(P.ON_BAR)
    assert wrapper.__name__ == "api_call" and wrapper.__wrapped__ is func
    assert wrapper.__qualname__ == func.__qualname__ and wrapper.__module__ == func.__module__
    assert wrapper.__doc__ == "Returns its arguments." and wrapper.marker == "kept"
    assert inspect.unwrap(wrapper) is func
    assert str(inspect.signature(wrapper)) == "(a, b=2, *, c=3)"
    assert not isinstance(wrapper, types.FunctionType)


def test_refusal_names_the_function_as_it_is_called():
    wrapper, _, func = guarded(P.ON_BAR)
    func.__name__ = "renamed"
    with ExecutionContext(P.ON_INIT):
        with pytest.raises(RuntimeError, match="call renamed when"):
            wrapper(1)


def test_phase_membership_uses_equality():
    class Loose:
        value = "[loose]"

        def __eq__(self, other):
            return other == "on_bar"

        __hash__ = object.__hash__

    wrapper, calls, _ = guarded("on_bar")
    with ExecutionContext(Loose()):
        wrapper(1)
    assert calls == [(1, 2, 3)]


def test_guard_reads_the_stack_of_the_class_it_was_called_on(monkeypatch):
    class Other(ExecutionContext):
        stack = ContextStack()

    wrapper = Other.enforce_phase(P.ON_BAR)(lambda: "ran")
    with ExecutionContext(P.ON_BAR):
        with pytest.raises(RuntimeError, match="stack is empty"):
            wrapper()
    Other.stack.push(ExecutionContext(P.ON_BAR))
    assert wrapper() == "ran"


def test_guard_and_phase_read_the_top_a_stack_subclass_gives(monkeypatch):
    class Fixed(ContextStack):
        @property
        def top(self):
            return ExecutionContext(P.SCHEDULED)

    class Other(ExecutionContext):
        stack = Fixed()

    wrapper = Other.enforce_phase(P.SCHEDULED)(lambda: "ran")
    assert wrapper() == "ran" and Other.phase() is P.SCHEDULED
    with pytest.raises(RuntimeError, match="stack is empty"):
        ExecutionContext.phase()  # the class's own stack is still empty
    # a top given to the stack object itself cannot shadow the class's property
    Other.stack = ContextStack()
    Other.stack.__dict__["top"] = ExecutionContext(P.ON_BAR)
    with pytest.raises(RuntimeError, match="stack is empty"):
        wrapper()


def test_refusal_translates_and_marks_through_module_globals(monkeypatch):
    marked = []
    monkeypatch.setattr(phase_guard, "_", lambda text: "%s refused in %s")
    monkeypatch.setattr(phase_guard, "patch_user_exc", lambda exc: marked.append(exc) or KeyError(exc))
    wrapper, _, _ = guarded(P.ON_BAR)
    with ExecutionContext(P.ON_INIT):
        with pytest.raises(KeyError):
            wrapper(1)
    assert marked[0].args == ("api_call refused in " + P.ON_INIT.value,)


def test_errors_of_the_guarded_function_pass_unchanged():
    error = ValueError("inner")

    def failing():
        raise error

    wrapper = ExecutionContext.enforce_phase(P.ON_BAR)(failing)
    with ExecutionContext(P.ON_BAR):
        with pytest.raises(ValueError) as info:
            wrapper()
    assert info.value is error and not hasattr(error, EXC_EXT_NAME)


def test_enforce_phase_refuses_keywords_and_decorating_reads_no_stack():
    with pytest.raises(TypeError):
        ExecutionContext.enforce_phase(phase=P.ON_BAR)
    decorator = ExecutionContext.enforce_phase(P.ON_BAR)
    assert decorator.__name__ == "decorator"
    decorator(len)  # no open block: decorating alone does not look at the stack


def test_guarded_method_binds():
    class Api:
        @ExecutionContext.enforce_phase(P.ON_BAR)
        def call(self, x):
            return self, x

    api = Api()
    with ExecutionContext(P.ON_BAR):
        assert api.call(3) == (api, 3)
