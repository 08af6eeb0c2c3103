"""Argument rules of the strategy API.

``verify_that(name)`` starts a rule for the parameter `name`; its check methods add checks and
return the rule, so they chain. ``apply_rules(rule, ...)`` wraps a function so that each call
checks its arguments first and raises ``TVInvalidArgument`` at the first failing check, before the
function runs::

    @apply_rules(verify_that("bar_count").is_instance_of(int).is_greater_than(0))
    def history_bars(order_book_id, bar_count, frequency): ...

A value of None passes a check made with ``ignore_none`` true and fails one made with it false.

Every API call of a strategy goes through these rules, so they are kept lean: each check is a
quick test that only says yes or no, and the wording of a refusal is worked out only when a test
says no. ``apply_rules`` writes the wrapper's code for the rules it is given, with the quick tests
in line, so that a call costs little more than the tests themselves.
"""
import datetime
import functools
import inspect
import numbers
import re
import sys
from collections.abc import Iterable

from dateutil.parser import parse as _parse_date

from tavril.environment import Environment
from tavril.utils.exception import TVInvalidArgument

__all__ = ["verify_that", "apply_rules", "ArgumentChecker"]

_MINUTE_FREQUENCY = re.compile(r"[1-9][0-9]*m\Z")
_NONE_GIVEN = "given (None is not allowed)"


def _refuse(func_name, arg_name, expectation, value):
    raise TVInvalidArgument("{}: {} should be {}, got {!r} (type: {})".format(
        func_name, arg_name, expectation, value, type(value).__name__))


def _instrument_type():
    # No record exists before the instrument module is loaded, and nothing here needs to load it:
    # until then the type test is against no class at all.
    module = sys.modules.get("tavril.model.instrument")
    return module.Instrument if module is not None else ()


def _knows_instrument(value):
    """Whether `value` is an instrument record or a text the data proxy resolves to one."""
    if isinstance(value, str):
        return Environment.get_instance().data_proxy.instruments(value) is not None
    return isinstance(value, _instrument_type())


def _is_date(value):
    if isinstance(value, datetime.date):  # datetime and pandas Timestamp derive from it
        return value == value  # but pandas' NaT, which derives from it too, names no day
    if isinstance(value, str):
        try:
            _parse_date(value)
        except (ValueError, OverflowError):
            return False
        return True
    return False


def _is_plain_number(value):
    cls = type(value)
    if cls is int or cls is float:
        return True
    return isinstance(value, numbers.Real) and cls is not bool and not isinstance(value, bool)


class _Check(object):
    """One check: `ok(value)` says whether the value passes; `fault(value)` is asked only when it
    does not, and gives the expectation to state and the value to show. `inline`, when given, is
    an expression over "{v}" (the value), "{ok}" (the test) and "{obj}" (`obj`) that the wrapper
    of ``apply_rules`` evaluates in place of calling `ok`."""

    __slots__ = ("ok", "fault", "inline", "obj")

    def __init__(self, ok, fault, inline=None, obj=None):
        self.ok = ok
        self.fault = fault
        self.inline = inline
        self.obj = obj


class ArgumentChecker(object):
    """The rule for one named parameter: an ordered chain of checks."""

    def __init__(self, arg_name):
        self._arg_name = arg_name
        self._checks = []

    @property
    def arg_name(self):
        return self._arg_name

    def __repr__(self):
        return "ArgumentChecker({!r}, {} checks)".format(self._arg_name, len(self._checks))

    def verify(self, func_name, value):
        """Runs the checks in the order chained; the first failure raises TVInvalidArgument."""
        for check in self._checks:
            if not check.ok(value):
                self._refuse_by(check, func_name, value)

    def _refuse_by(self, check, func_name, value):
        expectation, shown = check.fault(value)
        _refuse(func_name, self._arg_name, expectation, shown)

    def _add(self, ok, fault, inline=None, obj=None):
        self._checks.append(_Check(ok, fault, inline, obj))
        return self

    def _add_or_none(self, test, expectation, ignore_none, inline=None, obj=None):
        """A check by `test` of any value but None, which passes or fails by `ignore_none`."""
        def ok(value):
            if value is None:
                return ignore_none
            return test(value)

        def fault(value):
            return (_NONE_GIVEN if value is None else expectation), value

        return self._add(ok, fault, inline, obj)

    # instruments

    def is_valid_instrument(self, ignore_none=False):
        # an id or symbol text, the usual value, is looked up in line
        return self._add_or_none(
            _knows_instrument, "a known order_book_id, symbol or Instrument", ignore_none,
            "({v}.__class__ is str and {obj}.get_instance().data_proxy.instruments({v}) is not None"
            " or {ok}({v}))", Environment)

    @staticmethod
    def _instruments_fault(value, ignore_none):
        """None when `value` names known instruments; else the expectation and the value that
        breaks it. A one-shot iterator is refused before anything is taken from it."""
        if value is None:
            return None if ignore_none else (_NONE_GIVEN, value)
        expectation = "a known order_book_id, symbol or Instrument, or a collection of them"
        if isinstance(value, str) or isinstance(value, _instrument_type()):
            items = (value,)
        elif isinstance(value, Iterable):
            # a one-shot iterator would be used up here, and the API function would then see none
            # of its items: ask for a collection instead
            if iter(value) is value:
                return "a collection (list, tuple or set), not an iterator", value
            items = value
        else:
            return expectation, value
        for item in items:
            if not (isinstance(item, str) or isinstance(item, _instrument_type())) \
                    or not _knows_instrument(item):
                return expectation, item
        return None

    def _are_valid_instruments(self, func_name, value, ignore_none=False):
        fault = self._instruments_fault(value, ignore_none)
        if fault is not None:
            _refuse(func_name, self._arg_name, *fault)

    def are_valid_instruments(self, ignore_none=False):
        fault = functools.partial(self._instruments_fault, ignore_none=ignore_none)
        return self._add(lambda value: fault(value) is None, fault)

    # dates, types, numbers

    def is_valid_date(self, ignore_none=True):
        return self._add_or_none(
            _is_date, "a date: a text such as '2016-05-05' or '20160505', a date, a datetime or a "
                      "Timestamp", ignore_none)

    def is_instance_of(self, types):
        def fault(value):
            names = types if isinstance(types, tuple) else (types,)
            return "an instance of " + " or ".join(t.__name__ for t in names), value

        inline = "isinstance({v}, {obj})"
        if isinstance(types, type):
            inline = "({v}.__class__ is {obj} or isinstance({v}, {obj}))"
        return self._add(lambda value: isinstance(value, types), fault, inline, types)

    def is_number(self):
        return self._add(_is_plain_number, lambda value: ("a number", value),
                         "({v}.__class__ is int or {v}.__class__ is float or {ok}({v}))")

    def _compare(self, test, expectation, inline, bound):
        def ok(value):
            try:
                return bool(test(value))
            except (TypeError, ValueError):  # a value that does not compare with a number
                return False

        return self._add(ok, lambda value: (expectation, value), inline, bound)

    def is_greater_than(self, low):
        return self._compare(lambda value: value > low, "greater than {}".format(low),
                             "(({v}.__class__ is int or {v}.__class__ is float) and {v} > {obj}"
                             " or {ok}({v}))", low)

    def is_greater_or_equal_than(self, low):
        return self._compare(lambda value: value >= low,
                             "greater than or equal to {}".format(low),
                             "(({v}.__class__ is int or {v}.__class__ is float) and {v} >= {obj}"
                             " or {ok}({v}))", low)

    # members of a collection

    def is_in(self, valid_values, ignore_none=False):
        def ok(value):
            if value is None and ignore_none:
                return True
            try:
                return bool(value in valid_values)
            except (TypeError, ValueError):  # unhashable, or without a plain truth value
                return False

        def fault(value):
            if value is None and not ignore_none:
                return _NONE_GIVEN, value
            return "one of {!r}".format(list(valid_values)), value

        return self._add(ok, fault, "({v}.__class__ is str and {v} in {obj} or {ok}({v}))",
                         valid_values)

    def are_valid_fields(self, valid_fields, ignore_none=True):
        def bad_items(value):
            """The items that are no valid field, first one first (`value` itself when it is
            neither a text nor a list of texts)."""
            if isinstance(value, str):
                items = (value,)
            elif isinstance(value, (list, tuple)):
                items = value
            else:
                return [value]
            return [item for item in items if not isinstance(item, str) or item not in valid_fields]

        def ok(value):
            if value is None:
                return ignore_none
            return not bad_items(value)

        def fault(value):
            if value is None:
                return _NONE_GIVEN, value
            return "one of {!r}, or a list of them".format(list(valid_fields)), bad_items(value)[0]

        return self._add(ok, fault, "({v}.__class__ is str and {v} in {obj} or {ok}({v}))",
                         valid_fields)

    def is_valid_frequency(self):
        def ok(value):
            return value == "1d" or isinstance(value, str) and \
                _MINUTE_FREQUENCY.match(value) is not None

        return self._add(ok, lambda value: ("a bar frequency: '1d', or minutes such as '1m'", value),
                         "({v}.__class__ is str and {v} == '1d' or {ok}({v}))")


def verify_that(arg_name):
    """A new rule for the parameter called `arg_name`."""
    return ArgumentChecker(arg_name)


# Names the written wrapper uses besides the function's own parameters.
_INTERNAL = "_rules_"


def _wrapper_source(parameters, plan):
    """The code of the rules wrapper: a function with the very parameters of the ruled one, so
    that the interpreter binds each call (and refuses one that does not fit, in its own words),
    then each check of each rule in line, then the ruled function called with every argument.
    Returns the code and the objects it names."""
    P = inspect.Parameter
    names = {}
    params, passed = [], []
    for number, (name, parameter) in enumerate(parameters.items()):
        kind = parameter.kind
        if kind is P.KEYWORD_ONLY and not any(p.kind in (P.VAR_POSITIONAL, P.KEYWORD_ONLY)
                                              for p in list(parameters.values())[:number]):
            params.append("*")
        text = {P.VAR_POSITIONAL: "*", P.VAR_KEYWORD: "**"}.get(kind, "") + name
        if parameter.default is not P.empty:
            default = "{}default{}".format(_INTERNAL, number)
            names[default] = parameter.default
            text += "=" + default
        params.append(text)
        if kind is P.POSITIONAL_ONLY and (
                number + 1 == len(parameters)
                or list(parameters.values())[number + 1].kind is not P.POSITIONAL_ONLY):
            params.append("/")
        passed.append({P.VAR_POSITIONAL: "*" + name, P.VAR_KEYWORD: "**" + name,
                       P.KEYWORD_ONLY: "{0}={0}".format(name)}.get(kind, name))
    lines = ["def api_rule_check_wrapper({}):".format(", ".join(params))]
    for i, (name, checks) in enumerate(plan):
        for j, check in enumerate(checks):
            ok, obj = "{}ok{}_{}".format(_INTERNAL, i, j), "{}obj{}_{}".format(_INTERNAL, i, j)
            names[ok], names[obj] = check.ok, check.obj
            test = (check.inline or "{ok}({v})").format(v=name, ok=ok, obj=obj)
            lines.append("    if not ({}):".format(test))
            lines.append("        {}fail({}, {}, {})".format(_INTERNAL, i, j, name))
    lines.append("    return {}func({})".format(_INTERNAL, ", ".join(passed)))
    return "\n".join(lines), names


def apply_rules(*rules):
    """A decorator that checks the rules, in the order given, before each call of the function.

    The wrapper is a plain Python function that takes the function's own arguments, carries its
    name and documentation, and reaches it through ``__wrapped__``. Each rule sees the value of its
    parameter for the call, the parameter's default where the caller left it out. A call whose
    arguments do not fit the function is refused with the interpreter's own TypeError, as the
    function itself would refuse it. A rule's checks are those chained on it when the rules are
    applied.
    """
    def decorator(func):
        signature = inspect.signature(func)
        parameters = signature.parameters
        P = inspect.Parameter
        for rule in rules:
            if rule.arg_name not in parameters or \
                    parameters[rule.arg_name].kind in (P.VAR_POSITIONAL, P.VAR_KEYWORD):
                raise ValueError("{} has no parameter {!r} to check".format(
                    getattr(func, "__qualname__", func), rule.arg_name))
        if any(name.startswith(_INTERNAL) for name in parameters):
            raise ValueError("{} has a parameter named like the rules' own ({}...)".format(
                getattr(func, "__qualname__", func), _INTERNAL))
        # each rule's checks, those chained on it by now
        plan = [(rule.arg_name, tuple(rule._checks)) for rule in rules]
        func_name = func.__name__

        def fail(i, j, value):
            rules[i]._refuse_by(plan[i][1][j], func_name, value)

        source, names = _wrapper_source(parameters, plan)
        namespace = dict(names)
        namespace[_INTERNAL + "func"] = func
        namespace[_INTERNAL + "fail"] = fail
        exec(compile(source, "<rules of {}>".format(func_name), "exec"), namespace)
        return functools.wraps(func)(namespace["api_rule_check_wrapper"])
    return decorator
