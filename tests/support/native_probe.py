"""Builds and loads the test-only extension module that exercises the host toolkit.

The module is compiled from tests/host/host_probe.cpp and the toolkit sources with the host's
C++ compiler, into build/probe/, keyed by the sources' digest so that a change rebuilds it. With
TAVRIL_SANITIZE=1 in the environment (the sanitizer pass, .ci/sanitize) it is built with the same
sanitizers as the package, into build/probe-sanitize/ so that plain and sanitized objects never mix.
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
SANITIZE = os.environ.get("TAVRIL_SANITIZE") == "1"
SANITIZE_FLAGS = ["-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
                  "-fno-omit-frame-pointer"]


def _sources():
    toolkit = sorted((ROOT / "src" / "host").glob("*.cpp"))
    return toolkit + [ROOT / "tests" / "host" / "host_probe.cpp"]


def _digest():
    h = hashlib.sha256()
    for path in sorted((ROOT / "src" / "host").glob("*")) + _sources():
        h.update(path.name.encode())
        h.update(path.read_bytes())
    return h.hexdigest()[:16]


def build_probe():
    """The loaded probe module, compiled first when its sources changed."""
    if NAME in sys.modules:
        return sys.modules[NAME]
    out_dir = ROOT / "build" / ("probe-sanitize" if SANITIZE else "probe") / _digest()
    target = out_dir / (NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists():
        out_dir.mkdir(parents=True, exist_ok=True)
        compiler = shlex.split(os.environ.get("CXX", "c++"))
        partial = target.with_suffix(".partial")
        command = compiler + [
            "-std=c++17", "-O2", "-shared", "-fPIC", "-fvisibility=hidden",
            *(SANITIZE_FLAGS if SANITIZE else []),
            "-I", sysconfig.get_paths()["include"], "-I", str(ROOT / "src"),
            *map(str, _sources()), "-o", str(partial),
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
