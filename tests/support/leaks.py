"""Finds calls that leave memory behind: the interpreter's count of allocated blocks, read after a
collection, must not grow with the number of calls.

Counts are taken after `calls` calls and again after `4 * calls`, both past a warm-up that fills
caches and free lists; what the last 3 * calls calls added is the growth. A leak of one object per
call grows it by thousands, noise by a few blocks; now and then a cache or a table of the
interpreter grows once by a few hundred, so a growth past the allowance is measured again: a leak
grows every time.
"""
import gc
import sys

import pytest

CALLS = 1000
# Blocks the last 3 * CALLS calls may add: well below one per call, well above the noise.
ALLOWANCE = CALLS // 4


def _blocks():
    gc.collect()
    return sys.getallocatedblocks()


def growth(func, calls=CALLS):
    """The blocks still allocated that the last 3 * `calls` of 4 * `calls` calls of `func()`
    added."""
    for _ in range(calls):
        func()
    before = _blocks()
    for _ in range(3 * calls):
        func()
    return _blocks() - before


def check_no_leak(func, calls=CALLS, attempts=3):
    """Fails when calling `func()` leaves blocks behind in proportion to the calls, in each of
    `attempts` measurements; skips when the allocator in use does not count blocks
    (PYTHONMALLOC=malloc)."""
    if sys.getallocatedblocks() == 0:
        pytest.skip("the allocator in use does not count blocks")
    grown = []
    for _ in range(attempts):
        grown.append(growth(func, calls))
        if grown[-1] <= ALLOWANCE * calls // CALLS:
            return
    pytest.fail("blocks left behind by {} calls, each of {} times: {}".format(
        3 * calls, attempts, grown))


def raising(exc_type, func, *args, **kwargs):
    """A call of `func(*args, **kwargs)` that must raise `exc_type`, for checking error paths."""
    def call():
        try:
            func(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError("{!r} did not raise {}".format(func, exc_type.__name__))
    return call
