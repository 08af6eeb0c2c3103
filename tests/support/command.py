"""The run command in child processes, as a user types it, and the persist folder byte for byte."""
import concurrent.futures
import os
import pathlib
import resource
import subprocess
import sys

# The sanitizer pass (.ci/sanitize) maps far more address space than a run needs: no cap there.
SANITIZE = os.environ.get("TAVRIL_SANITIZE") == "1"


def _capped(address_space):
    """What limits a child's address space to `address_space` bytes before it starts (nothing
    when None, or under the sanitizer)."""
    if address_space is None or SANITIZE:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))


# A child inherits the signals its parent ignores, and those it blocks: under `nohup` (SIGHUP) or
# started in the background by a script (SIGINT), the test run would hand those on. Each child of
# these tests starts its program through `env --default-signal`, which sets every signal to its
# default disposition and unblocks it, then runs the program: no Python code runs in the child
# between fork and exec (which can deadlock where the test run has threads, on a lock another
# thread held as it forked), and no second interpreter adds its start to every moment a test
# times. (The interpreter's own SIGPIPE and SIGXFSZ are set back by subprocess itself.) A case
# that wants one ignored starts its command under what ignores it (`nohup`, `sh -c 'cmd &'`).
def default_signals(line):
    """The command line `line` (its program first), started with every signal at its default
    disposition and none blocked, whatever the test run's own."""
    return ["env", "--default-signal", *[str(arg) for arg in line]]


def _line(argv, under=()):
    return default_signals([*under, sys.executable, "-P", *argv])


def _env(tmp, more=None):
    env = dict(os.environ, PYTHONPATH="", **(more or {}))
    if tmp is not None:
        env["TMPDIR"] = str(tmp)
    return env


def _child(argv, cwd=None, timeout=180, under=(), tmp=None, address_space=None, env=None):
    """The child `python -P ARGV...` (run by the command line `under`, when given, as by a
    shell); its CompletedProcess, with text output and `text`, its standard output and standard
    error together, white space folded; its temporary files in `tmp` when given, and the
    environment variables `env` besides the test run's. `address_space` caps the child's memory,
    so that a read that does not end fails in it rather than in the machine."""
    done = subprocess.run(_line(argv, under), capture_output=True, stdin=subprocess.DEVNULL,
                          text=True, env=_env(tmp, env), cwd=cwd, timeout=timeout,
                          preexec_fn=_capped(address_space))
    return folded(done)


def folded(done):
    """`done` with `text`: its standard output and standard error together, white space
    folded."""
    done.text = " ".join((done.stdout + "\n" + done.stderr).split())
    return done


def command(*args, cwd=None, timeout=180, under=(), tmp=None, address_space=None, env=None):
    """`python -P -m tavril run ARGS` in a child process, as `_child` gives it."""
    return _child(["-m", "tavril", "run", *args], cwd, timeout, under, tmp, address_space, env)


def commands(*arg_lists, cwd=None, timeout=180, address_space=None):
    """The run command once for each list of arguments, the children side by side, each within
    `timeout` seconds and `address_space` bytes (see `_child`); their CompletedProcesses in the
    same order."""
    with concurrent.futures.ThreadPoolExecutor(max(2, os.cpu_count() or 2)) as pool:
        return list(pool.map(lambda args: command(*args, cwd=cwd, timeout=timeout,
                                                  address_space=address_space), arg_lists))


def in_turn(*arg_lists, cwd=None):
    """The run command once for each list of arguments, one after the other, as `commands`
    gives them: commands over one persist folder take turns, since a folder serves one run at a
    time."""
    return [command(*args, cwd=cwd) for args in arg_lists]


def folder_bytes(path):
    """Every file below `path`, by its path relative to it, with its bytes."""
    root = pathlib.Path(path)
    return {str(file.relative_to(root)): file.read_bytes()
            for file in sorted(root.rglob("*")) if file.is_file()}


def program(source, *args, timeout=180):
    """`python -P -c SOURCE ARGS` in a child process, as `_child` gives it."""
    return _child(["-c", source, *args], timeout=timeout)


def started(*args, under=(), tmp=None, setup=None):
    """`python -P -m tavril run ARGS` started in a child process (under the command line `under`,
    when given; after `setup` has run there, as for ``hooked``, when given), its output in
    unbuffered pipes, its temporary files in `tmp` when given: a Popen, for a test that acts at
    a moment it reads from that output (``read_until``)."""
    start = ["-m", "tavril"] if setup is None else ["-c", HOOKED.format(setup=setup)]
    child = subprocess.Popen(_line(start + ["run", *args], under), bufsize=0,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=_env(tmp))
    child.seen = {"stdout": b"", "stderr": b""}
    return child


def read_until(child, text, stream="stdout"):
    """Reads the child's `stream` (of ``started``), a byte at a time so that nothing past it is
    taken from the pipe, up to the end of the first line that holds `text`; whether one did."""
    pipe, wanted, line = getattr(child, stream), text.encode(), b""
    while True:
        byte = os.read(pipe.fileno(), 1)
        if not byte:
            return False
        child.seen[stream] += byte
        line += byte
        if byte == b"\n":
            if wanted in line:
                return True
            line = b""


def ended(child, timeout=180):
    """Waits for a child of ``started`` to end; a CompletedProcess of all it printed, as
    ``command`` gives one."""
    out, err = child.communicate(timeout=timeout)
    done = subprocess.CompletedProcess(
        child.args, child.returncode, (child.seen["stdout"] + (out or b"")).decode(),
        (child.seen["stderr"] + (err or b"")).decode())
    return folded(done)


HOOKED = """
import sys
{setup}
from tavril.__main__ import main
sys.exit(main(sys.argv[1:]))
"""


def hooked(setup, *args, timeout=180):
    """`main(["run", ARGS...])` in a child process, after `setup` (Python source) has run there:
    a moment that is hard to reach from outside (a failure inside a store, say) is reached through
    what `setup` replaces. Its CompletedProcess, as `command` gives it."""
    return _child(["-c", HOOKED.format(setup=setup), "run", *args], timeout=timeout)
