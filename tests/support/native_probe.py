"""Builds and loads the test-only extension module that exercises the host toolkit.

The module is compiled from tests/host/host_probe.cpp against the toolkit headers of this checkout
and linked with the toolkit library of the installed package (tavril/_lib), into build/probe/,
keyed by the sources' and the library's digest so that a change rebuilds it. It is never
installed. With TAVRIL_SANITIZE=1 in the environment (the sanitizer pass, .ci/sanitize) it is
built with the same sanitizers as the package, into build/probe-sanitize/ so that plain and
sanitized objects never mix.
"""
import hashlib
import importlib.util
import os
import pathlib
import shlex
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "_host_probe"
SOURCE = ROOT / "tests" / "host" / "host_probe.cpp"
SANITIZE = os.environ.get("TAVRIL_SANITIZE") == "1"
SANITIZE_FLAGS = ["-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
                  "-fno-omit-frame-pointer"]


def _library_dir():
    found = importlib.util.find_spec("tavril")
    return pathlib.Path(found.origin).parent / "_lib"


def _digest(lib_dir, flags):
    h = hashlib.sha256()
    headers = sorted((ROOT / "src" / "host").glob("*.h")) + sorted((ROOT / "src" / "core").glob("*.h"))
    for path in headers + [SOURCE]:
        h.update(path.name.encode())
        h.update(path.read_bytes())
    h.update(str(lib_dir).encode())
    h.update(" ".join(flags).encode())
    for lib in sorted(lib_dir.glob("*.so")):
        h.update(lib.read_bytes())
    return h.hexdigest()[:16]


def build_probe():
    """The loaded probe module, compiled first when its sources changed."""
    if NAME in sys.modules:
        return sys.modules[NAME]
    lib_dir = _library_dir()
    flags = ["-O2", *(SANITIZE_FLAGS if SANITIZE else [])]
    out_dir = ROOT / "build" / ("probe-sanitize" if SANITIZE else "probe") / _digest(lib_dir, flags)
    target = out_dir / (NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists():
        out_dir.mkdir(parents=True, exist_ok=True)
        compiler = shlex.split(os.environ.get("CXX", "c++"))
        partial = target.with_suffix(".partial")
        command = compiler + [
            "-std=c++17", *flags, "-shared", "-fPIC", "-fvisibility=hidden",
            "-Wall", "-Wextra", "-Wno-missing-field-initializers",
            "-I", sysconfig.get_paths()["include"], "-I", str(ROOT / "src"),
            str(SOURCE), "-o", str(partial),
            "-L", str(lib_dir), "-ltavril_host", "-Wl,-rpath," + str(lib_dir),
        ]
        # the compiler is not to run with the sanitizer runtime the tests may have preloaded
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        subprocess.run(command, check=True, env=env)
        partial.replace(target)
    module_spec = importlib.util.spec_from_file_location(NAME, target)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    sys.modules[NAME] = module
    return module
