"""Plug-in import by dotted module name, with the error banner in the engine's log."""
import importlib
import inspect
import sys
import types

import pytest

import tavril.utils.mod_importer as mod_importer
from tavril.utils.logger import system_log
from tavril.utils.mod_importer import import_mod

STARS = "*" * 30


class RecordingLog(object):
    def __init__(self, fail=False):
        self.entries = []
        self.fail = fail

    def error(self, msg, *args):
        self.entries.append((msg,) + args)
        if self.fail:
            raise RuntimeError("log down")


@pytest.fixture
def log(monkeypatch):
    recorder = RecordingLog()
    monkeypatch.setattr(mod_importer, "system_log", recorder)
    return recorder


@pytest.fixture
def plugins(tmp_path, monkeypatch):
    """A folder on the import path holding a package `tvplug` with a few modules."""
    package = tmp_path / "tvplug"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "good.py").write_text("LOADS = []\nLOADS.append(1)\n")
    (package / "broken.py").write_text("raise ValueError('bad plug-in body')\n")
    (package / "quits.py").write_text("raise SystemExit(3)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield package
    for name in [n for n in sys.modules if n == "tvplug" or n.startswith("tvplug.")]:
        del sys.modules[name]


def test_module_attributes_and_signature():
    assert [k for k in vars(mod_importer) if not k.startswith("__")] == ["system_log", "import_mod"]
    assert mod_importer.system_log is system_log
    assert list(inspect.signature(import_mod).parameters) == ["mod_name"]
    assert not isinstance(import_mod, types.FunctionType)


def test_imports_the_inner_module_once(plugins, log):
    module = import_mod("tvplug.good")
    assert module is sys.modules["tvplug.good"] and "tvplug" in sys.modules
    assert import_mod("tvplug.good") is module and module.LOADS == [1]
    assert import_mod("json") is sys.modules["json"]
    assert log.entries == []


def test_missing_module_writes_the_banner_and_reraises_the_same_error(plugins, log):
    with pytest.raises(ModuleNotFoundError) as info:
        import_mod("tvplug.absent")
    assert log.entries == [(STARS,), ("Mod Import Error: {}, error: {}", "tvplug.absent", info.value),
                           (STARS,)]
    assert info.value.name == "tvplug.absent" and info.value.__context__ is None


def test_error_in_the_module_body(plugins, log):
    with pytest.raises(ValueError, match="bad plug-in body") as info:
        import_mod("tvplug.broken")
    assert log.entries[1] == ("Mod Import Error: {}, error: {}", "tvplug.broken", info.value)
    # the traceback still reaches the plug-in's own line
    assert info.traceback[-1].path.name == "broken.py"


@pytest.mark.parametrize("name, error", [(".good", TypeError), (5, AttributeError), ("", ValueError)])
def test_relative_and_non_text_names(plugins, log, name, error):
    with pytest.raises(error) as info:
        import_mod(name)
    assert [entry[0] for entry in log.entries] == [STARS, "Mod Import Error: {}, error: {}", STARS]
    assert log.entries[1][1:] == (name, info.value)


def test_exits_and_interrupts_pass_without_banner(plugins, log):
    with pytest.raises(SystemExit):
        import_mod("tvplug.quits")
    assert log.entries == []


def test_logger_failure_replaces_the_import_error(plugins, monkeypatch):
    recorder = RecordingLog(fail=True)
    monkeypatch.setattr(mod_importer, "system_log", recorder)
    with pytest.raises(RuntimeError, match="log down") as info:
        import_mod("tvplug.absent")
    assert recorder.entries == [(STARS,)]
    assert isinstance(info.value.__context__, ModuleNotFoundError)


def test_banner_is_logged_while_the_error_is_handled(plugins, monkeypatch):
    seen = []

    class Log(object):
        def error(self, msg, *args):
            seen.append(sys.exc_info()[1])

    monkeypatch.setattr(mod_importer, "system_log", Log())
    with pytest.raises(ModuleNotFoundError) as info:
        import_mod("tvplug.absent")
    assert seen == [info.value] * 3


def test_importlib_is_taken_at_each_call(plugins, log, monkeypatch):
    calls = []
    monkeypatch.setattr(importlib, "import_module", lambda name: calls.append(name) or "fake")
    assert import_mod("tvplug.good") == "fake" and calls == ["tvplug.good"]


def test_banner_goes_to_the_real_system_log(plugins, caplog):
    with pytest.raises(ModuleNotFoundError):
        import_mod("tvplug.absent")
    messages = [r.getMessage() for r in caplog.records if r.name == system_log.name]
    assert messages == [STARS, "Mod Import Error: tvplug.absent, error: No module named 'tvplug.absent'",
                        STARS]


def test_argument_count_is_checked(log):
    with pytest.raises(TypeError):
        import_mod()
    with pytest.raises(TypeError):
        import_mod("json", "json")
    assert log.entries == []
