"""Error marking: whether an exception is the strategy's fault or the engine's.

The mark lives on the exception object, in the attribute named by ``EXC_EXT_NAME``; an exception
without it counts as ``EXC_TYPE.NOTSET``.
"""
import traceback

from tavril.const import EXC_TYPE

EXC_EXT_NAME = "_tv_exc_type"


def get_exc_type(exc):
    return getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET)


def _mark(exc, kind, force):
    if force or get_exc_type(exc) == EXC_TYPE.NOTSET:
        setattr(exc, EXC_EXT_NAME, kind)
    return exc


def patch_user_exc(exc, force=False):
    """Marks `exc` as the strategy's and returns it. An existing mark is kept unless `force`."""
    return _mark(exc, EXC_TYPE.USER_EXC, force)


def patch_system_exc(exc, force=False):
    """Marks `exc` as the engine's and returns it. An existing mark is kept unless `force`."""
    return _mark(exc, EXC_TYPE.SYSTEM_EXC, force)


class TVInvalidArgument(ValueError):
    """A strategy API function was given an argument it refuses."""


class CustomError(object):
    """Record of one strategy failure: message, exception triple and stack entries."""

    def __init__(self):
        self.msg = None
        self.exc_type = None
        self.exc_val = None
        self.exc_tb = None
        self.stacks = []

    @property
    def stacks_length(self):
        return len(self.stacks)

    def set_msg(self, msg):
        self.msg = msg

    def set_exc(self, exc_type, exc_val, exc_tb):
        self.exc_type = exc_type
        self.exc_val = exc_val
        self.exc_tb = exc_tb

    def add_stack_info(self, filename, lineno, func_name, code):
        self.stacks.append((filename, lineno, func_name, code))

    def stack_lines(self):
        """The stack entries as the lines of a traceback, its heading first (none without an
        entry), as the interpreter prints one: an entry repeated more than three times in a row
        (a recursion) is shown three times and then counted."""
        if not self.stacks:
            return []
        # (a code of None would have the traceback module read the line from the file)
        entries = traceback.StackSummary.from_list(
            [(filename, lineno, func_name, code or "")
             for filename, lineno, func_name, code in self.stacks])
        return ["Traceback (most recent call last):"] + "".join(entries.format()).splitlines()

    def __str__(self):
        return "\n".join(self.stack_lines() + [str(self.msg)])


class CustomException(Exception):
    """Carries one CustomError, in its attribute ``error``."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error

    def __str__(self):
        return str(self.error)
