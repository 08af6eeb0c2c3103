"""Error marking, the custom exception and create_custom_exception."""
import subprocess
import sys

import pytest

from tavril.const import EXC_TYPE
from tavril.utils import create_custom_exception
from tavril.utils.exception import (EXC_EXT_NAME, CustomError, CustomException, TVInvalidArgument,
                                    get_exc_type, patch_system_exc, patch_user_exc)


def test_marks_travel_on_the_exception_object():
    exc = ValueError("x")
    assert get_exc_type(exc) is EXC_TYPE.NOTSET
    assert patch_user_exc(exc) is exc
    assert getattr(exc, EXC_EXT_NAME) is EXC_TYPE.USER_EXC
    patch_system_exc(exc)
    assert get_exc_type(exc) is EXC_TYPE.USER_EXC  # an existing mark is kept
    patch_system_exc(exc, force=True)
    assert get_exc_type(exc) is EXC_TYPE.SYSTEM_EXC
    assert patch_user_exc(exc, force=True) is exc and get_exc_type(exc) is EXC_TYPE.USER_EXC


def test_custom_error_record():
    error = CustomError()
    assert error.exc_val is None and error.stacks_length == 0
    error.set_msg("boom")
    exc = KeyError("k")
    error.set_exc(KeyError, exc, None)
    error.add_stack_info("strategy.py", 3, "handle_bar", "x = y")
    error.add_stack_info("strategy.py", 1, "", "")
    assert error.exc_val is exc and error.stacks_length == 2
    assert 'File "strategy.py", line 3, in handle_bar' in str(error)
    wrapped = CustomException(error)
    assert wrapped.error is error and isinstance(wrapped, Exception)
    assert TVInvalidArgument("bad").args == ("bad",)


def test_stack_lines_read_as_the_interpreters_traceback():
    error = CustomError()
    error.set_msg("boom")
    assert error.stack_lines() == [] and str(error) == "boom"  # no heading without an entry
    # a recursion: an entry repeated in a row is shown three times, then counted
    error.add_stack_info("strategy.py", 6, "handle_bar", "f(0)")
    for _ in range(998):
        error.add_stack_info("strategy.py", 2, "f", "    return f(n + 1)\n")
    error.add_stack_info("strategy.py", 1, "", "")
    error.add_stack_info(__file__, 1, "<module>", None)  # no code: none is read for it
    assert error.stack_lines() == [
        "Traceback (most recent call last):",
        '  File "strategy.py", line 6, in handle_bar', "    f(0)",
        *['  File "strategy.py", line 2, in f', "    return f(n + 1)"] * 3,
        "  [Previous line repeated 995 more times]",
        '  File "strategy.py", line 1, in ',
        '  File "{}", line 1, in <module>'.format(__file__)]


def strategy_failure():
    raise ZeroDivisionError("division by zero")


def test_create_custom_exception_keeps_the_strategy_frames():
    try:
        strategy_failure()
    except ZeroDivisionError as exc:
        patch_user_exc(exc)
        made = create_custom_exception(type(exc), exc, exc.__traceback__, __file__)
    assert isinstance(made, CustomException)
    assert made.error.exc_val.args == ("division by zero",)
    assert made.error.msg == "division by zero"
    assert [s[2] for s in made.error.stacks] == [
        "test_create_custom_exception_keeps_the_strategy_frames", "strategy_failure"]
    assert get_exc_type(made) is EXC_TYPE.USER_EXC
    other = create_custom_exception(KeyError, KeyError(), None, "elsewhere.py")
    assert other.error.stacks_length == 0 and get_exc_type(other) is EXC_TYPE.NOTSET


def test_utils_package_loads_no_compiled_module():
    code = ("import sys, tavril.utils; "
            "print(sorted(m for m in sys.modules if m.startswith('tavril.') and m != 'tavril.utils'))")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
