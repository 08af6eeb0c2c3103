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
    yield compare("host.forward(*args, **kwargs)", "fwd(1, 2, c=3)",
                  {"fwd": probe.forward(target)}, {"fwd": py_forward(target)}, target=0.7)
