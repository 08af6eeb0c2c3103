"""A strategy API call through its registration layers (phase guard, error classifier, argument
rules) around a trivial body, against the same layers written in Python over the same rules."""
import functools
import inspect
import sys
import types

from bench_foundations import PyExecutionContext
from harness import compare
from tavril.api import core_calls
from tavril.const import EXC_TYPE, EXECUTION_PHASE
from tavril.environment import Environment
from tavril.phase_guard import ExecutionContext
from tavril.utils import unwrapper
from tavril.utils.exception import (EXC_EXT_NAME, TVInvalidArgument, patch_system_exc,
                                    patch_user_exc)
from tavril.utils.param_rules import apply_rules, verify_that

PHASES = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.ON_BAR,
          EXECUTION_PHASE.ON_TICK, EXECUTION_PHASE.AFTER_TRADING, EXECUTION_PHASE.SCHEDULED)
PLOT_PHASES = (EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.ON_TICK, EXECUTION_PHASE.SCHEDULED)


def py_api_exc_patch(func):
    if isinstance(func, types.FunctionType):
        @functools.wraps(func)
        def deco(*args, **kwargs):
            try:
                return func(*args, **kwargs.copy())
            except TVInvalidArgument:
                raise
            except Exception as e:
                if isinstance(e, TypeError):
                    exc_info = sys.exc_info()
                    try:
                        inspect.getcallargs(unwrapper(func), *args, **kwargs)
                    except TypeError:
                        t, v, tb = exc_info
                        raise patch_user_exc(v.with_traceback(tb))
                if getattr(e, EXC_EXT_NAME, EXC_TYPE.NOTSET) == EXC_TYPE.NOTSET:
                    patch_system_exc(e)
                raise
        return deco
    return func


def py_get_order(order):
    return order


def py_plot(series_name, value):
    Environment.get_instance().add_plot(series_name, value)


def order_rules():
    return apply_rules(verify_that("order").is_instance_of(object))


def plot_rules():
    return apply_rules(verify_that("series_name").is_instance_of(str),
                       verify_that("value").is_number())


class QuietEnvironment(object):
    """A run environment whose plot store takes the point and does nothing with it."""

    def add_plot(self, series_name, value):
        return None


def _figure(name, stmt, ours, base, target=None):
    sides = []
    for context, f in ((ExecutionContext, ours), (PyExecutionContext, base)):
        block = context(EXECUTION_PHASE.ON_BAR)
        block.__enter__()
        sides.append({"f": f, "block": block})
    saved = vars(Environment)["_env"]  # the installed one, or the no-environment marker
    Environment.set_instance(QuietEnvironment())
    try:
        return compare(name, stmt, *sides, target=target)
    finally:
        Environment._env = saved
        for side in sides:
            side["block"].__exit__(None, None, None)


def figures():
    # The layers of an API call, outermost first: the phase guard, the classifier (which
    # export_as_api puts around an interpreted function) and one argument rule, over a body that
    # hands its argument back (get_order's own, on our side).
    ours = ExecutionContext.enforce_phase(*PHASES)(
        core_calls.decorate_api_exc(order_rules()(unwrapper(core_calls.get_order))))
    base = PyExecutionContext.enforce_phase(*PHASES)(py_api_exc_patch(order_rules()(py_get_order)))
    yield _figure("core_calls: guard + classifier + rule, trivial body", "f(None)", ours, base, 0.6)
    # plot as published: guard, its two rules and its body, which calls into the environment
    base = PyExecutionContext.enforce_phase(*PLOT_PHASES)(plot_rules()(py_plot))
    yield _figure("core_calls: plot as published", "f('equity', 1.5)", core_calls.plot, base)
