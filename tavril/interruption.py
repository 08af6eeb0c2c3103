"""Ctrl-C for ``python -m tavril``: an interruption at any moment of the command ends it with one
message and exit status 130, never a traceback, and is never lost.

The package installs the handler as its first step when it is started as the command, and the
handler then only notes an interruption: the command raises it once its own handling is in place
(``arm``). From then on the handler raises KeyboardInterrupt, as the interpreter's own does,
unless the command is already ending (``disarm``). An interruption that strategy code or a
finaliser swallowed is still noted, and ``check`` raises it again at the command's next step.
"""
import sys

# the interpreter's own signal module, loaded as it starts: ``signal`` would load ``enum`` first
import _signal

__all__ = ["install", "arm", "disarm", "check", "noted", "uninstall", "started_as_command"]


class _State(object):
    installed = None  # the handler that was in place before ours, while ours is
    unraisable = None  # the hook for errors nothing can catch, before ours
    raising = False  # whether the handler raises, or only notes
    noted = False  # a Ctrl-C came since the handler was installed


def _handler(signum, frame):
    _State.noted = True
    if _State.raising:
        raise KeyboardInterrupt


def install():
    """Puts the command's handler in place, noting only; True when this call did (False when it
    was in place already, or signals cannot be set here: not the main thread)."""
    if _State.installed is not None:
        return False
    try:
        _State.installed = _signal.signal(_signal.SIGINT, _handler)
    except ValueError:  # not the main thread of the interpreter
        return False
    _State.unraisable, sys.unraisablehook = sys.unraisablehook, _unraisable
    return True


def _unraisable(unraisable):
    # an interruption raised in a finaliser or a callback whose errors nothing can catch is
    # noted, and raised again at the command's next step: it is not shown as an error
    if not issubclass(unraisable.exc_type, KeyboardInterrupt):
        (_State.unraisable or sys.__unraisablehook__)(unraisable)


def arm():
    """The command handles interruptions from here on: one already noted is raised now."""
    install()
    _State.raising = True
    check()


def check():
    """Raises KeyboardInterrupt when a Ctrl-C has come (swallowed, or noted before ``arm``)."""
    if _State.noted:
        raise KeyboardInterrupt


def noted():
    """Whether a Ctrl-C has come: an error that follows it may be what code that cannot let an
    interruption through (an extension module's start, say) made of it."""
    return _State.noted


def disarm():
    """The command is ending: a Ctrl-C from here on is only noted."""
    _State.raising = False


def uninstall():
    """Puts back the handler that was in place before ``install``."""
    disarm()
    previous, _State.installed = _State.installed, None
    _State.noted = False
    if previous is not None:
        _signal.signal(_signal.SIGINT, previous)
        sys.unraisablehook, _State.unraisable = _State.unraisable, None


def started_as_command():
    """Whether this interpreter is starting ``python -m tavril``: the package is being imported
    to locate the module named after ``-m``."""
    if sys.argv[:1] != ["-m"]:
        return False
    argv = list(getattr(sys, "orig_argv", ()))
    for i, arg in enumerate(argv[1:], 1):
        if arg == "-m":
            return argv[i + 1:i + 2] == ["tavril"]
        if arg.startswith("-m"):
            return arg == "-mtavril"
    return False
