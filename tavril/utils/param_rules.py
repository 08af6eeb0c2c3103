"""Argument rules of the strategy API.

``verify_that(name)`` starts a rule for the parameter `name`; its check methods add checks and
return the rule, so they chain. ``apply_rules(rule, ...)`` wraps a function so that each call
checks its arguments first and raises ``TVInvalidArgument`` at the first failing check, before the
function runs::

    @apply_rules(verify_that("bar_count").is_instance_of(int).is_greater_than(0))
    def history_bars(order_book_id, bar_count, frequency): ...

A value of None passes a check made with ``ignore_none`` true and fails one made with it false.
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
            check(func_name, value)

    def _add(self, check):
        self._checks.append(check)
        return self

    def _check_none(self, func_name, value, ignore_none):
        """True when `value` is None and passes for that; refuses a None that must not pass."""
        if value is not None:
            return False
        if ignore_none:
            return True
        _refuse(func_name, self._arg_name, "given (None is not allowed)", value)

    # instruments

    def _is_valid_instrument(self, func_name, value, ignore_none=False):
        if self._check_none(func_name, value, ignore_none):
            return
        if not _knows_instrument(value):
            _refuse(func_name, self._arg_name, "a known order_book_id, symbol or Instrument", value)

    def is_valid_instrument(self, ignore_none=False):
        return self._add(functools.partial(self._is_valid_instrument, ignore_none=ignore_none))

    def _are_valid_instruments(self, func_name, value, ignore_none=False):
        if self._check_none(func_name, value, ignore_none):
            return
        expectation = "a known order_book_id, symbol or Instrument, or a collection of them"
        if isinstance(value, str) or isinstance(value, _instrument_type()):
            items = (value,)
        elif isinstance(value, Iterable):
            # a one-shot iterator would be used up here, and the API function would then see none
            # of its items: ask for a collection instead
            if iter(value) is value:
                _refuse(func_name, self._arg_name, "a collection (list, tuple or set), not an iterator",
                        value)
            items = value
        else:
            _refuse(func_name, self._arg_name, expectation, value)
        for item in items:
            if not (isinstance(item, str) or isinstance(item, _instrument_type())) \
                    or not _knows_instrument(item):
                _refuse(func_name, self._arg_name, expectation, item)

    def are_valid_instruments(self, ignore_none=False):
        return self._add(functools.partial(self._are_valid_instruments, ignore_none=ignore_none))

    # dates, types, numbers

    def _is_valid_date(self, func_name, value, ignore_none=True):
        if self._check_none(func_name, value, ignore_none):
            return
        if not _is_date(value):
            _refuse(func_name, self._arg_name,
                    "a date: a text such as '2016-05-05' or '20160505', a date, a datetime or a "
                    "Timestamp", value)

    def is_valid_date(self, ignore_none=True):
        return self._add(functools.partial(self._is_valid_date, ignore_none=ignore_none))

    def is_instance_of(self, types):
        def check(func_name, value):
            if not isinstance(value, types):
                names = types if isinstance(types, tuple) else (types,)
                _refuse(func_name, self._arg_name,
                        "an instance of " + " or ".join(t.__name__ for t in names), value)
        return self._add(check)

    def is_number(self):
        def check(func_name, value):
            if not _is_plain_number(value):
                _refuse(func_name, self._arg_name, "a number", value)
        return self._add(check)

    def _compare(self, test, expectation):
        def check(func_name, value):
            try:
                passed = bool(test(value))
            except (TypeError, ValueError):  # a value that does not compare with a number
                passed = False
            if not passed:
                _refuse(func_name, self._arg_name, expectation, value)
        return self._add(check)

    def is_greater_than(self, low):
        return self._compare(lambda value: value > low, "greater than {}".format(low))

    def is_greater_or_equal_than(self, low):
        return self._compare(lambda value: value >= low, "greater than or equal to {}".format(low))

    # members of a collection

    def is_in(self, valid_values, ignore_none=False):
        def check(func_name, value):
            if self._check_none(func_name, value, ignore_none):
                return
            try:
                found = bool(value in valid_values)
            except (TypeError, ValueError):  # unhashable, or without a plain truth value
                found = False
            if not found:
                _refuse(func_name, self._arg_name, "one of {!r}".format(list(valid_values)), value)
        return self._add(check)

    def are_valid_fields(self, valid_fields, ignore_none=True):
        def check(func_name, value):
            if self._check_none(func_name, value, ignore_none):
                return
            expectation = "one of {!r}, or a list of them".format(list(valid_fields))
            if isinstance(value, str):
                items = (value,)
            elif isinstance(value, (list, tuple)):
                items = value
            else:
                _refuse(func_name, self._arg_name, expectation, value)
            for item in items:
                if not isinstance(item, str) or item not in valid_fields:
                    _refuse(func_name, self._arg_name, expectation, item)
        return self._add(check)

    def is_valid_frequency(self):
        def check(func_name, value):
            if not (value == "1d" or isinstance(value, str) and _MINUTE_FREQUENCY.match(value)):
                _refuse(func_name, self._arg_name, "a bar frequency: '1d', or minutes such as '1m'",
                        value)
        return self._add(check)


def verify_that(arg_name):
    """A new rule for the parameter called `arg_name`."""
    return ArgumentChecker(arg_name)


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
        # The quick road settles the usual calls without a BoundArguments: positional arguments
        # only, all required ones given, none too many. Everything else takes the full bind;
        # positional-only parameters always do, being rare.
        quick = P.POSITIONAL_ONLY not in kinds and all(index is not None for index, _ in required)
        least = len(required)
        most = float("inf") if P.VAR_POSITIONAL in kinds else len(positional)
        var_keyword = P.VAR_KEYWORD in kinds
        # for each rule: its position among the positional parameters (or None), its name, its
        # default, and its checks, those chained when the rules are applied
        plan = [(position.get(r.arg_name), r.arg_name, parameters[r.arg_name].default,
                 tuple(r._checks)) for r in rules]
        func_name = func.__name__

        def fits_by_keyword(args, kwargs):
            given = len(args)
            if P.POSITIONAL_ONLY in kinds or given > most:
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

        def checked_call(args, kwargs):
            """Any call that the quick road below does not settle."""
            given = len(args)
            if fits_by_keyword(args, kwargs):
                for index, name, default, checks in plan:
                    if index is not None and index < given:
                        value = args[index]
                    else:
                        value = kwargs.get(name, default)
                    for check in checks:
                        check(func_name, value)
            else:
                try:
                    bound = signature.bind(*args, **kwargs)
                except TypeError:
                    return func(*args, **kwargs)
                bound.apply_defaults()
                for _, name, _, checks in plan:
                    for check in checks:
                        check(func_name, bound.arguments[name])
            return func(*args, **kwargs)

        if quick:
            counts = range(least, min(len(positional), least + _QUICK_COUNTS - 1) + 1)
            wrapper = _quick_wrapper(func, func_name, plan, counts, checked_call)
        else:
            def api_rule_check_wrapper(*args, **kwargs):
                return checked_call(args, kwargs)
            wrapper = api_rule_check_wrapper
        return functools.wraps(func)(wrapper)
    return decorator


# How many numbers of positional arguments, from the fewest a function takes, have a quick road.
_QUICK_COUNTS = 8


def _quick_wrapper(func, func_name, plan, counts, checked_call):
    """The rules wrapper written out for `func`: a call with only positional arguments, as many as
    one of `counts`, runs each check on its value directly and calls the function; any other call
    goes to `checked_call(args, kwargs)`. Spelt out, the usual call costs a few plain calls, not a
    walk over the plan."""
    namespace = {"_func": func, "_name": func_name, "_checked_call": checked_call}
    lines = ["def api_rule_check_wrapper(*args, **kwargs):",
             "    if not kwargs:",
             "        given = len(args)"]
    for count in counts:
        lines.append("        if given == {}:".format(count))
        for number, (index, _, default, checks) in enumerate(plan):
            if index is not None and index < count:
                value = "args[{}]".format(index)
            else:
                value = "_default{}".format(number)
                namespace[value] = default
            for order, check in enumerate(checks):
                name = "_check{}_{}".format(number, order)
                namespace[name] = check
                lines.append("            {}(_name, {})".format(name, value))
        lines.append("            return _func(*args)")
    lines.append("    return _checked_call(args, kwargs)")
    exec(compile("\n".join(lines), "<argument rules of {}>".format(func_name), "exec"), namespace)
    return namespace["api_rule_check_wrapper"]
