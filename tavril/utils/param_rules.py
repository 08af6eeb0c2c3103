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


def _wrapper_source(plan, quick, keyword_required):
    """The code of the rules wrapper: where the call can be read without a full bind, the value of
    each ruled parameter is taken straight from the arguments and its checks run in line."""
    lines = ["def api_rule_check_wrapper(*args, **kwargs):"]
    if not quick:
        return "\n".join(lines + ["    return _slow(args, kwargs)"]), {}
    lines += ["    given = len(args)",
              "    if kwargs:",
              "        if not _fits(given, kwargs):",
              "            return _slow(args, kwargs)",
              # without keywords, a required keyword-only parameter is missing
              "    else:" if keyword_required else "    elif not _least <= given <= _most:",
              "        return _slow(args, kwargs)"]
    names = {}
    for i, (index, name, default, _, checks) in enumerate(plan):
        value = "v{}".format(i)
        names["_d{}".format(i)] = default
        if index is None:
            lines.append("    {} = kwargs.get({!r}, _d{})".format(value, name, i))
        else:
            lines.append("    {0} = args[{1}] if given > {1} else kwargs.get({2!r}, _d{3}) if kwargs "
                         "else _d{3}".format(value, index, name, i))
        for j, check in enumerate(checks):
            ok, obj = "_k{}_{}".format(i, j), "_o{}_{}".format(i, j)
            names[ok], names[obj] = check.ok, check.obj
            test = (check.inline or "{ok}({v})").format(v=value, ok=ok, obj=obj)
            lines.append("    if not ({}):".format(test))
            lines.append("        _fail({}, {}, {})".format(i, j, value))
    lines.append("    return _func(*args, **kwargs)")
    return "\n".join(lines), names


def apply_rules(*rules):
    """A decorator that checks the rules, in the order given, before each call of the function.

    The wrapper is a plain Python function that takes the function's own arguments, carries its
    name and documentation, and reaches it through ``__wrapped__``. Each rule sees the value of its
    parameter for the call, the parameter's default where the caller left it out. A call whose
    arguments do not fit the function goes straight to the function, which refuses it with the
    interpreter's own TypeError. A rule's checks are those chained on it when the rules are applied.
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
        kinds = {p.kind for p in parameters.values()}
        positional = [name for name, p in parameters.items()
                      if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
        position = {name: index for index, name in enumerate(positional)}
        keyword = frozenset(name for name, p in parameters.items()
                            if p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY))
        required = [(position.get(name), name) for name, p in parameters.items()
                    if p.default is p.empty and p.kind not in (P.VAR_POSITIONAL, P.VAR_KEYWORD)]
        # The quick road settles the usual calls without a BoundArguments: all required
        # positional parameters by position or by name, no name given twice. Positional-only
        # parameters always take the full bind, being rare.
        quick = P.POSITIONAL_ONLY not in kinds
        least = sum(1 for index, _ in required if index is not None)
        most = float("inf") if P.VAR_POSITIONAL in kinds else len(positional)
        var_keyword = P.VAR_KEYWORD in kinds
        # for each rule: its position among the positional parameters (or None), its name, its
        # default, the rule, and the checks chained on it by now
        plan = [(position.get(r.arg_name), r.arg_name, parameters[r.arg_name].default, r,
                 tuple(r._checks)) for r in rules]
        func_name = func.__name__

        def fits(given, kwargs):
            if given > most:
                return False
            for name in kwargs:
                if name not in keyword:
                    if not var_keyword:
                        return False
                elif position.get(name, given) < given:
                    return False  # given twice
            for index, name in required:
                if not (index is not None and index < given or name in kwargs):
                    return False
            return True

        def fail(i, j, value):
            rule, checks = plan[i][3:]
            rule._refuse_by(checks[j], func_name, value)

        def slow(args, kwargs):
            try:
                bound = signature.bind(*args, **kwargs)
            except TypeError:
                return func(*args, **kwargs)
            bound.apply_defaults()
            for _, name, _, rule, checks in plan:
                value = bound.arguments[name]
                for check in checks:
                    if not check.ok(value):
                        rule._refuse_by(check, func_name, value)
            return func(*args, **kwargs)

        keyword_required = any(index is None for index, _ in required)
        source, names = _wrapper_source(plan, quick, keyword_required)
        namespace = dict(names, _func=func, _fits=fits, _fail=fail, _slow=slow, _least=least,
                         _most=most)
        exec(compile(source, "<rules of {}>".format(func_name), "exec"), namespace)
        return functools.wraps(func)(namespace["api_rule_check_wrapper"])
    return decorator
