"""Timing helpers shared by the benchmark files, on the standard library's timeit.

A figure times one statement run with our objects and the same statement run with the baseline's,
in the same process, and an empty statement beside them; the three take turns round by round so
that drift of the machine hits all alike. Each side's time is its best round, in nanoseconds per
operation. The raw times are what the ratio and its target use; the times less the empty
statement's show what the operation itself costs.
"""
import timeit
from typing import NamedTuple, Optional

ROUNDS = 31
ROUND_SECONDS = 0.005  # length of one timed round


class Figure(NamedTuple):
    name: str
    ours: float  # ns per operation, raw
    base: float
    empty: float  # ns per operation of the empty statement
    target: Optional[float]  # the raw ratio ours / base to stay at or under


def _number(timer):
    """How many executions of the statement fill one round."""
    number, seconds = timer.autorange()
    return max(1, int(number * ROUND_SECONDS / seconds))


def compare(name, stmt, ours, baseline, target=None, setup="pass", empty="pass", per=1,
            rounds=ROUNDS):
    """The figure `name`: `stmt` run with the names of `ours`, then with those of `baseline`,
    against `empty`, which is run with the names of `ours`; each execution of a statement is
    `per` operations."""
    timers = [timeit.Timer(stmt, setup, globals=dict(ours)),
              timeit.Timer(stmt, setup, globals=dict(baseline)),
              timeit.Timer(empty, setup, globals=dict(ours))]
    number = min(_number(timer) for timer in timers[:2])
    best = [float("inf")] * 3
    for _ in range(rounds):
        for side, timer in enumerate(timers):
            best[side] = min(best[side], timer.timeit(number))
    ours_ns, base_ns, empty_ns = (seconds / number / per * 1e9 for seconds in best)
    return Figure(name, ours_ns, base_ns, empty_ns, target)
