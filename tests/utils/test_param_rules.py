"""The stand-in argument rules of the strategy API."""
import datetime
import types
from types import SimpleNamespace

import pandas as pd
import pytest

from tavril.environment import Environment
from tavril.utils.exception import TVInvalidArgument
from tavril.utils.param_rules import apply_rules, verify_that

KNOWN = {"000001.XSHE": SimpleNamespace(order_book_id="000001.XSHE"),
         "平安银行": SimpleNamespace(order_book_id="000001.XSHE")}


class Proxy:
    def __init__(self):
        self.asked = []

    def instruments(self, text):
        self.asked.append(text)
        return KNOWN.get(text)


@pytest.fixture
def proxy():
    proxy = Proxy()
    Environment(data_proxy=proxy)
    yield proxy
    Environment.set_instance(None)


def history_bars(order_book_id, bar_count, frequency, fields=None, adjust_type="pre"):
    """Docs."""
    return (order_book_id, bar_count, frequency, fields, adjust_type)


checked_history = apply_rules(
    verify_that("order_book_id").is_valid_instrument(),
    verify_that("bar_count").is_instance_of(int).is_greater_than(0),
    verify_that("frequency").is_valid_frequency(),
    verify_that("fields").are_valid_fields(["open", "close"], ignore_none=True),
    verify_that("adjust_type").is_in({"pre", "none", "post"}),
)(history_bars)


def test_the_wrapper_is_a_plain_function_that_leads_to_the_body():
    assert isinstance(checked_history, types.FunctionType)
    assert checked_history.__name__ == "history_bars" and checked_history.__doc__ == "Docs."
    assert checked_history.__wrapped__ is history_bars


def test_a_fitting_call_reaches_the_body_unchanged(proxy):
    assert checked_history("000001.XSHE", 5, "1d", fields=["close"]) == (
        "000001.XSHE", 5, "1d", ["close"], "pre")
    assert checked_history("平安银行", bar_count=1, frequency="5m", adjust_type="post")[4] == "post"


@pytest.mark.parametrize("args, kwargs, fault", [
    (("nothing", 5, "1d"), {}, "order_book_id"),
    (("000001.XSHE", 5.0, "1d"), {}, "bar_count"),
    (("000001.XSHE", 0, "1d"), {}, "bar_count"),
    (("000001.XSHE", 5, "1w"), {}, "frequency"),
    (("000001.XSHE", 5, "0m"), {}, "frequency"),
    (("000001.XSHE", 5, "1d"), {"fields": ["close", "vwap"]}, "fields"),
    (("000001.XSHE", 5, "1d"), {"fields": ("close" for _ in "x")}, "fields"),
    (("000001.XSHE", 5, "1d"), {"adjust_type": None}, "adjust_type"),
    (("000001.XSHE", 5, "1d", None, ["pre"]), {}, "adjust_type"),
    # the first failing rule speaks: both bar_count and frequency are wrong here
    (("000001.XSHE", -1, 7), {}, "bar_count"),
])
def test_the_first_failing_rule_refuses_the_call(proxy, args, kwargs, fault):
    with pytest.raises(TVInvalidArgument, match=r"^history_bars: {} ".format(fault)):
        checked_history(*args, **kwargs)


def test_defaults_are_checked_where_the_caller_leaves_them_out(proxy):
    ruled = apply_rules(verify_that("when").is_valid_date(ignore_none=False))(lambda when=None: when)
    with pytest.raises(TVInvalidArgument, match="when"):
        ruled()
    assert ruled("20160505") == "20160505"


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),                                             # required arguments missing
    (("000001.XSHE", 5, "1d", None, "pre", 1), {}),       # one too many
    (("000001.XSHE", 5, "1d"), {"bars": 3}),              # unexpected keyword
    (("000001.XSHE", 5, "1d"), {"bar_count": 3}),         # given twice
    (("nothing",), {"frequency": "1d"}),                  # bar_count missing, and a bad id
])
def test_a_call_that_does_not_fit_gets_the_interpreters_own_error(proxy, args, kwargs):
    with pytest.raises(TypeError) as expected:
        history_bars(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        checked_history(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert proxy.asked == []  # no rule ran


def test_rules_over_a_native_body_with_every_kind_of_parameter(probe, proxy):
    # bind_probe(a, b=2, *args, c, d=4, **kw)
    ruled = apply_rules(verify_that("b").is_number(), verify_that("d").is_instance_of(int))(
        probe.bind_probe)
    assert ruled(1, c=3) == probe.bind_probe(1, c=3)
    assert ruled(1, 2.5, 9, c=3, d=5, z=0) == (1, 2.5, (9,), 3, 5, {"z": 0})
    with pytest.raises(TVInvalidArgument, match="bind_probe: b "):
        ruled(1, "2", c=3)
    with pytest.raises(TVInvalidArgument, match="bind_probe: d "):
        ruled(1, c=3, d=4.0)
    with pytest.raises(TypeError, match="bind_probe"):
        ruled(1)


def spread(a, b=2, *rest, c=3):
    return (a, b, rest, c)


checked_spread = apply_rules(verify_that("b").is_instance_of(int).is_greater_than(0),
                             verify_that("c").is_instance_of(int))(spread)


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}), ((1, 5), {}), ((1, 5, 6, 7), {}), ((1,), {"c": 4}), ((1,), {"b": 4, "c": 5}),
    ((1, 5, 6, 7, 8, 9, 10, 11, 12, 13), {}),
])
def test_every_shape_of_call_reaches_the_body_with_its_own_arguments(args, kwargs):
    assert checked_spread(*args, **kwargs) == spread(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs, fault", [
    ((1, 0), {}, "b"), ((1, "5", 6), {}, "b"), ((1,), {"b": -1}, "b"), ((1, 5), {"c": 1.5}, "c"),
    ((1, -5, 6, 7, 8, 9, 10, 11, 12, 13), {}, "b"),
])
def test_every_shape_of_call_is_checked(args, kwargs, fault):
    with pytest.raises(TVInvalidArgument, match="^spread: {} ".format(fault)):
        checked_spread(*args, **kwargs)


def test_a_rule_for_a_parameter_the_function_lacks_is_refused_when_applied():
    with pytest.raises(ValueError, match="'quantity'"):
        apply_rules(verify_that("quantity").is_number())(lambda amount: amount)
    with pytest.raises(ValueError, match="'args'"):
        apply_rules(verify_that("args").is_number())(lambda *args: args)


def check(rule, value):
    rule.verify("api", value)
    return True


@pytest.mark.parametrize("rule, good, bad", [
    (verify_that("x").is_valid_date(ignore_none=False),
     ["2016-05-05", "20160505", datetime.date(2016, 5, 5), datetime.datetime(2016, 5, 5, 9),
      pd.Timestamp("2016-05-05")],
     [None, 20160505, "not a date", "2016-13-45", pd.NaT]),
    (verify_that("x").is_valid_date(ignore_none=True), [None], [1.5]),
    (verify_that("x").is_in(["1Y", "2Y"], ignore_none=True), ["1Y", None], ["3Y", ["1Y"]]),
    (verify_that("x").is_in({"pre", "none"}), ["pre"], [None, ["pre"], {}]),
    (verify_that("x").is_instance_of((str, int)), ["a", 1, True], [1.0, None]),
    (verify_that("x").is_greater_or_equal_than(1), [1, 2.5], [0, -1, "2", None]),
    (verify_that("x").is_number(), [1, 2.5, float("nan")], ["1", None, True, 1j]),
    (verify_that("x").are_valid_fields(["CS", "ETF"], ignore_none=True),
     [None, "CS", ["CS", "ETF"], ("ETF",), []], ["cs", ["CS", "FUND"], {"CS"}, [None], 3]),
    (verify_that("x").are_valid_fields(["CS"], ignore_none=False), ["CS"], [None]),
])
def test_checks(rule, good, bad):
    for value in good:
        assert check(rule, value)
    for value in bad:
        with pytest.raises(TVInvalidArgument, match=r"^api: x should be"):
            check(rule, value)


def test_instrument_checks_ask_the_data_proxy(proxy):
    single = verify_that("x").is_valid_instrument()
    many = verify_that("x").are_valid_instruments()
    assert check(single, "平安银行")
    for value in ("000002.XSHE", ["000001.XSHE"], None, 1, SimpleNamespace(order_book_id="A")):
        with pytest.raises(TVInvalidArgument):
            check(single, value)
    for value in ("000001.XSHE", ["000001.XSHE", "平安银行"], ("平安银行",), set(), {}):
        assert check(many, value)
    for value in (None, 1, ["000001.XSHE", "000002.XSHE"], ["000001.XSHE", 1], [["000001.XSHE"]]):
        with pytest.raises(TVInvalidArgument):
            check(many, value)


def test_instrument_records_pass_without_asking_the_data_proxy(proxy):
    instrument = pytest.importorskip("tavril.model.instrument").Instrument({"order_book_id": "A"})
    assert check(verify_that("x").is_valid_instrument(), instrument)
    assert check(verify_that("x").are_valid_instruments(), instrument)
    assert check(verify_that("x").are_valid_instruments(), ["000001.XSHE", instrument])
    assert proxy.asked == ["000001.XSHE"]


def test_a_one_shot_iterator_of_instruments_is_refused_before_it_is_used_up(proxy):
    items = iter(["000001.XSHE"])
    with pytest.raises(TVInvalidArgument, match="not an iterator"):
        verify_that("ids").are_valid_instruments().verify("subscribe", items)
    assert list(items) == ["000001.XSHE"]


def test_the_direct_instruments_check_raises_at_once(proxy):
    rule = verify_that("id_or_symbols")
    assert rule._are_valid_instruments("subscribe", ["000001.XSHE"]) is None
    with pytest.raises(TVInvalidArgument, match="^subscribe: id_or_symbols "):
        rule._are_valid_instruments("subscribe", "000002.XSHE")
