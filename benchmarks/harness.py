"""Timing helpers shared by the benchmark files.

Each figure times one statement run with our objects and the same statement run with the
baseline's, in the same process, alternating between them (and an empty loop) round by round so
that drift of the machine hits all alike. A side's time is its best round, in nanoseconds per
execution of the statement, less the best round of the empty loop.
"""
import time

ROUNDS = 41
TARGET_SECONDS = 0.005  # length of one timed round


def _compile_loop(stmt, namespace):
    source = "def _loop(_n):\n    for _ in range(_n):\n        {}\n".format(stmt)
    scope = dict(namespace)
    exec(compile(source, "<benchmark>", "exec"), scope)
    return scope["_loop"]


def _calibrate(loop):
    n = 1000
    while True:
        start = time.perf_counter()
        loop(n)
        elapsed = time.perf_counter() - start
        if elapsed >= TARGET_SECONDS / 4:
            return max(1000, int(n * TARGET_SECONDS / elapsed))
        n *= 4


def compare(stmt, ours, baseline, rounds=ROUNDS):
    """Best ns per execution of `stmt` with the names of `ours`, then with those of `baseline`."""
    loops = (_compile_loop(stmt, ours), _compile_loop(stmt, baseline), _compile_loop("pass", {}))
    n = min(_calibrate(loop) for loop in loops[:2])
    best = [float("inf")] * 3
    for _ in range(rounds):
        for side, loop in enumerate(loops):
            start = time.perf_counter()
            loop(n)
            best[side] = min(best[side], (time.perf_counter() - start) / n * 1e9)
    empty = best[2]
    return best[0] - empty, best[1] - empty
