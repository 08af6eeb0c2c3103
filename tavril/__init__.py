"""tavril: core of an event-driven backtesting and simulated-trading engine.

The compiled modules live beside this file (``tavril.const``, ``tavril.events``, ...); the plain
Python modules of the package stand in for the runner that drives them.
"""

import sys as _sys

# Started as the command, the package takes Ctrl-C over before anything else (unless whoever
# started it ignores Ctrl-C), so that an interruption while the command starts is handled as one
# at any other moment; SIGTERM and SIGHUP remove the command's temporary folders before they end
# it. (The interpreter names "-m" as its first argument while it looks for the module to run.)
# Imported by a program, the package leaves every signal to it.
if _sys.argv[:1] == ["-m"]:
    from tavril import interruption as _interruption

    if _interruption.started_as_command():
        _interruption.install()
        _interruption.install_termination()
del _sys

__version__ = "0.1.0"
