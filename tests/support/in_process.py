"""The run command's checks in this process: ``checked(ARGS...)`` is ``python -P -m tavril run
ARGS...`` read and planned by the command's own code (``tavril.__main__.main``), up to the moment
the run would start, without a child interpreter.

What it gives is what ``support.command.command`` gives for a command its checks refuse: the exit
status, and what the command prints, word for word (click's "Usage: ..." lines and
"Error: Invalid value for '--X': ...", the text of every other usage error). A command that every
check lets through is not run: its status is None, and ``planned`` is the plan it would run (its
lock let go, its default bundle, if any, removed).

A refused command writes nothing; compare the persist folder's bytes (``folder_bytes``) before and
after. A table of checks runs here; a case that needs the road (the interpreter's start, signals,
the real output streams) keeps a child.
"""
import contextlib
import io
import subprocess

from support.command import folded


class _Planned(Exception):
    """Stands for the run the checks let through, in place of running it."""

    def __init__(self, plan):
        super().__init__("planned")
        self.plan = plan


def _not_run(plan, *args, **kwargs):
    raise _Planned(plan)


def checked(*args, cwd=None):
    """`python -P -m tavril run ARGS` checked in this process (from the folder `cwd` when given):
    a CompletedProcess with ``returncode`` (None when no check refused it), ``stdout``, ``stderr``
    and ``text`` (both, white space folded, as ``command`` gives it), and ``planned``: the plan
    that would have run, or None."""
    from tavril import __main__ as command_module, runner

    out, err = io.StringIO(), io.StringIO()
    argv = ["run", *[str(arg) for arg in args]]
    planned = None
    saved = runner.run_plan
    runner.run_plan = _not_run
    try:
        place = contextlib.nullcontext() if cwd is None else contextlib.chdir(cwd)
        with place, contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = command_module.main(argv)
            except _Planned as exc:
                status, planned = None, exc.plan
    finally:
        runner.run_plan = saved
    done = folded(subprocess.CompletedProcess(["python", "-P", "-m", "tavril", *argv], status,
                                              out.getvalue(), err.getvalue()))
    done.planned = planned
    return done
