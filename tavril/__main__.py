"""python -P -m tavril: loads every compiled module of the package and says what each holds."""
import importlib
import importlib.machinery
import pathlib
import sys


def built_modules():
    root = pathlib.Path(__file__).resolve().parent
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for path in root.rglob("*.*"):
        if "_lib" in path.relative_to(root).parts:  # the shared toolkit library, not a module
            continue
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix:
            stem = path.relative_to(root.parent).with_name(path.name[: -len(suffix)])
            names.add(".".join(stem.parts))
    return sorted(names)


def main():
    names = built_modules()
    if not names:
        print("tavril: no compiled module found; install the package first", file=sys.stderr)
        return 1
    for name in names:
        module = importlib.import_module(name)
        public = [k for k in vars(module) if not k.startswith("_")]
        print("{:<28} {}".format(name, ", ".join(public)))
    print("tavril {}: {} compiled modules loaded".format(importlib.import_module("tavril").__version__, len(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
