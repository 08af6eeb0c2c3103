"""The phase guard, phase blocks and the time decoders against the same behaviour in Python."""
import datetime
import functools

import py_clock_codec
from harness import compare
from tavril.const import EXECUTION_PHASE
from tavril.phase_guard import ExecutionContext
from tavril.utils.clock_codec import convert_date_time_ms_int_to_datetime, convert_int_to_datetime


class PyContextStack(object):
    def __init__(self):
        self.stack = []

    def push(self, obj):
        self.stack.append(obj)

    def pop(self):
        try:
            return self.stack.pop()
        except IndexError:
            raise RuntimeError("stack is empty")

    @property
    def top(self):
        try:
            return self.stack[-1]
        except IndexError:
            raise RuntimeError("stack is empty")


class PyExecutionContext(object):
    stack = PyContextStack()

    def __init__(self, phase):
        self.phase = phase

    def _push(self):
        self.stack.push(self)

    def _pop(self):
        popped = self.stack.pop()
        if popped is not self:
            raise RuntimeError("Popped wrong context")
        return self

    def __enter__(self):
        self._push()
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        if exc_type is None:
            self._pop()
            return False
        raise exc_val

    @classmethod
    def enforce_phase(cls, *phases):
        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = cls.stack.top.phase
                if phase not in phases:
                    raise RuntimeError("You cannot call %s when executing %s"
                                       % (func.__name__, phase.value))
                return func(*args, **kwargs)
            return wrapper
        return decorator


def api_call(order_book_id, count=1):
    return count


POOL = 1000  # the runner enters a fresh context for each callback
DECODE_POOL = 30000  # distinct bar times, more than the decoder's cache holds: every call misses
TICK_POOL = 1000  # the snapshots of one trading day: the day decoder hits its cache


def _bar_times(count):
    start = datetime.datetime(2020, 1, 2, 9, 31)
    step = datetime.timedelta(minutes=1)
    return [int((start + i * step).strftime("%Y%m%d%H%M%S")) for i in range(count)]


def _guard_figure():
    phases = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.ON_TICK)
    sides = []
    for context in (ExecutionContext, PyExecutionContext):
        guarded = context.enforce_phase(*phases)(api_call)
        block = context(EXECUTION_PHASE.ON_BAR)
        block.__enter__()
        sides.append({"f": guarded, "block": block})
    try:
        return compare("phase_guard: enforce_phase-guarded call, allowed phase", "f('000001.XSHE')",
                       *sides, target=0.6)
    finally:
        for side in sides:
            side["block"].__exit__(None, None, None)


def _block_figure():
    sides = [{"pool": [context(EXECUTION_PHASE.ON_BAR) for _ in range(POOL)]}
             for context in (ExecutionContext, PyExecutionContext)]
    return compare("phase_guard: ExecutionContext with-block enter and exit, 1000 contexts",
                   "for ctx in pool:\n    with ctx:\n        pass", *sides, target=0.8,
                   empty="for ctx in pool:\n    pass", per=POOL)


def _decode_figure():
    times = _bar_times(DECODE_POOL)
    return compare("clock_codec: convert_int_to_datetime, cache misses",
                   "for value in times:\n    decode(value)",
                   {"decode": convert_int_to_datetime, "times": times},
                   {"decode": py_clock_codec.convert_int_to_datetime, "times": times}, target=0.6,
                   empty="for value in times:\n    pass", per=DECODE_POOL, rounds=11)


def _tick_times(count):
    start = datetime.datetime(2016, 5, 5, 9, 30)
    step = datetime.timedelta(milliseconds=500)
    return [int((start + i * step).strftime("%H%M%S%f")[:-3]) for i in range(count)]


def _tick_decode_figure():
    times = _tick_times(TICK_POOL)
    return compare("clock_codec: convert_date_time_ms_int_to_datetime, one day's snapshots",
                   "for value in times:\n    decode(20160505, value)",
                   {"decode": convert_date_time_ms_int_to_datetime, "times": times},
                   {"decode": py_clock_codec.convert_date_time_ms_int_to_datetime, "times": times},
                   empty="for value in times:\n    pass", per=TICK_POOL)


def figures():
    yield _guard_figure()
    yield _block_figure()
    yield _decode_figure()
    yield _tick_decode_figure()
