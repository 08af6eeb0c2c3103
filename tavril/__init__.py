"""tavril: core of an event-driven backtesting and simulated-trading engine.

The compiled modules live beside this file (``tavril.const``, ``tavril.events``, ...); the plain
Python modules of the package stand in for the runner that drives them.
"""

__version__ = "0.1.0"
