"""The syntax-tree sandbox: forbidden imports, names and attribute expressions refuse a strategy's
source; local module files are policed too; the walk behaves as ast.NodeTransformer's does."""
import ast
import inspect
import json
import os
import pathlib
import re
import textwrap

import pytest
from IPython.core.error import InputRejected

import tavril.utils.transformer as sandbox
from support.child import run_child
from tavril.utils.transformer import Transformer, ast_parse

PLUGIN_AND_IN_HOUSE = list(range(26, 29, 2)) + list(range(31, 51))  # 27, 29 and 32 to 51, 0-based

TABLE = {1: "os", 2: "sys", 3: "six", 4: "shutil", 5: "pathlib", 6: "subprocess", 7: "pickle",
         8: "socket", 9: "ast", 10: "builtins", 11: "IPython", 12: "ipykernel", 13: "notebook",
         14: "imp", 15: "importlib", 16: "urllib", 17: "requests", 18: "runpy", 19: "pymongo",
         20: "psycopg2", 21: "asyncpg", 22: "pymysql", 23: "sqlalchemy", 24: "redis",
         25: "rediscluster", 26: "kafka", 28: "backtest", 30: "tavril", 31: "zipline",
         52: "get_ipython", 53: "urlopen", 54: "distutils", 55: "eval", 56: "__import__",
         57: "__builtins__", 58: "__subclasses__"}


@pytest.fixture(autouse=True)
def full_lists():
    """The shared instance keeps the lists of its last call: every test starts from the full ones."""
    sandbox.transformer.reset_dis()
    yield
    sandbox.transformer.reset_dis()


def rejection(source, safe_mode=True):
    with pytest.raises(InputRejected) as info:
        ast_parse(source, safe_mode)
    return info.value


def innermost(exc):
    while isinstance(exc, InputRejected) and exc.args and isinstance(exc.args[0], BaseException):
        exc = exc.args[0]
    return exc


def wraps(exc):
    depth = 0
    while isinstance(exc, InputRejected) and exc.args and isinstance(exc.args[0], BaseException):
        depth, exc = depth + 1, exc.args[0]
    return depth


# ---- the module, its lists and the class --------------------------------------------------------


def test_module_attributes_in_order():
    names = [k for k in vars(sandbox) if not k.startswith("__")]
    assert names == ["os", "re", "ast", "InputRejected", "DIS_ALLOWED_IMPORT", "DIS_ALLOWED_GLOBAL",
                     "DIS_ALLOWED_IMPORT_SET", "DIS_ALLOWED_GLOBAL_SET", "Transformer", "transformer",
                     "ast_parse", "ipytransformer", "allowed_apis"][:len(names)]
    assert sandbox.os is os and sandbox.re is re and sandbox.ast is ast
    assert sandbox.InputRejected is InputRejected


def test_forbidden_lists():
    imports = sandbox.DIS_ALLOWED_IMPORT
    assert isinstance(imports, tuple) and len(imports) == 58 and len(set(imports)) == 58
    for position, name in TABLE.items():
        assert imports[position - 1] == name
    supplied = [imports[i] for i in PLUGIN_AND_IN_HOUSE]
    assert len(supplied) == 22
    assert all(re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) for name in supplied)
    assert sandbox.DIS_ALLOWED_GLOBAL == ("get_ipython", "__import__", "__builtins__", "exec", "eval", "open")
    assert sandbox.DIS_ALLOWED_IMPORT_SET == set(imports)
    assert sandbox.DIS_ALLOWED_GLOBAL_SET == set(sandbox.DIS_ALLOWED_GLOBAL)
    assert type(sandbox.DIS_ALLOWED_IMPORT_SET) is set


def test_transformer_is_a_node_transformer_with_its_methods_in_order():
    assert Transformer.__bases__ == (ast.NodeTransformer,) and type(Transformer) is type
    assert Transformer.__doc__ == "ast for Transformer" and Transformer.__module__ == "tavril.utils.transformer"
    assert [k for k in vars(Transformer) if k not in ("__module__", "__doc__")] == [
        "__init__", "_reset_dis", "reset_dis", "reduce_dis", "_Transformer__get_import_path",
        "_Transformer__dis_allowed", "_Transformer__dis_allowed_path", "_Transformer__dis_allowed_global",
        "visit", "visit_Import", "visit_ImportFrom", "visit_Name", "visit_Attribute"]
    private = Transformer.__dict__["_Transformer__dis_allowed_path"]
    assert private.__name__ == "__dis_allowed_path"
    assert private.__qualname__ == "Transformer.__dis_allowed_path"
    reset = inspect.signature(Transformer._reset_dis).parameters
    assert reset["dis_import"].default is sandbox.DIS_ALLOWED_IMPORT
    assert reset["dis_global"].default is sandbox.DIS_ALLOWED_GLOBAL
    assert inspect.signature(Transformer.visit_Import).parameters["module"].default == ""
    assert inspect.signature(ast_parse).parameters["safe_mode"].default is True


def test_an_instance_holds_the_module_lists_and_their_patterns():
    police = Transformer()
    assert list(vars(police)) == ["DIS_ALLOWED_IMPORT", "DIS_ALLOWED_IMPORT_PATTERN",
                                  "DIS_ALLOWED_EXPR_PATTERN", "DIS_ALLOWED_GLOBAL"]
    assert police.DIS_ALLOWED_IMPORT is sandbox.DIS_ALLOWED_IMPORT
    assert police.DIS_ALLOWED_GLOBAL is sandbox.DIS_ALLOWED_GLOBAL
    group = "(" + "|".join(sandbox.DIS_ALLOWED_IMPORT) + ")"
    assert police.DIS_ALLOWED_IMPORT_PATTERN.pattern == r"(^|.*\.)" + group + r"(\.|$)"
    assert police.DIS_ALLOWED_EXPR_PATTERN.pattern == r"\'" + group + r"\'"
    assert isinstance(sandbox.transformer, Transformer)


# ---- refusals -------------------------------------------------------------------------------------


@pytest.mark.parametrize("source, message", [
    ("import os", "Cannot import os"),
    ("import os.path", "Cannot import os.path"),
    ("import mylib.socket", "Cannot import mylib.socket"),
    ("import json, tavril.const", "Cannot import tavril.const"),
    ("from os import path", "Cannot import os"),
    ("from os.path import join", "Cannot import os.path"),
    ("from mylib import os", "Cannot import os"),
    ("from mylib import json, pickle as p", "Cannot import pickle"),
    ("from . import os", "Cannot import os"),
    ("from .subprocess import run", "Cannot import subprocess"),
    ("import numpy as os\nprint(os)", "Cannot os"),
    ("import numpy as os\nos.getcwd()", "Cannot get attr os"),
    ("backtest = 1", "Cannot backtest"),
    ("del zipline", "Cannot zipline"),
    ("context.backtest", "Cannot get attr backtest"),
    ("eval('1')", "Cannot eval"),
    ("exec(s)", "Cannot exec"),
    ("f = open(p)", "Cannot open"),
    ("open(p).read()", "Cannot open"),
    ("x.__class__.__subclasses__()", "Cannot get attr __subclasses__"),
    ("d['os'].keys()", "Cannot get attr os"),
    ("f(os=1).x", "Cannot get attr os"),
    ("x = \"it's 'os'\".a", "Cannot get attr os"),
    ("x = b\"'kafka'\".a", "Cannot get attr kafka"),
    ("x = [i for i in range(3)]\ny = __builtins__", "Cannot __builtins__"),
    ("def f(a):\n    return get_ipython()", "Cannot get_ipython"),
    ("class A:\n    def m(self):\n        return self.tavril.x", "Cannot get attr tavril"),
    ("y = lambda: __import__('os')", "Cannot __import__"),
])
def test_refusals(source, message):
    exc = rejection(source)
    assert str(exc) == message
    inner = innermost(exc)
    assert type(inner) is InputRejected and inner.args == (message,)


@pytest.mark.parametrize("source", [
    "import notebook_tools", "import osx", "from mylib import *", "import numpy as os",
    "d['os']", "x = 'os'", "def os(): pass", "def f(eval=1): return 1", "context.portfolio.cash",
    "import json\nfrom collections import OrderedDict", "x = \"it's\".a", "x = 'a\\'os\\'\"'.b",
])
def test_passes(source):
    tree = ast_parse(source)
    assert isinstance(tree, ast.Module)


def test_the_first_refusal_in_the_strategy_wins():
    source = textwrap.dedent("""\
        import json


        def init(context):
            context.a = 1


        def handle_bar(context, bar_dict):
            x = context.portfolio.cash
            y = eval("x")
            import os
            return sys
        """)
    assert str(rejection(source)) == "Cannot eval"
    lines = source.splitlines()
    lines[9] = "    y = x"
    assert str(rejection("\n".join(lines))) == "Cannot import os"
    del lines[10]
    assert str(rejection("\n".join(lines))) == "Cannot sys"


def test_a_refusal_is_wrapped_once_per_level_with_no_cause_and_a_suppressed_context():
    exc = rejection("x = f(eval)")  # Module > Assign > Call > Name
    assert wraps(exc) == 4 and str(exc) == "Cannot eval"
    assert exc.__cause__ is None and exc.__suppress_context__
    assert exc.__context__ is exc.args[0]
    assert wraps(rejection("import os")) == 2


def test_other_errors_of_the_walk_are_refused_with_their_text():
    with pytest.raises(InputRejected) as info:
        sandbox.transformer.visit(5)
    assert str(info.value) == "'int' object has no attribute '_fields'"
    assert type(innermost(info.value)) is AttributeError
    broken = ast.Module(body=[ast.Expr(value=ast.Name(ctx=ast.Load()))], type_ignores=[])
    with pytest.raises(InputRejected, match="has no attribute 'id'"):
        sandbox.transformer.visit(broken)


def test_errors_outside_the_exception_family_pass_unwrapped(monkeypatch):
    class Stop(BaseException):
        pass

    def isfile(path):
        raise Stop(path)

    monkeypatch.setattr(os.path, "isfile", isfile)
    with pytest.raises(Stop):
        ast_parse("import json")


def test_syntax_errors_leave_unwrapped():
    with pytest.raises(SyntaxError) as info:
        ast_parse("def f(:\n    pass")
    assert not isinstance(info.value, InputRejected)


def test_the_tree_comes_back_unchanged_and_compiles():
    source = "import json\ndef g(c):\n    return [a.b for a in c if a]\ndef f(y=1):\n    return {'k': y.z}\n"
    tree = ast.parse(source)
    before = ast.dump(tree, include_attributes=True)
    body = tree.body
    assert sandbox.transformer.visit(tree) is tree
    assert tree.body is body and ast.dump(tree, include_attributes=True) == before
    scope = {}
    exec(compile(ast_parse(source), "strategy.py", "exec"), scope)
    assert scope["f"].__code__.co_filename == "strategy.py"


# ---- lists narrowed per call ----------------------------------------------------------------------


def test_safe_mode_text_allows_its_names_for_that_call_only():
    ast_parse("import os\nimport sys", "os,sys")
    assert str(rejection("import os")) == "Cannot import os"
    assert str(rejection("import sys", "os, sys")) == "Cannot import sys"
    assert str(rejection("import os", "nothing,listed")) == "Cannot import os"
    assert str(rejection("print(sys)", "os")) == "Cannot sys"


def test_allowing_every_import_name_leaves_an_empty_import_list():
    names = ",".join(sandbox.DIS_ALLOWED_IMPORT)
    ast_parse("import os, sys\nx = ''.join(os.sep)\nd['os'].keys()\nprint(eval)\n", names)
    assert sandbox.transformer.DIS_ALLOWED_IMPORT == []
    assert sorted(sandbox.transformer.DIS_ALLOWED_GLOBAL) == ["exec", "open"]
    assert sandbox.transformer.DIS_ALLOWED_IMPORT_PATTERN.match("") is None
    assert sandbox.transformer.DIS_ALLOWED_EXPR_PATTERN.search("''") is None
    assert str(rejection("exec(s)", names)) == "Cannot exec"
    assert str(rejection("f = open(p)", names)) == "Cannot open"
    ast_parse("exec(s)\nopen(p)", names + ",exec,open")


def test_reset_dis_restores_the_module_lists_and_compiles_only_when_they_changed():
    police = Transformer()
    pattern = police.DIS_ALLOWED_IMPORT_PATTERN
    police.reset_dis()
    assert police.DIS_ALLOWED_IMPORT_PATTERN is pattern
    police.reduce_dis(["os"])
    assert "os" not in police.DIS_ALLOWED_IMPORT and isinstance(police.DIS_ALLOWED_IMPORT, list)
    police.reset_dis()
    assert police.DIS_ALLOWED_IMPORT is sandbox.DIS_ALLOWED_IMPORT
    assert police.DIS_ALLOWED_GLOBAL is sandbox.DIS_ALLOWED_GLOBAL


def test_reduce_dis_starts_from_the_full_lists_each_time():
    police = Transformer()
    police.reduce_dis(None)
    police.reduce_dis([])
    assert police.DIS_ALLOWED_IMPORT is sandbox.DIS_ALLOWED_IMPORT
    police.reduce_dis(["os", "eval"])
    police.reduce_dis(("sys",))
    assert "os" in police.DIS_ALLOWED_IMPORT and "sys" not in police.DIS_ALLOWED_IMPORT
    assert sorted(police.DIS_ALLOWED_GLOBAL) == sorted(sandbox.DIS_ALLOWED_GLOBAL)
    police.reduce_dis({"open"})
    assert "open" not in police.DIS_ALLOWED_GLOBAL and len(police.DIS_ALLOWED_IMPORT) == 58


def test_the_private_helpers():
    police = Transformer()
    assert police._Transformer__dis_allowed("a.socket.b") is True
    assert police._Transformer__dis_allowed("sockets") is False
    assert police._Transformer__dis_allowed_global("open") is True
    assert police._Transformer__dis_allowed_global("os") is True
    assert police._Transformer__dis_allowed_global("print") is False
    assert police._Transformer__get_import_path("no.such.module") is None


# ---- local module files -----------------------------------------------------------------------


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("files, source, message", [
    ({"mylib.py": "import socket\n"}, "import mylib", "Cannot import socket"),
    ({"mylib.py": "x = 1\nprint(eval)\n"}, "from mylib import x", "Cannot eval"),
    ({"mylib/__init__.py": "import pickle\n"}, "import mylib", "Cannot import pickle"),
    ({"mylib/__init__.py": "", "mylib/sub.py": "import shutil\n"}, "from mylib import sub",
     "Cannot import shutil"),
    ({"mylib/__init__.py": "", "mylib/sub.py": "import shutil\n"}, "import mylib.sub",
     "Cannot import shutil"),
    ({"a.py": "import b\n", "b.py": "import c\n", "c.py": "y.os = 1\n"}, "import a",
     "Cannot get attr os"),
    ({"mylib.py": "import socket\n"}, "from .mylib import f", "Cannot import socket"),
    ({"mylib.py": "import socket\n"}, "from . import mylib", "Cannot import socket"),
])
def test_local_modules_are_policed(workdir, files, source, message):
    for name, text in files.items():
        (workdir / name).parent.mkdir(parents=True, exist_ok=True)
        (workdir / name).write_text(text)
    assert str(rejection(source)) == message


def test_local_modules_that_pass_and_folders_without_an_init(workdir):
    (workdir / "good.py").write_text("import json\n")
    (workdir / "plain").mkdir()
    (workdir / "plain" / "sub.py").write_text("import os\n")  # not reached: no plain/__init__.py
    ast_parse("import good\nimport plain\nfrom good import json")


def test_a_local_module_with_a_syntax_error_refuses_the_strategy(workdir):
    (workdir / "mylib.py").write_text("x = (\n")
    exc = rejection("import mylib")
    assert type(innermost(exc)) is SyntaxError
    assert str(exc) == str(innermost(exc)) and "was never closed" in str(exc)


def test_a_local_module_is_read_as_the_host_import_reads_it(workdir):
    (workdir / "marked.py").write_bytes(b"\xef\xbb\xbfx = 1\n")
    (workdir / "latin.py").write_bytes(b"# -*- coding: latin-1 -*-\nname = '\xe9'\n")
    ast_parse("import marked\nimport latin")


def test_local_modules_importing_each_other_are_refused(workdir):
    (workdir / "a.py").write_text("import b\n")
    (workdir / "b.py").write_text("from a import f\n")
    exc = rejection("import a")
    assert type(innermost(exc)) is ImportError
    assert str(exc) == "local modules import each other: a.py -> b.py -> a.py"
    (workdir / "self.py").write_text("import self\n")
    assert "self.py -> self.py" in str(rejection("import self"))
    ast_parse("import json")  # nothing left over from the refused walks
    # a class with visitors of its own still sees the cycle; one whose walk itself is the host's
    # follows it to the recursion limit
    for police, error in ((Hybrid(), ImportError), (HostWalk(), RecursionError)):
        with pytest.raises(InputRejected) as info:
            police.visit(ast.parse("import a"))
        assert type(innermost(info.value)) is error


# ---- the environment, read once at load ----------------------------------------------------


@pytest.mark.parametrize("env, expected", [
    ({}, {"ipy": True, "allowed_apis": None, "full": True}),
    ({"INNER_USER": "0"}, {"ipy": True, "allowed_apis": None, "full": True}),
    ({"INNER_USER": "0", "ALLOWED_APIS": ""}, {"ipy": True, "allowed_apis": "", "full": True}),
    ({"ALLOWED_APIS": "os,eval"}, {"ipy": True, "allowed_apis": "os,eval", "full": False,
                                   "missing": ["os", "eval"]}),
    ({"INNER_USER": "1", "ALLOWED_APIS": "os"}, {"ipy": False, "unbound": True}),
    ({"INNER_USER": ""}, {"ipy": False, "unbound": True}),
])
def test_interactive_transformer_from_the_environment(monkeypatch, env, expected):
    monkeypatch.delenv("INNER_USER", raising=False)
    monkeypatch.delenv("ALLOWED_APIS", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    out = run_child("""
        import json
        import tavril.utils.transformer as t
        ipy = t.ipytransformer
        report = {"ipy": isinstance(ipy, t.Transformer), "unbound": not hasattr(t, "allowed_apis")}
        if ipy is not None:
            report["allowed_apis"] = t.allowed_apis
            report["full"] = (ipy.DIS_ALLOWED_IMPORT is t.DIS_ALLOWED_IMPORT
                              and ipy.DIS_ALLOWED_GLOBAL is t.DIS_ALLOWED_GLOBAL)
            report["missing"] = [n for n in ("os", "eval", "sys")
                                 if n not in ipy.DIS_ALLOWED_IMPORT and n not in ipy.DIS_ALLOWED_GLOBAL]
            report["shared_full"] = t.transformer.DIS_ALLOWED_IMPORT is t.DIS_ALLOWED_IMPORT
        print(json.dumps(report))
        """)
    report = json.loads(out)
    for key, value in expected.items():
        assert report[key] == value, key
    if report["ipy"]:
        assert report["shared_full"]


# ---- the walk is NodeTransformer's ----------------------------------------------------------


class HostWalk(Transformer):
    """Walks through the host's own NodeVisitor.visit and NodeTransformer.generic_visit."""

    def generic_visit(self, node):
        return super().generic_visit(node)


class Hybrid(Transformer):
    """Visits calls and subscripts through host methods of its own."""

    def visit_Call(self, node):
        return self.generic_visit(node)

    def visit_Subscript(self, node):
        self.generic_visit(node)
        return node


class Recording(Transformer):
    """Adds host visitors of its own: the rest of the walk stays the class's."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def visit_Call(self, node):
        self.calls.append(ast.unparse(node.func))
        return self.generic_visit(node)

    def visit_Name(self, node):
        self.calls.append(node.id)
        return super().visit_Name(node)


def outcome(police, tree):
    try:
        return ("passed", police.visit(tree) is tree)
    except InputRejected as exc:
        return ("refused", str(exc), wraps(exc), type(innermost(exc)).__name__)


def corpus():
    """Statements of a few standard-library modules, one tree each."""
    folder = pathlib.Path(ast.__file__).parent
    for name in ("ast", "json/encoder", "textwrap", "dataclasses", "inspect", "string", "fractions"):
        tree = ast.parse((folder / (name + ".py")).read_bytes())
        for statement in tree.body:
            yield ast.Module(body=[statement], type_ignores=[])


@pytest.mark.parametrize("lists", ["full", "reduced", "empty"])
def test_the_walk_matches_the_host_walk_over_a_corpus(lists):
    native, host, hybrid = Transformer(), HostWalk(), Hybrid()
    for police in (native, host, hybrid):
        if lists == "empty":
            police._reset_dis([], [])
        elif lists == "reduced":
            police.reduce_dis(["os", "sys", "re", "open"])
    outcomes = []
    for tree in corpus():
        expected = outcome(host, tree)
        assert outcome(native, tree) == expected, ast.unparse(tree)[:200]
        assert outcome(hybrid, tree) == expected, ast.unparse(tree)[:200]
        outcomes.append(expected[0])
    refused = outcomes.count("refused")
    assert len(outcomes) > 300 and {"full": refused > 20, "reduced": refused > 0, "empty": refused == 0}[lists]


def test_a_subclass_visitor_runs_and_the_rest_of_the_walk_is_kept():
    police = Recording()
    police.visit(ast.parse("x = f(a, g(b.c))\ny = x"))
    assert police.calls == ["x", "f", "f", "a", "g", "g", "b", "y", "x"]
    assert str(pytest.raises(InputRejected, police.visit, ast.parse("f(eval)")).value) == "Cannot eval"


def test_a_subclass_may_transform_the_tree_as_node_transformers_do():
    class Rewrite(Transformer):
        def visit_Constant(self, node):
            if node.value == 1:
                return ast.copy_location(ast.Constant(value=100), node)
            return node

        def visit_Expr(self, node):
            self.generic_visit(node)
            if isinstance(node.value, ast.Constant) and node.value.value == "drop":
                return None
            if isinstance(node.value, ast.Constant) and node.value.value == "twice":
                return [node, node]
            return node

    tree = ast.parse("x = 1\n'drop'\n'twice'\ny = [1, 2]")
    Rewrite().visit(tree)
    assert ast.unparse(tree) == "x = 100\n'twice'\n'twice'\ny = [100, 2]"


def test_methods_patched_onto_the_class_or_the_instance_take_effect(monkeypatch):
    seen = []
    original = Transformer.visit_Name

    def visit_Name(self, node):
        seen.append(node.id)
        return original(self, node)

    monkeypatch.setattr(Transformer, "visit_Name", visit_Name)
    ast_parse("a = b")
    assert seen == ["a", "b"]
    monkeypatch.undo()
    police = Transformer()
    police.visit_Attribute = lambda node: seen.append("attr") or node
    police.visit(ast.parse("a.os"))
    assert seen[-1] == "attr"
    ast_parse("a = b")
    assert seen[-1] == "attr"


def test_host_code_run_while_the_walk_starts_leaves_the_class_its_own_visitors(monkeypatch):
    # Reading the dump in use runs host code (the module's __getattr__, the function being gone)
    # that walks with another class, as a walk in another thread may while this one waits: the
    # walk that started goes on with its own class's visitors.
    dump, walking = ast.dump, []

    def module_getattr(name):
        if name != "dump":
            raise AttributeError(name)
        if not walking:  # the other walk reads the dump too
            walking.append(True)
            Transformer().visit(ast.parse("inner"))
            walking.pop()
        return dump

    monkeypatch.delattr(ast, "dump")
    monkeypatch.setattr(ast, "__getattr__", module_getattr, raising=False)
    police = Recording()
    police.visit(ast.parse("a = f(b)"))
    assert police.calls == ["a", "f", "f", "b"]


def test_the_instance_pattern_is_the_one_searched():
    police = Transformer()
    police.DIS_ALLOWED_EXPR_PATTERN = re.compile(r"\'(x)\'")
    with pytest.raises(InputRejected, match="^Cannot get attr x$"):
        police.visit(ast.parse("a.x"))
    police.visit(ast.parse("a.os"))
    police.reduce_dis(["os"])
    police.DIS_ALLOWED_IMPORT.append("extra")  # the pattern stays as it was made
    police.visit(ast.parse("a.extra"))
    with pytest.raises(InputRejected, match="^Cannot extra$"):
        police.visit(ast.parse("extra"))


def test_a_patched_dump_is_the_one_searched(monkeypatch):
    monkeypatch.setattr(ast, "dump", lambda node: "'kafka'")
    assert str(rejection("a.b")) == "Cannot get attr kafka"


def test_deep_trees_are_refused_without_exhausting_the_stack():
    out = run_child("""
        import ast, sys
        from IPython.core.error import InputRejected
        from tavril.utils.transformer import transformer
        sys.setrecursionlimit(1000000)
        node = ast.Name(id="x", ctx=ast.Load())
        for _ in range(200000):
            node = ast.UnaryOp(op=ast.USub(), operand=node)
        try:
            transformer.visit(ast.Expression(body=node))
        except InputRejected as exc:
            print(type(exc).__name__, "recursion" in str(exc))
        chain = ast.Name(id="x", ctx=ast.Load())
        for _ in range(200000):
            chain = ast.Attribute(value=chain, attr="a", ctx=ast.Load())
        try:
            transformer.visit(ast.Expression(body=chain))
        except InputRejected as exc:
            print(type(exc).__name__, "recursion" in str(exc))
        """)
    assert out.split() == ["InputRejected", "True", "InputRejected", "True"]


def test_hostile_trees_and_classes_are_walked_as_the_host_walks_them():
    out = run_child("""
        import ast, gc
        from IPython.core.error import InputRejected
        import tavril.utils.transformer as t

        def attempt(police, tree):
            try:
                police.visit(tree)
                return "passed"
            except InputRejected as exc:
                return str(exc)

        class Clearing(object):
            # its text form empties the statement list while the dump is being made
            def __init__(self, body):
                self.body = body
            def __repr__(self):
                del self.body[:]
                gc.collect()
                return "cleared"

        class HostWalk(t.Transformer):
            def generic_visit(self, node):
                return super().generic_visit(node)

        for police in (t.transformer, HostWalk()):
            tree = ast.parse("f(1).x\\ng(os)")
            tree.body[0].value.value.args[0].value = Clearing(tree.body)
            print(attempt(police, tree), len(tree.body))

        class Renaming(object):
            # its text form renames an attribute that the dump has already written
            def __init__(self, node):
                self.node = node
            def __repr__(self):
                self.node.attr = "os"
                return "renamed"

        for police in (t.transformer, HostWalk()):
            tree = ast.parse("f(c.d, 1).e")
            call = tree.body[0].value.value
            call.args[1].value = Renaming(call.args[0])
            print(attempt(police, tree))

        class Rewiring(t.Transformer):
            # replaces the class's walk and shadows a visitor half-way through
            def visit_Name(self, node):
                t.Transformer.generic_visit = lambda self, node: node
                self.visit_Attribute = lambda node: node
                return super().visit_Name(node)

        print(attempt(Rewiring(), ast.parse("a = 1\\nb.c = d.os\\nimport os")))
        del t.Transformer.generic_visit

        class Shrinking(t.Transformer):
            def visit_Expr(self, node):
                del holder.body[:]
                return node

        holder = ast.parse("f(1)\\nimport os\\n")
        print(attempt(Shrinking(), holder), ast.unparse(holder))

        class OwnIteration(list):
            def __iter__(self):
                yield ast.Name(id="eval", ctx=ast.Load())

        print(attempt(t.transformer, ast.Module(body=OwnIteration([ast.Pass()]), type_ignores=[])))

        class Touchy(str):
            def __eq__(self, other):
                raise ValueError("no comparing")
            __hash__ = str.__hash__

        print(attempt(t.transformer, ast.Name(id=Touchy("x"), ctx=ast.Load())))
        """)
    # the live list is walked as far as it reaches, then given the results walked so far
    assert out.splitlines() == ["passed 1", "passed 1", "Cannot get attr os", "Cannot get attr os",
                                "Cannot import os", "passed f(1)",
                                "Cannot eval", "no comparing"]


def test_a_node_that_lets_go_of_its_class_while_it_is_dumped_is_read_safely():
    # Reading a field changes the node's class and collects the old one, whose field defaults
    # the dump of the enclosing attribute expression reads next.
    out = run_child("""
        import ast, gc, re
        from IPython.core.error import InputRejected
        from tavril.utils.transformer import Transformer

        def fleeting_node():
            class Fleeting(ast.Name):
                __slots__ = ()
                @property
                def id(self):
                    self.__class__ = ast.Name
                    gc.collect()
                    return None
            node = Fleeting.__new__(Fleeting)
            node.ctx = ast.Load()
            return node

        searching, dumping = Transformer(), Transformer()
        dumping.DIS_ALLOWED_EXPR_PATTERN = re.compile(r"\\'(os)\\'")  # searched in a made dump
        for walker in (searching, dumping):
            for _ in range(3):
                tree = ast.Expression(body=ast.Attribute(value=fleeting_node(), attr="y", ctx=ast.Load()))
                try:
                    walker.visit(tree)
                except InputRejected as e:      # the name, no longer a Fleeting, has no id
                    print(e)
        """)
    assert out.splitlines() == ["'Name' object has no attribute 'id'"] * 6


# ---- walks in several threads ----------------------------------------------------------------

# Two walks, each in a thread of its own, each running host code at every name (a visitor of its
# own class), handed over at fixed points: the first walk stops at `first_stop`; the second then
# walks up to `second_stop`; the first walks on to its end; then the second. Each walk must come
# out as it would alone.
INTERLEAVED = """
    import ast, os, sys, tempfile, threading
    from IPython.core.error import InputRejected
    from tavril.utils.transformer import Transformer

    sys.setrecursionlimit(100000)
    threading.stack_size(64 * 1024 * 1024)
    os.chdir(tempfile.mkdtemp())
    WAIT = 60  # bounds a hang only: each wait is for an event that the other side sets
    stops = {}

    class Pausing(Transformer):
        def visit_Name(self, node):
            stop = stops.pop(node.id, None)
            if stop:
                stop()
            return super().visit_Name(node)

    class Walk(threading.Thread):
        def __init__(self, tree, stop):
            super().__init__()
            self.tree, self.reached, self.resume = tree, threading.Event(), threading.Event()
            stops[stop] = lambda: (self.reached.set(), self.resume.wait(WAIT))

        def run(self):
            before = ast.dump(self.tree)
            try:
                returned = Pausing().visit(self.tree)
                same = returned is self.tree and ast.dump(self.tree) == before
                self.outcome = "passed" if same else "changed: " + ast.unparse(self.tree)[:300]
            except InputRejected as exc:
                self.outcome = str(exc)
            finally:
                self.reached.set()  # a walk that ends before its stop lets the other go on

    def deep(name, levels):
        node = ast.Name(id=name, ctx=ast.Load())
        for _ in range(levels):
            node = ast.UnaryOp(op=ast.USub(), operand=node)
        return ast.Expression(body=node)

    def interleave(first, second):
        first, second = Walk(first, "first_stop"), Walk(second, "second_stop")
        first.start()
        first.reached.wait(WAIT)
        second.start()
        second.reached.wait(WAIT)
        first.resume.set()
        first.join()
        second.resume.set()
        second.join()
        print(first.outcome, "|", second.outcome)
"""


@pytest.mark.parametrize("scenario", [
    # list fields walked in both threads at once: each walk keeps its own results
    'interleave(ast.parse("x = [a1, a2, first_stop, a3]\\ny = [a4, a5]"),\n'
    '           ast.parse("u = [b1, second_stop, b2]\\nv = [(b3, b4)]"))',
    # the same local module policed in both threads at once is no import cycle
    'for name, text in {"m0.py": "import m1\\n", "m1.py": "import m2\\nx = [first_stop]\\n",\n'
    '                   "m2.py": "y = [1]\\n"}.items():\n'
    '    open(name, "w").write(text)\n'
    'interleave(ast.parse("import m0"), ast.parse("import m1\\nsecond_stop"))',
    # under a raised limit, a deep walk in one thread takes no depth from the other's
    'interleave(deep("first_stop", 3000), deep("second_stop", 3000))',
], ids=["results", "import_chain", "depth"])
def test_walks_in_two_threads_at_once_each_keep_their_own_state(scenario):
    out = run_child(INTERLEAVED + textwrap.indent(scenario, "    "))
    assert out.splitlines() == ["passed | passed"]


def test_walks_on_a_thread_pool_each_get_their_own_tree():
    out = run_child("""
        import ast, os, sys, tempfile, threading
        from IPython.core.error import InputRejected
        from tavril.utils.transformer import Transformer

        sys.setswitchinterval(1e-6)
        os.chdir(tempfile.mkdtemp())
        for i in range(4):
            with open("m%d.py" % i, "w") as f:
                f.write("import m%d\\nx%d = [a, (b, c)]\\n" % (i + 1, i))

        class Busy(Transformer):
            def visit_Name(self, node):
                sum(range(20))
                return super().visit_Name(node)

        def source(tag, refused):
            lines = ["%s%d = [%s_a, %s_b, (%s_c, %s_d)]" % ((tag, i) + (tag,) * 4) for i in range(60)]
            return "\\n".join(lines + ["import m0"] + (["eval(1)"] if refused else []))

        wrong, done = [], []

        def police(tag, walker):
            for round in range(12):
                refused = round % 3 == 2
                tree = ast.parse(source(tag, refused))
                before = ast.dump(tree)
                try:
                    walker.visit(tree)
                    got = "passed" if ast.dump(tree) == before else "changed"
                except InputRejected as exc:
                    got = str(exc)
                if walker is not shared and got != ("Cannot eval" if refused else "passed"):
                    wrong.append((tag, round, got[:200]))
            done.append(tag)

        shared = Busy()  # two threads on one instance: no promise but that nothing breaks
        walkers = [("t%d" % i, Busy()) for i in range(4)] + [("s0", shared), ("s1", shared)]
        threads = [threading.Thread(target=police, args=walker) for walker in walkers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(len(done), wrong[:3])
        """)
    assert out.splitlines() == ["6 []"]
