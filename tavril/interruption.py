"""Ctrl-C and the other ending signals for ``python -m tavril``: an interruption at any moment of
the command ends it with one message and exit status 130, never a traceback, and is never lost.

The package installs the handler as its first step when it is started as the command, and the
handler then only notes an interruption: the command raises it once its own handling is in place
(``arm``). From then on the handler raises KeyboardInterrupt, as the interpreter's own does,
unless the command is already ending (``disarm``). An interruption that strategy code or a
finaliser swallowed is still noted, and ``check`` raises it again at the command's next step.
The command takes these steps through one ``Scope``, which writes their order once.

Ctrl-C belongs to whoever started the command: one started with SIGINT ignored (``cmd &`` in a
script, a supervisor that handles Ctrl-C itself) keeps it ignored, and so does ``main()`` called
from a program that ignores it. SIGTERM and SIGHUP stay deadly (or ignored, when the caller left
them so): started as the command, the package only runs the clean-ups registered with
``at_termination`` (the default bundle's temporary folder) before the signal ends the process.
"""
import sys

# the interpreter's own signal module, loaded as it starts: ``signal`` would load ``enum`` first
import _signal

__all__ = ["Scope", "install", "arm", "disarm", "check", "noted", "uninstall",
           "started_as_command", "module_started", "install_termination", "at_termination",
           "finish"]

# the signals that end the command as they would end the interpreter, after its clean-ups
TERMINATING = (_signal.SIGTERM, _signal.SIGHUP)

# the interpreter's own ``eval``, kept before any strategy could replace the builtin
_eval = eval


class _State(object):
    installed = False  # whether our handler is in place
    previous = None  # the handler that was in place before ours, while ours is
    unraisable = None  # the hook for errors nothing can catch, before ours
    raising = False  # whether the handler raises, or only notes
    noted = False  # a Ctrl-C came since the handler was installed
    cleanups = []  # what a terminating signal runs before it ends the process


def _handler(signum, frame):
    _State.noted = True
    if _State.raising:
        raise KeyboardInterrupt


def install():
    """Puts the command's handler in place, noting only; True when this call did (False when it
    was in place already, when the caller ignores Ctrl-C, which stays ignored, or when signals
    cannot be set here: not the main thread)."""
    if _State.installed:
        return False
    try:
        if _signal.getsignal(_signal.SIGINT) == _signal.SIG_IGN:
            return False
        _State.previous = _signal.signal(_signal.SIGINT, _handler)
    except ValueError:  # not the main thread of the interpreter
        return False
    _State.installed = True
    _State.unraisable, sys.unraisablehook = sys.unraisablehook, _unraisable
    return True


def _unraisable(unraisable):
    # an interruption raised in a finaliser or a callback whose errors nothing can catch is
    # noted, and raised again at the command's next step: it is not shown as an error
    if not issubclass(unraisable.exc_type, KeyboardInterrupt):
        (_State.unraisable or sys.__unraisablehook__)(unraisable)


def arm():
    """The command handles interruptions from here on: one already noted is raised now. (Where
    Ctrl-C is ignored, no handler is in place and nothing is ever noted or raised.)"""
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
    if not _State.installed:
        return
    previous, _State.previous, _State.installed = _State.previous, None, False
    _State.noted = False
    # None: a handler that was not set from Python; the interpreter's own is the nearest to it
    _signal.signal(_signal.SIGINT, _signal.default_int_handler if previous is None else previous)
    sys.unraisablehook, _State.unraisable = _State.unraisable, None


class Scope(object):
    """The command's handling of Ctrl-C while it runs, its steps in the order they take, written
    here once.

    Entered, it takes Ctrl-C over (``install``, unless the caller ignores Ctrl-C or the handler is
    in place already); the first step of its block, inside the block's own handling of an
    interruption, is ``arm``: the handler raises from then on, and one noted before is raised
    then. Within it, ``check`` and ``each`` raise one that strategy code or a finaliser
    swallowed, and ``behind()`` raises, in place of an error that leaves its block, the
    interruption that error followed, if one did: code that cannot let one through (an
    extension module's start) turns it into an error of its own.
    ``ending(error)``, called as the command ends with `error`, has the handler only note from
    then on (``disarm``), so that a second Ctrl-C changes nothing of what the command says, and
    tells whether `error` stands for an interruption. Left, it puts the caller's handler back when
    entering installed it, else only notes: the command is over. Scopes nest: an inner one
    neither installs nor uninstalls. (A class, not a generator, which an interruption could leave
    suspended; so is ``behind``'s.)"""

    def __init__(self):
        self._installed = False

    def __enter__(self):
        self._installed = install()
        return self

    def __exit__(self, kind, error, tb):
        if self._installed:
            uninstall()
        else:
            disarm()
        return False

    arm = staticmethod(arm)
    check = staticmethod(check)

    @staticmethod
    def each(items):
        """The items, each after a look for a Ctrl-C that was swallowed."""
        for item in items:
            check()
            yield item

    @staticmethod
    def ending(error):
        """The command ends with `error`: a Ctrl-C from here on is only noted. Whether `error`
        stands for an interruption: a KeyboardInterrupt, an error that came after one or one
        raised from one."""
        disarm()
        return (isinstance(error, KeyboardInterrupt) or _State.noted
                or isinstance(error.__cause__, KeyboardInterrupt))

    @staticmethod
    def behind():
        return _Behind()


class _Behind(object):
    """Raises, in place of an error that leaves the block after a Ctrl-C, a KeyboardInterrupt
    carrying that error's `run_stop` (where a run stopped, when it says)."""

    def __enter__(self):
        return self

    def __exit__(self, kind, error, tb):
        if isinstance(error, Exception) and _State.noted:
            interrupted = KeyboardInterrupt()
            interrupted.run_stop = getattr(error, "run_stop", None)
            raise interrupted from None
        return False


def install_termination():
    """Started as the command: SIGTERM and SIGHUP, unless the caller left them ignored, first run
    the clean-ups registered with ``at_termination``, then end the process as they would have
    (the caller sees the death by that signal)."""
    for signum in TERMINATING:
        try:
            if _signal.getsignal(signum) == _signal.SIG_DFL:
                _signal.signal(signum, _terminated)
        except ValueError:  # not the main thread of the interpreter
            return


def at_termination(cleanup):
    """Has a terminating signal call `cleanup()` (which must not fail) before it ends the
    process."""
    if cleanup not in _State.cleanups:
        _State.cleanups.append(cleanup)


def _terminated(signum, frame):
    # the clean-ups run once, in full: Ctrl-C is only noted, and a second terminating signal is
    # dropped, while they do
    _State.raising = False
    for other in TERMINATING:
        if _signal.getsignal(other) == _terminated:
            _signal.signal(other, _signal.SIG_IGN)
    for cleanup in _State.cleanups:
        try:
            cleanup()
        except Exception:
            pass
    _signal.signal(signum, _signal.SIG_DFL)
    _signal.raise_signal(signum)


def finish():
    """The command has its status: only the interpreter's own end is left, and that is not
    turned into a death by SIGINT.

    Ctrl-C is ignored from here on. The interpreter would put the default disposition back as
    it starts to end (before it collects the modules, which takes a while), and a Ctrl-C then
    would end the command by the signal, with nothing said.

    And a KeyboardInterrupt raised while code given as text ran (``exec`` or ``eval`` of a
    string, as ``collections.namedtuple`` does while modules load, or an extension module's
    start through the C API's ``PyRun_String``: a Ctrl-C while the command starts can come
    there) leaves the interpreter set to end by SIGINT once it is done, however that
    interruption was handled since. Every evaluation of code given as text clears that setting first, so one
    that cannot fail is made here, and the interpreter ends as it does: the files the strategy
    opened are flushed and closed, and the exit handlers it registered run."""
    try:
        _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
    except ValueError:  # not the main thread of the interpreter
        return
    disarm()
    _eval("None", {"__builtins__": {}})


def module_started(argv):
    """The module that the interpreter's own command line `argv` (``sys.orig_argv``) runs with
    ``-m``; None when it runs a script, ``-c`` code, standard input or the prompt. The options
    are read as the interpreter reads them: flags that go together (``-Pm tavril``), options
    whose value follows, in the same word or the next (``-X dev``, ``-Wd``), and ``--``."""
    with_value = "cmWX"
    i = 1
    while i < len(argv):
        arg = argv[i]
        i += 1
        if arg == "--check-hash-based-pycs":
            i += 1
            continue
        if arg in ("--help", "--version", "--help-env", "--help-xoptions", "--help-all"):
            continue
        if arg == "--" or not arg.startswith("-") or arg == "-" or arg.startswith("--"):
            return None
        for j, option in enumerate(arg[1:], 2):
            if option in with_value:
                if j < len(arg):
                    value = arg[j:]
                elif i < len(argv):
                    value = argv[i]
                    i += 1
                else:
                    return None
                if option == "m":
                    return value
                if option == "c":
                    return None
                break
    return None


def started_as_command():
    """Whether this interpreter is starting ``python -m tavril`` (or ``-m tavril.__main__``, the
    same): the package is being imported to locate the module named after ``-m``."""
    if sys.argv[:1] != ["-m"]:
        return False
    return module_started(list(getattr(sys, "orig_argv", ()))) in ("tavril", "tavril.__main__")
