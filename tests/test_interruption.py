"""Whether the interpreter is starting the command: the package takes Ctrl-C over then only."""
import os
import signal
import subprocess
import sys

import pytest

from support.command import default_signals
from tavril import interruption


@pytest.mark.parametrize("argv, started", [
    (["python", "-m", "tavril", "run"], True),
    (["python", "-mtavril"], True),
    (["python", "-m", "tavril.__main__"], True),  # the same module runs
    # options before -m, with their values in the same word or the next, flags together
    (["python", "-P", "-X", "dev", "-W", "error", "-m", "tavril", "run", "-e", "2018-01-05"], True),
    (["python", "-Wd", "-Pm", "tavril"], True),
    (["python", "-PEmtavril", "run"], True),
    (["python", "--check-hash-based-pycs", "always", "-m", "tavril"], True),
    (["python", "-X", "-m", "-m", "tavril"], True),  # "-m" as the value of -X
    # another module, with tavril among its own arguments or as the value of an option
    (["python", "-m", "other"], False),
    (["python", "-m", "tavril_other"], False),
    (["python", "-m", "tavril.runner"], False),
    (["python", "-m", "other", "-m", "tavril"], False),
    (["python", "-W", "-mtavril", "-m", "other"], False),
    (["python", "-Xm", "-m", "other", "tavril"], False),
    # no module at all
    (["python", "-c", "import tavril", "-m", "tavril"], False),
    (["python", "-Pc", "-mtavril"], False),
    (["python", "script.py", "-m", "tavril"], False),
    (["python", "-", "-m", "tavril"], False),
    (["python", "--", "-m", "tavril"], False),
    (["python", "-m"], False),
    (["python"], False),
])
def test_the_command_is_python_m_tavril_as_the_interpreter_reads_its_options(monkeypatch, argv,
                                                                             started):
    # while the interpreter locates the module of -m, its first argument is "-m"
    monkeypatch.setattr(sys, "orig_argv", argv)
    monkeypatch.setattr(sys, "argv", ["-m"] + argv[-1:])
    assert interruption.started_as_command() is started
    # once it runs the module (or a script, or -c code), the package is imported by it
    monkeypatch.setattr(sys, "argv", ["/somewhere/tavril/__main__.py"])
    assert interruption.started_as_command() is False


def test_another_module_that_imports_the_package_keeps_the_interpreters_ctrl_c(tmp_path):
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "__init__.py").write_text(
        "import signal\nimport tavril\n\nsignal.raise_signal(signal.SIGINT)\nprint('went on')\n",
        encoding="utf-8")
    done = subprocess.run(default_signals([sys.executable, "-P", "-m", "other"]),
                          capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(tmp_path)), timeout=120)
    # the interpreter's own end of a Ctrl-C: a KeyboardInterrupt, and death by the signal
    assert done.returncode == -signal.SIGINT, done.stdout + done.stderr
    assert "KeyboardInterrupt" in done.stderr and "went on" not in done.stdout


@pytest.fixture
def ctrl_c_default():
    """The interpreter's own Ctrl-C in the test run, whatever its caller left (ignored, say)."""
    caller = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, caller)


def test_a_scope_takes_ctrl_c_over_in_order_and_gives_it_back_once(ctrl_c_default):
    before = signal.getsignal(signal.SIGINT)
    with interruption.Scope() as scope:
        ours = signal.getsignal(signal.SIGINT)
        assert ours is not before
        signal.raise_signal(signal.SIGINT)  # before arm: only noted, raised by arm
        with pytest.raises(KeyboardInterrupt):
            scope.arm()
        with interruption.Scope() as inner:  # within the command's own: installs nothing
            with pytest.raises(KeyboardInterrupt):
                list(inner.each([1, 2]))  # still noted: each step raises it
            with pytest.raises(KeyboardInterrupt):
                with inner.behind():  # an error made of it stands for it
                    raise RuntimeError("an extension module's start")
            assert inner.ending(RuntimeError("what followed the Ctrl-C"))
        assert signal.getsignal(signal.SIGINT) is ours
        signal.raise_signal(signal.SIGINT)  # the command is ending: only noted
    assert signal.getsignal(signal.SIGINT) is before
    with interruption.Scope() as scope:  # what the last one noted went with it
        scope.arm()
        assert not scope.ending(ValueError("a refusal"))
    assert signal.getsignal(signal.SIGINT) is before
