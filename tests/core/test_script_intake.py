"""Strategy loaders: a file, source text or ready functions brought into the runner's namespace,
policed by the sandbox in safe mode."""
import abc
import builtins
import inspect

import pytest
from IPython.core.error import InputRejected

import tavril.core.script_intake as intake
import tavril.utils.transformer as sandbox
from tavril.core.script_intake import FileStrategyLoader, SourceCodeStrategyLoader, UserFuncStrategyLoader
from tavril.interface import AbstractStrategyLoader
from tavril.utils.exception import CustomException
from tavril.utils.script_compiler import compile_strategy
from support.foreign_caller import foreign_caller

STRATEGY = "def init(context):\n    context.n = 1\n\n\ndef handle_bar(context, bar_dict):\n    pass\n"
LOADERS = [FileStrategyLoader, SourceCodeStrategyLoader, UserFuncStrategyLoader]


@pytest.fixture(autouse=True)
def full_lists():
    yield
    sandbox.transformer.reset_dis()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def parses(monkeypatch):
    """Records the sandbox calls the loaders make."""
    calls = []

    def ast_parse(code, safe_mode=True):
        calls.append((code, safe_mode))
        return sandbox.ast_parse(code, safe_mode)

    monkeypatch.setattr(intake, "ast_parse", ast_parse)
    return calls


def test_module_attributes_and_classes():
    assert [k for k in vars(intake) if not k.startswith("__")] == [
        "codecs", "six", "AbstractStrategyLoader", "compile_strategy", "ast_parse",
        "FileStrategyLoader", "SourceCodeStrategyLoader", "UserFuncStrategyLoader"]
    assert intake.compile_strategy is compile_strategy and intake.ast_parse is sandbox.ast_parse
    for cls in LOADERS:
        assert type(cls) is abc.ABCMeta and cls.__bases__ == (AbstractStrategyLoader,)
        assert cls.__doc__ is None and cls.__module__ == "tavril.core.script_intake"
        assert [k for k in vars(cls) if not k.startswith("_") or k == "__init__"] == ["__init__", "load"]
        assert list(inspect.signature(cls.load).parameters) == ["self", "scope", "safe_mode"]
        assert inspect.signature(cls.load).parameters["safe_mode"].default is False


@pytest.mark.parametrize("cls, field", [(FileStrategyLoader, "_strategy_file_path"),
                                        (SourceCodeStrategyLoader, "_code"),
                                        (UserFuncStrategyLoader, "_user_funcs")])
def test_each_loader_keeps_its_source_unchecked(cls, field):
    source = object()
    assert vars(cls(source)) == {field: source}


# ---- the file loader --------------------------------------------------------------------------


def test_file_loader_fills_and_returns_the_scope(workdir, parses):
    (workdir / "strat.py").write_text(STRATEGY)
    scope = {}
    assert FileStrategyLoader("strat.py").load(scope) is scope
    assert callable(scope["init"]) and callable(scope["handle_bar"])
    assert scope["init"].__code__.co_filename == "strat.py"
    assert parses == []


def test_file_loader_reports_errors_in_the_file_at_their_lines(workdir):
    (workdir / "strat.py").write_text("x = 1\n\ndef f():\n    return missing\n\nf()\n")
    with pytest.raises(CustomException) as info:
        FileStrategyLoader("strat.py").load({})
    assert info.value.error.stacks == [("strat.py", 6, "<module>", "f()"),
                                       ("strat.py", 4, "f", "return missing")]
    (workdir / "bad.py").write_text("x = 1\ndef f(:\n")
    with pytest.raises(CustomException) as info:
        FileStrategyLoader("bad.py").load({})
    assert [s[:3] for s in info.value.error.stacks] == [("bad.py", 2, "")]


@pytest.mark.parametrize("safe_mode", [False, True])
def test_a_byte_order_mark_is_dropped_from_the_text(workdir, parses, safe_mode):
    (workdir / "marked.py").write_bytes(b"\xef\xbb\xbf" + STRATEGY.encode("utf-8") + b"x = '\xe4\xb8\xad'\n")
    scope = FileStrategyLoader("marked.py").load({}, safe_mode)
    assert scope["x"] == "\u4e2d" and "init" in scope
    if safe_mode:
        assert parses == [(STRATEGY + "x = '\u4e2d'\n", True)]
    (workdir / "marked_error.py").write_bytes(b"\xef\xbb\xbfa = 1\nb = 1 / 0\n")
    with pytest.raises(CustomException) as info:
        FileStrategyLoader("marked_error.py").load({}, safe_mode)
    assert info.value.error.stacks == [("marked_error.py", 2, "<module>", "b = 1 / 0")]


def test_file_errors_before_compiling_leave_unwrapped(workdir):
    with pytest.raises(FileNotFoundError):
        FileStrategyLoader("missing.py").load({})
    (workdir / "latin.py").write_bytes(b"name = '\xe9'\n")
    with pytest.raises(UnicodeDecodeError):
        FileStrategyLoader("latin.py").load({})


def test_file_loader_in_safe_mode_refuses_before_anything_runs(workdir):
    (workdir / "strat.py").write_text("RAN = []\nRAN.append(1)\nimport os\n")
    scope = {}
    with pytest.raises(InputRejected, match="^Cannot import os$"):
        FileStrategyLoader("strat.py").load(scope, True)
    assert scope == {}
    assert FileStrategyLoader("strat.py").load(scope, "os")["RAN"] == [1]


# ---- the source-text loader --------------------------------------------------------------------


@pytest.mark.parametrize("safe_mode, polices", [(False, False), (None, False), ("", False),
                                                (True, True), ("pickle", True)])
def test_safe_mode_decides_whether_the_sandbox_runs(parses, safe_mode, polices):
    scope = {}
    assert SourceCodeStrategyLoader(STRATEGY).load(scope, safe_mode) is scope
    assert parses == ([(STRATEGY, safe_mode)] if polices else [])


def test_a_text_allows_the_names_it_lists_for_that_load():
    assert "pickle" in SourceCodeStrategyLoader("import pickle\n").load({}, "pickle")
    with pytest.raises(InputRejected, match="^Cannot import os$"):
        SourceCodeStrategyLoader("import pickle\nimport os\n").load({}, "pickle")
    with pytest.raises(InputRejected, match="^Cannot import pickle$"):
        SourceCodeStrategyLoader("import pickle\n").load({}, True)


def test_malformed_text_fails_by_mode():
    loader = SourceCodeStrategyLoader("def init(context)\n    pass\n")
    with pytest.raises(CustomException) as info:
        loader.load({})
    assert [s[:3] for s in info.value.error.stacks] == [("strategy.py", 1, "")]
    with pytest.raises(SyntaxError) as info:
        loader.load({}, True)
    assert not isinstance(info.value, CustomException)


def test_every_text_strategy_compiles_as_strategy_py():
    for source in ("x = 1\nraise ValueError(1)\n", "def f():\n    raise ValueError(2)\nf()\n"):
        with pytest.raises(CustomException) as info:
            SourceCodeStrategyLoader(source).load({}, True)
        assert {s[0] for s in info.value.error.stacks} == {"strategy.py"}


@pytest.mark.parametrize("loader", ["file", "text"])
@pytest.mark.parametrize("safe_mode", [False, True])
def test_loaders_compile_and_run_alike_whoever_calls_them(workdir, loader, safe_mode):
    source = "def handle_bar(context, bar_dict: dict) -> None:\n    pass\n"
    (workdir / "annotated.py").write_text(source)
    load = (FileStrategyLoader("annotated.py") if loader == "file" else SourceCodeStrategyLoader(source)).load
    call, caller_builtins = foreign_caller()  # postponed annotations, builtins of its own
    scope = call(load, {}, safe_mode)
    assert scope["handle_bar"].__annotations__ == {"bar_dict": dict, "return": None}
    assert scope["__builtins__"] is vars(builtins) is not caller_builtins


def test_loaders_read_the_module_globals_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(intake, "compile_strategy", lambda *args: seen.append(args) or "done")
    scope = {}
    assert SourceCodeStrategyLoader("x = 1").load(scope=scope, safe_mode=False) == "done"
    assert seen == [("x = 1", "strategy.py", scope)]


# ---- the function loader ---------------------------------------------------------------------


def module_functions(source):
    """The global namespace of a small module of ready functions."""
    namespace = {"__name__": "ready_funcs"}
    exec(compile(source, "ready_funcs.py", "exec"), namespace)
    return namespace


def test_function_loader_writes_the_scope_into_the_functions_globals():
    namespace = module_functions("SHARED = 'module'\ndef a():\n    return SHARED\ndef b():\n    return OTHER\n")
    funcs = {"a": namespace["a"], "b": namespace["b"]}
    scope = {"SHARED": "scope", "OTHER": 7}
    assert UserFuncStrategyLoader(funcs).load(scope) is funcs
    assert funcs["a"]() == "scope" and funcs["b"]() == 7
    scope["LATER"] = 1
    assert "LATER" not in namespace


def test_function_loader_polices_and_compiles_nothing(monkeypatch):
    def refuse(*args):
        raise AssertionError("not called")

    monkeypatch.setattr(intake, "ast_parse", refuse)
    monkeypatch.setattr(intake, "compile_strategy", refuse)
    namespace = module_functions("def f():\n    return eval\n")
    assert UserFuncStrategyLoader({"f": namespace["f"]}).load({"eval": 5}, True)["f"]() == 5


def test_function_loader_errors():
    namespace = module_functions("def f():\n    return 1\n")
    with pytest.raises(AttributeError):
        UserFuncStrategyLoader({"f": namespace["f"], "g": 3}).load({"a": 1})
    assert namespace["a"] == 1  # the functions before the failure keep the names
    with pytest.raises(TypeError):
        UserFuncStrategyLoader({"f": namespace["f"]}).load(5)
