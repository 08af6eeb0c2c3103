"""Runs every benchmark of this folder and prints one line per figure.

    python -P benchmarks/run.py

Each line: the figure's name; our time and the baseline's, raw (ns per operation, best of rounds
taken in turn with an empty statement in the same run) and their ratio; the same times less the
empty statement's, and their ratio; and the raw ratio to reach where there is one.
"""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]


def main():
    rows = []
    for path in sorted(HERE.glob("bench_*.py")):
        module = importlib.import_module(path.stem)
        rows.extend(module.figures())
    width = max(len(row.name) for row in rows)
    line = "{:<{w}}  {:>10}  {:>10}  {:>6}  {:>10}  {:>10}  {:>6}  {:>6}  {}"
    figures = ("{:<{w}}  {:>10.1f}  {:>10.1f}  {:>6.3f}"
               "  {:>10.1f}  {:>10.1f}  {:>6.3f}  {:>6.1f}  {}")
    print(line.format("figure", "ours", "base", "ratio", "ours-e", "base-e", "ratio", "empty",
                      "target (raw ratio)", w=width))
    print(line.format("", "ns raw", "ns raw", "raw", "ns", "ns", "-e", "ns", "", w=width))
    missed = 0
    for row in rows:
        ours, base = row.ours - row.empty, row.base - row.empty
        mark = ""
        if row.target is not None:
            ok = row.ours / row.base <= row.target
            missed += not ok
            mark = "<= {:.2f} {}".format(row.target, "met" if ok else "MISSED")
        print(figures.format(
            row.name, row.ours, row.base, row.ours / row.base, ours, base, ours / base, row.empty,
            mark, w=width))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
