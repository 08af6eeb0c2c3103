"""The toolkit's own paths leave no memory behind, however often they run: the binder with its
defaults, keyword calls, raising in a handler, reads through probes, classes and instances. Like
tests/test_leaks.py, these carry the `leak` mark and run with `pytest -m leak`."""
import ast
import copy
import functools
import inspect

import numpy as np
import pytest

from support.leaks import check_no_leak, raising

pytestmark = pytest.mark.leak


def fail():
    raise KeyError("inner")


class Plain:
    def __init__(self):
        self.x = 1


PATHS = [
    ("keyword-only default from the cache", lambda p: functools.partial(p.Probe(1).flagged, 1, 2)),
    ("keyword-only default replaced each call", lambda p: _kwdefaults_churn(p)),
    ("keywords and *args, **kw", lambda p: functools.partial(p.bind_probe, 1, 2, 3, c=4, z=5)),
    ("missing argument", lambda p: raising(TypeError, p.bind_probe, 1)),
    ("unexpected keyword", lambda p: raising(TypeError, p.Probe.choose, 1, c=2)),
    ("too many positional", lambda p: raising(TypeError, p.Probe.pick, 1, 2, 3, flag=1)),
    ("text signature", lambda p: lambda: p.bind_probe.__text_signature__),
    ("object-default signature", lambda p: functools.partial(inspect.signature, p.with_object_default)),
    ("raise in handler", lambda p: raising(RuntimeError, p.raise_in_handler, fail, RuntimeError)),
    ("bare reraise", lambda p: raising(KeyError, p.reraise_in_handler, fail)),
    ("global read", lambda p: p.read_global),
    ("call with keywords", lambda p: functools.partial(p.call_with_keywords, lambda a, key: a, 1, 2)),
    ("attribute through a probe", lambda p: functools.partial(p.attr_of, Plain(), "x")),
    ("attribute miss", lambda p: raising(AttributeError, p.attr_of, Plain(), "y")),
    ("remembered method call", lambda p: functools.partial(p.method_of, Plain(), "__format__", "")),
    ("method call by a name made at run time", lambda p: lambda: p.method_of(Plain(), "".join(["__si", "zeof__"]))),
    ("field through a probe", lambda p: functools.partial(p.field_of, Plain(), "x")),
    ("field miss", lambda p: raising(AttributeError, p.field_of, Plain(), "y")),
    ("item through a probe", lambda p: functools.partial(p.item_of, {"k": [1]}, "k")),
    ("item miss", lambda p: raising(KeyError, p.item_of, {}, "k")),
    ("iteration", lambda p: functools.partial(p.iterate_all, range(5))),
    ("native-field instance and copy", lambda p: lambda: copy.copy(p.Span(1, 5))),
    ("column and record reads", lambda p: _arrays(p)),
    ("index out of range", lambda p: raising(IndexError, p.column_at, np.arange(2), 5)),
    ("dates", lambda p: lambda: p.int_of_date(p.datetime_of_int(20240229093000))),
    ("super() from a method", lambda p: functools.partial(p.Transformer().visit, ast.parse("a"))),
    ("a class built", lambda p: functools.partial(p.build_class, "Built", object)),
    ("a name imported", lambda p: functools.partial(p.import_name, "json", "dumps")),
    ("a name the module lacks", lambda p: raising(ImportError, p.import_name, "json", "nothing")),
]


def _kwdefaults_churn(p):
    fn = p.Probe.flagged

    def call():
        fn.__kwdefaults__ = {"flag": object()}
        fn(None, 1, 2)
    return call


def _arrays(p):
    column = np.arange(10, dtype=np.float64)
    rows = np.array([(1, 2.0)], dtype=[("date", "<u4"), ("close", "<f8")])
    return lambda: (p.column_sum(column), p.record_at(rows, 0, "close"))


@pytest.mark.parametrize("make", [row[1] for row in PATHS], ids=[row[0] for row in PATHS])
def test_no_leak(probe, make):
    check_no_leak(make(probe))
