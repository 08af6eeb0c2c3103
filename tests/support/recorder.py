"""A stand-in logger that keeps every call, for tests that check what a module logs."""
import sys


class LogRecorder(object):
    """Answers any logging method; `calls` holds (method, args, handled exception) in order."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, method):
        if method.startswith("_"):
            raise AttributeError(method)

        def log(*args):
            self.calls.append((method, args, sys.exc_info()[1]))
        return log

    def texts(self, method=None):
        """(method, args) of each call, or only the args of calls of `method`."""
        if method is None:
            return [(m, args) for m, args, _ in self.calls]
        return [args for m, args, _ in self.calls if m == method]
