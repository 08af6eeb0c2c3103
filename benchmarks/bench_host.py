"""The native function type forwarding *args, **kwargs, against a plain Python closure."""
from harness import compare
from support.native_probe import build_probe


def target(a, b, c=None, d=None):
    return a


def py_forward(func):
    def forwarder(*args, **kwargs):
        return func(*args, **kwargs)
    return forwarder


def figures():
    probe = build_probe()
    ours = {"fwd": probe.forward(target)}
    baseline = {"fwd": py_forward(target)}
    yield ("host.forward(*args, **kwargs)", *compare("fwd(1, 2, c=3)", ours, baseline), 0.7)
