"""Runs a piece of hostile but legal Python in a child interpreter, so that a crash it provokes
fails one test instead of killing the test run."""
import os
import pathlib
import subprocess
import sys
import textwrap

TESTS = pathlib.Path(__file__).resolve().parents[1]


def run_child(source, timeout=120):
    """Runs `source` with -P under the debug allocator (freed memory is filled, so a use after
    free shows); returns its standard output. Fails on a crash or any non-zero exit."""
    env = dict(os.environ, PYTHONMALLOC=os.environ.get("PYTHONMALLOC", "debug"),
               PYTHONPATH=str(TESTS))
    result = subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", textwrap.dedent(source)],
                            capture_output=True, text=True, env=env, timeout=timeout)
    assert result.returncode == 0, "child exited with {}\n{}".format(result.returncode, result.stderr[-3000:])
    return result.stdout
