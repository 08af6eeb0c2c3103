"""A method of a native class called through the toolkit's binder, against the same method of a
plain Python class."""
from harness import compare
from support.native_probe import build_probe


class PyProbe(object):
    def __init__(self, value):
        self._value = value

    def flagged(self, a, b, *, flag=False):
        return None


def figures():
    probe = build_probe()
    yield compare("host method(a, b), keyword-only default left out", "obj.flagged(1, 2)",
                  {"obj": probe.Probe(0)}, {"obj": PyProbe(0)}, target=0.8)
