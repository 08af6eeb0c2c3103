"""A caller unlike the test modules: a module compiled with postponed evaluation of annotations
(``from __future__ import annotations``), whose functions run with builtins of their own.

Native code called straight from one of its functions has that function's frame as the
innermost host frame, so whatever it would take from the calling frame comes from there.
"""
import builtins

SOURCE = (
    "from __future__ import annotations\n"
    "def call(function, *args):\n"
    "    return function(*args)\n"
)


def foreign_caller():
    """``call(function, *args)`` defined in such a module, and the builtins dict it runs with
    (a copy of the interpreter's, so a distinct object)."""
    own_builtins = dict(vars(builtins))
    namespace = {"__name__": "foreign_caller", "__builtins__": own_builtins}
    exec(compile(SOURCE, "foreign_caller.py", "exec"), namespace)
    return namespace["call"], own_builtins
