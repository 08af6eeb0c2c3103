"""The phase guard, phase blocks and the bar-time decoder against the same behaviour in Python."""
import datetime
import functools

from harness import compare
from tavril.const import EXECUTION_PHASE
from tavril.phase_guard import ExecutionContext
from tavril.utils.clock_codec import convert_int_to_datetime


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


@functools.lru_cache(20480)
def py_convert_int_to_datetime(dt_int):
    dt_int = int(dt_int)
    year, rest = divmod(dt_int, 10000000000)
    month, rest = divmod(rest, 100000000)
    day, rest = divmod(rest, 1000000)
    hour, rest = divmod(rest, 10000)
    minute, second = divmod(rest, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def api_call(order_book_id, count=1):
    return count


POOL = 1000  # the runner enters a fresh context for each callback
DECODE_POOL = 30000  # distinct bar times, more than the decoder's cache holds: every call misses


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
                   {"decode": py_convert_int_to_datetime, "times": times}, target=0.6,
                   empty="for value in times:\n    pass", per=DECODE_POOL, rounds=11)


def figures():
    yield _guard_figure()
    yield _block_figure()
    yield _decode_figure()
