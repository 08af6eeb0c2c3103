"""Runs every benchmark of this folder and prints one line per figure.

    python -P benchmarks/run.py

Each line: the figure's name, our time and the baseline's (ns per call, best of alternating
rounds in the same run), their ratio, and the ratio to reach where there is one.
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
    width = max(len(row[0]) for row in rows)
    print("{:<{w}}  {:>10}  {:>10}  {:>6}  {}".format("figure", "ours ns", "base ns", "ratio", "target", w=width))
    missed = 0
    for name, ours, base, target in rows:
        ratio = ours / base
        mark = ""
        if target is not None:
            ok = ratio <= target
            missed += not ok
            mark = "<= {:.2f} {}".format(target, "met" if ok else "MISSED")
        print("{:<{w}}  {:>10.1f}  {:>10.1f}  {:>6.3f}  {}".format(name, ours, base, ratio, mark, w=width))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
