"""Strategy compilation: the source compiled and run into the runner's namespace, a failure
translated into the runner's CustomException with the strategy's own stack entries."""
import ast
import builtins
import inspect
import textwrap
import traceback
import types

import pytest

import tavril.utils.script_compiler as compiler
from support.foreign_caller import foreign_caller
from tavril.const import EXC_TYPE
from tavril.utils.exception import EXC_EXT_NAME, CustomError, CustomException
from tavril.utils.script_compiler import compile_strategy


def failure(source, strategy="strategy.py", scope=None):
    with pytest.raises(CustomException) as info:
        compile_strategy(source, strategy, {} if scope is None else scope)
    return info.value


def entries(exc):
    return [(filename, lineno, name) for filename, lineno, name, _ in exc.error.stacks]


def test_module_attributes_and_signature():
    assert [k for k in vars(compiler) if not k.startswith("__")] == [
        "sys", "traceback", "six", "patch_user_exc", "CustomError", "CustomException", "compile_strategy"]
    assert list(inspect.signature(compile_strategy).parameters) == ["source_code", "strategy", "scope"]
    assert not isinstance(compile_strategy, types.FunctionType)


def test_runs_the_source_in_the_scope_given_and_returns_it():
    scope = {}
    assert compile_strategy("x = 1\ndef f():\n    return x\n", "strategy.py", scope) is scope
    assert scope["x"] == 1 and scope["f"]() == 1 and "__builtins__" in scope
    assert scope["f"].__code__.co_filename == "strategy.py"
    tree = ast.parse("y = 2")
    keyed = {}
    assert compile_strategy(source_code=tree, strategy="strategy.py", scope=keyed)["y"] == 2


ANNOTATED = "def handle_bar(context, bar_dict: dict) -> None:\n    pass\n"


def test_the_callers_compiler_flags_and_builtins_do_not_reach_the_strategy():
    call, caller_builtins = foreign_caller()
    # compile and exec called by the caller's own code take both from its frame
    control = {}
    call(exec, call(compile, ANNOTATED, "strategy.py", "exec"), control)
    assert control["handle_bar"].__annotations__ == {"bar_dict": "dict", "return": "None"}
    assert control["__builtins__"] is caller_builtins

    scope = {}
    assert call(compile_strategy, ANNOTATED, "strategy.py", scope) is scope
    assert scope["handle_bar"].__annotations__ == {"bar_dict": dict, "return": None}
    assert scope["__builtins__"] is vars(builtins)
    tree = ast.parse(ANNOTATED)
    assert call(compile_strategy, tree, "strategy.py", {})["handle_bar"].__annotations__["bar_dict"] is dict
    # a scope that brings its own builtins keeps them
    own = {"__builtins__": caller_builtins}
    call(compile_strategy, "x = 1", "strategy.py", own)
    assert own["__builtins__"] is caller_builtins and own["x"] == 1


def test_a_syntax_error_records_its_own_position():
    exc = failure("a = 1\nb = 2\nc = (1,\n")
    error = exc.error
    assert isinstance(error, CustomError) and error.exc_type is SyntaxError
    assert error.msg == str(error.exc_val) and "was never closed" in error.msg
    assert error.stacks == [("strategy.py", 3, "", "c = (1,\n")]
    assert getattr(error.exc_val, EXC_EXT_NAME) is EXC_TYPE.USER_EXC
    assert exc.__context__ is error.exc_val and exc.__cause__ is None


def test_an_indentation_error_takes_the_same_path():
    exc = failure("def f():\nreturn 1\n")
    assert exc.error.exc_type is IndentationError
    assert entries(exc) == [("strategy.py", 2, "")]


def test_a_runtime_error_records_the_strategy_frames_outermost_first():
    exc = failure("def f():\n    return 1 / 0\n\nf()\n")
    assert exc.error.exc_type is ZeroDivisionError and exc.error.msg == "division by zero"
    assert entries(exc) == [("strategy.py", 4, "<module>"), ("strategy.py", 2, "f")]
    assert getattr(exc.error.exc_val, EXC_EXT_NAME) is EXC_TYPE.USER_EXC


def test_frames_of_other_files_are_left_out():
    exc = failure("import json\n\njson.loads('{')\n")
    assert entries(exc) == [("strategy.py", 3, "<module>")]
    assert exc.error.exc_type.__name__ == "JSONDecodeError"


def test_the_file_name_is_matched_as_the_exact_text():
    helper = {}
    exec(compile("def boom():\n    raise KeyError('k')\n", "./sub/strat.py", "exec"), helper)
    exc = failure("boom()\n", "sub/strat.py", {"boom": helper["boom"]})
    assert entries(exc) == [("sub/strat.py", 1, "<module>")]


def test_the_traceback_lists_compile_strategy_first_in_the_compiler_file():
    exc = failure("x = 1\nraise ValueError('v')\n")
    summary = traceback.extract_tb(exc.error.exc_tb)
    assert (summary[0].filename, summary[0].name) == (compiler.__file__, "compile_strategy")
    assert [(f.filename, f.lineno) for f in summary[1:]] == [("strategy.py", 2)]
    outer = traceback.extract_tb(exc.__traceback__)
    assert (outer[-1].filename, outer[-1].name) == (compiler.__file__, "compile_strategy")


@pytest.mark.parametrize("source, scope, kind", [
    ("x = 1", [], TypeError),
    (42, {}, TypeError),
])
def test_an_error_without_a_strategy_frame_records_the_innermost_entry(source, scope, kind):
    exc = failure(source, scope=scope)
    assert exc.error.exc_type is kind
    assert entries(exc) == [(compiler.__file__, entries(exc)[0][1], "compile_strategy")]


def test_a_nul_character_in_the_source_is_refused_with_a_record():
    exc = failure("x = 1\0\n")
    assert issubclass(exc.error.exc_type, (SyntaxError, ValueError))
    assert exc.error.stacks_length == 1


def test_a_syntax_error_raised_while_running_names_its_own_file(tmp_path, monkeypatch):
    (tmp_path / "brokenmod.py").write_text("x = 1\ny = (\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    exc = failure("import json\nimport brokenmod\n")
    assert exc.error.exc_type is SyntaxError
    assert entries(exc) == [(str(tmp_path / "brokenmod.py"), 2, "")]


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_errors_outside_the_exception_family_pass_unchanged(raised):
    scope = {"stop": raised}
    with pytest.raises(raised) as info:
        compile_strategy("a = 1\nraise stop\n", "strategy.py", scope)
    assert not hasattr(info.value, EXC_EXT_NAME)
    assert scope["a"] == 1


def test_names_bound_before_the_failure_stay_in_the_scope():
    scope = {}
    failure("a = 1\ndef g():\n    pass\nundefined_name\nb = 2\n", scope=scope)
    assert scope["a"] == 1 and "g" in scope and "b" not in scope


def test_an_exception_without_a_text_form_gives_an_empty_message(capsys):
    source = textwrap.dedent("""\
        class Mute(Exception):
            def __str__(self):
                raise RuntimeError("no text")
        raise Mute()
        """)
    exc = failure(source)
    assert exc.error.msg == "" and exc.error.exc_type.__name__ == "Mute"
    assert capsys.readouterr().out == "no text\n"
    assert entries(exc) == [("strategy.py", 4, "<module>")]


def test_the_runner_functions_are_read_at_call_time(monkeypatch):
    replacement = KeyError("replaced")
    monkeypatch.setattr(compiler, "patch_user_exc", lambda exc, force: replacement)
    exc = failure("1 / 0")
    assert exc.error.exc_val is replacement and exc.error.exc_type is ZeroDivisionError
    assert exc.error.msg == "'replaced'"

    def refuse(exc, force):
        raise LookupError("marking failed")

    monkeypatch.setattr(compiler, "patch_user_exc", refuse)
    with pytest.raises(LookupError) as info:
        compile_strategy("1 / 0", "strategy.py", {})
    assert type(info.value.__context__) is ZeroDivisionError


def test_a_traceback_entry_that_does_not_unpack_raises_value_error(monkeypatch):
    monkeypatch.setattr(compiler, "traceback", types.SimpleNamespace(extract_tb=lambda tb: [(1, 2, 3)]))
    with pytest.raises(ValueError, match="not enough values to unpack") as info:
        compile_strategy("1 / 0", "strategy.py", {})
    assert type(info.value.__context__) is ZeroDivisionError
