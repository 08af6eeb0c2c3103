"""The strategy API module's frame: what it imports and publishes, registration, the error
classifier, the phase guards in front of the argument rules, and the argument helpers."""
import collections.abc
import datetime
import functools
import inspect
import sys
import traceback
import types

import dateutil.parser
import pandas as pd
import pytest
import six

import tavril.api.names
import tavril.const as const
import tavril.model.instrument as instrument_module
import tavril.utils as utils
import tavril.utils.exception as exception
from tavril.api import core_calls
from tavril.const import EXC_TYPE, EXECUTION_PHASE as P
from tavril.environment import Environment
from tavril.events import EVENT
from tavril.model.order import LimitOrder, MarketOrder, OrderStyle
from tavril.phase_guard import ExecutionContext
from tavril.utils.exception import EXC_EXT_NAME, TVInvalidArgument, patch_user_exc
from tavril.utils.i18n import gettext
from tavril.utils.logger import user_log
from tavril.utils.param_rules import apply_rules, verify_that

from support.run_fakes import PING_AN

REEXPORTED = ["logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS",
              "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"]
API_FUNCTIONS = ["get_order", "get_open_orders", "cancel_order", "update_universe", "subscribe",
                 "unsubscribe", "get_yield_curve", "history_bars", "all_instruments", "instruments",
                 "sector", "industry", "get_trading_dates", "get_previous_trading_date",
                 "get_next_trading_date", "get_dividend", "plot", "current_snapshot"]
BUILT_HERE = ["get_order", "get_open_orders", "cancel_order", "update_universe", "subscribe",
              "unsubscribe", "get_trading_dates", "get_previous_trading_date",
              "get_next_trading_date", "plot"]


def mark_of(exc):
    return getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET)


# ---- what the module holds ---------------------------------------------------------------------

def test_module_attributes_in_load_order():
    imports = ["datetime", "inspect", "sys", "Iterable", "wraps", "FunctionType", "pd", "six",
               "parse", "ExecutionContext", "_", "EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS",
               "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "MATCHING_TYPE", "RUN_TYPE", "EVENT",
               "SectorCodeItem", "IndustryCodeItem", "Instrument", "sector_code", "industry_code",
               "names", "Environment", "to_industry_code", "to_sector_name", "unwrapper",
               "patch_user_exc", "patch_system_exc", "EXC_EXT_NAME", "TVInvalidArgument", "logger",
               "apply_rules", "verify_that", "MarketOrder", "LimitOrder", "OrderStyle"]
    frame = ["__all__", "decorate_api_exc", "api_exc_patch", "register_api", "export_as_api",
             "assure_order_book_id", "cal_style"]
    functions = API_FUNCTIONS[:]
    functions.insert(functions.index("get_dividend"), "to_date")
    expected = imports + frame + functions
    names = [k for k in vars(core_calls) if not k.startswith("__") or k == "__all__"]
    assert names == [k for k in expected if hasattr(core_calls, k)]
    assert set(imports + frame + BUILT_HERE + ["to_date"]) <= set(names)


def test_imports_are_the_named_objects():
    assert core_calls.datetime is datetime and core_calls.inspect is inspect
    assert core_calls.sys is sys and core_calls.Iterable is collections.abc.Iterable
    assert core_calls.wraps is functools.wraps and core_calls.FunctionType is types.FunctionType
    assert core_calls.pd is pd and core_calls.six is six and core_calls.parse is dateutil.parser.parse
    assert core_calls.ExecutionContext is ExecutionContext and core_calls._ is gettext
    for name in ["EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT",
                 "ORDER_TYPE", "MATCHING_TYPE", "RUN_TYPE"]:
        assert getattr(core_calls, name) is getattr(const, name)
    assert core_calls.EVENT is EVENT
    assert core_calls.sector_code is instrument_module.SectorCode
    assert core_calls.industry_code is instrument_module.IndustryCode
    assert core_calls.Instrument is instrument_module.Instrument
    assert core_calls.names is tavril.api.names and core_calls.Environment is Environment
    assert core_calls.unwrapper is utils.unwrapper and core_calls.to_sector_name is utils.to_sector_name
    assert core_calls.patch_system_exc is exception.patch_system_exc
    assert core_calls.logger is user_log
    assert core_calls.apply_rules is apply_rules and core_calls.verify_that is verify_that
    assert core_calls.OrderStyle is OrderStyle and core_calls.LimitOrder is LimitOrder


def test_public_names_are_the_reexports_then_the_api_functions_in_definition_order():
    published = core_calls.__all__
    assert type(published) is list
    assert published[:12] == REEXPORTED
    assert published[12:] == [name for name in API_FUNCTIONS if hasattr(core_calls, name)]
    assert set(BUILT_HERE) <= set(published)
    for name in published:
        assert hasattr(core_calls, name)


@pytest.mark.parametrize("name", BUILT_HERE)
def test_api_functions_are_phase_guards_over_the_body(name):
    published = getattr(core_calls, name)
    assert not isinstance(published, types.FunctionType)  # so no classifier was put around it
    assert published.__name__ == name
    body = utils.unwrapper(published)
    assert body is not published and body.__name__ == name
    assert body.__module__ == "tavril.api.core_calls"
    assert published.__doc__ == body.__doc__
    ruled = published.__wrapped__
    if name in ("get_order", "get_open_orders", "cancel_order"):
        assert ruled is body  # no argument rules
    else:
        assert isinstance(ruled, types.FunctionType) and ruled.__wrapped__ is body


@pytest.mark.parametrize("name, signature", [
    ("get_order", "(order)"),
    ("get_open_orders", "()"),
    ("cancel_order", "(order)"),
    ("update_universe", "(id_or_symbols)"),
    ("subscribe", "(id_or_symbols)"),
    ("unsubscribe", "(id_or_symbols)"),
    ("get_trading_dates", "(start_date, end_date)"),
    ("get_previous_trading_date", "(date, n=1)"),
    ("get_next_trading_date", "(date, n=1)"),
    ("plot", "(series_name, value)"),
    ("decorate_api_exc", "(func)"),
    ("api_exc_patch", "(func)"),
    ("register_api", "(name, func)"),
    ("export_as_api", "(func)"),
    ("assure_order_book_id", "(id_or_ins)"),
    ("cal_style", "(price, style)"),
    ("to_date", "(date)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(core_calls, name))) == signature


UNIVERSE_FIELDS = (
    "    :param id_or_symbols: 标的物\n"
    "    :type id_or_symbols: :class:`~Instrument` object | `str` | List[:class:`~Instrument`] "
    "| List[`str`]\n"
    "    ")


@pytest.mark.parametrize("name, doc", [
    ("get_order", None),
    ("get_open_orders",
     "\n    获取当日未成交订单数据\n\n    :return: List[:class:`~Order` object]\n    "),
    ("cancel_order",
     "\n    撤单\n\n    :param order: 需要撤销的order对象\n    :type order: :class:`~Order` object\n    "),
    ("update_universe",
     "\n    该方法用于更新现在关注的证券的集合（e.g.：股票池）。PS：会在下一个bar事件触发时候产生（新的关注的股"
     "票池更新）效果。并且update_universe会是覆盖（overwrite）的操作而不是在已有的股票池的基础上进行增量添加"
     "。比如已有的股票池为['000001.XSHE', '000024.XSHE']然后调用了update_universe(['000030.XSHE'])之后"
     "，股票池就会变成000030.XSHE一个股票了，随后的数据更新也只会跟踪000030.XSHE这一个股票了。\n\n"
     + UNIVERSE_FIELDS),
    ("subscribe",
     "\n    订阅合约行情。该操作会导致合约池内合约的增加，从而影响handle_bar中处理bar数据的数量。\n\n"
     "    需要注意，用户在初次编写策略时候需要首先订阅合约行情，否则handle_bar不会被触发。\n\n"
     + UNIVERSE_FIELDS),
    ("unsubscribe",
     "\n    取消订阅合约行情。取消订阅会导致合约池内合约的减少，如果当前合约池中没有任何合约，则策略直接退出。\n\n"
     + UNIVERSE_FIELDS),
    ("plot",
     "\n    Add a point to custom series.\n    :param str series_name: the name of custom series\n"
     "    :param float value: the value of the series in this time\n    :return: None\n    "),
])
def test_documentation_texts(name, doc):
    assert getattr(core_calls, name).__doc__ == doc


@pytest.mark.parametrize("name, first, example", [
    ("get_trading_dates", "获取某个国家市场的交易日列表（起止日期加入判断）。目前仅支持中国市场。",
     "[In]get_trading_dates(start_date='2016-05-05', end_date='20160505')"),
    ("get_previous_trading_date", "获取指定日期的之前的第 n 个交易日。",
     "[In]get_previous_trading_date(date='2016-05-02')"),
    ("get_next_trading_date", "获取指定日期之后的第 n 个交易日",
     "[In]get_next_trading_date(date='2016-05-01')"),
])
def test_calendar_documentation_layout(name, first, example):
    doc = getattr(core_calls, name).__doc__
    assert doc.startswith("\n    " + first + "\n\n    :param ")
    assert doc.endswith("\n    ")
    lines = doc.split("\n")[1:-1]
    assert all(line == "" or line.startswith("    ") for line in lines)
    block = lines.index("    ..  code-block:: python3")
    assert lines[block + 1:block + 4] == ["        :linenos:", "", "        " + example]
    assert lines[block + 4] == "        [Out]"
    assert "    :param n:" in lines or name == "get_trading_dates"


# ---- registration ------------------------------------------------------------------------------

def test_export_as_api_publishes_a_native_function_as_it_is(restored_module):
    guarded = ExecutionContext.enforce_phase(P.ON_BAR)(len)
    guarded.__name__ = "my_len"
    assert core_calls.export_as_api(guarded) is guarded
    assert core_calls.my_len is guarded
    assert core_calls.__all__[-1] == "my_len"


def test_export_as_api_wraps_an_interpreted_function_in_the_classifier(restored_module):
    def my_api(a, b=2):
        """Doc."""
        return a + b

    published = core_calls.export_as_api(my_api)
    assert published is not my_api and not isinstance(published, types.FunctionType)
    assert published.__name__ == "my_api" and published.__doc__ == "Doc."
    assert published.__wrapped__ is my_api
    assert core_calls.my_api is published and core_calls.__all__[-1] == "my_api"
    assert published(1, b=5) == 6
    assert str(inspect.signature(published)) == "(a, b=2)"


def test_register_api_binds_the_object_itself_and_appends_each_time(restored_module):
    thing = object()
    before = len(core_calls.__all__)
    assert core_calls.register_api("thing", thing) is None
    assert core_calls.thing is thing
    other = [1]
    core_calls.register_api("thing", other)
    assert core_calls.thing is other
    assert core_calls.__all__[before:] == ["thing", "thing"]


def test_the_public_name_list_is_never_replaced(restored_module):
    published = core_calls.__all__
    core_calls.register_api("x", 1)
    core_calls.export_as_api(lambda: None)
    assert core_calls.__all__ is published and published[-2:] == ["x", "<lambda>"]


# ---- the checked flag and the classifier ---------------------------------------------------------

def plain(a, b=1):
    return a


def wrapper_over(inner, flag=None):
    @functools.wraps(inner)
    def outer(*args, **kwargs):
        return inner(*args, **kwargs)
    if flag is not None:
        outer._tv_exception_checked = flag
    return outer


def flagged(func, flag):
    func = functools.wraps(func)(lambda *args, **kwargs: func(*args, **kwargs))
    func._tv_exception_checked = flag
    return func


@pytest.mark.parametrize("make, wrapped", [
    (lambda: flagged(plain, True), False),
    (lambda: flagged(plain, 1), False),
    (lambda: wrapper_over(flagged(plain, True)), False),  # the flag further down the chain
    (lambda: wrapper_over(wrapper_over(flagged(plain, "yes"))), False),
    (lambda: flagged(plain, False), True),
    (lambda: flagged(plain, 0), True),
    (lambda: wrapper_over(wrapper_over(plain, False)), True),
    (lambda: wrapper_over(plain), True),
])
def test_decorate_api_exc_skips_functions_checked_anywhere_down_the_chain(make, wrapped):
    func = make()
    result = core_calls.decorate_api_exc(func)
    assert (result is not func) == wrapped
    if wrapped:
        assert result.__wrapped__ is func and result.__name__ == func.__name__


@pytest.mark.parametrize("flag", [True, False, None])
def test_decorate_api_exc_leaves_native_functions_alone(flag):
    native = core_calls.plot  # the phase guard's wrapper
    if flag is None:
        assert core_calls.decorate_api_exc(native) is native
        assert core_calls.api_exc_patch(native) is native
    else:
        other = ExecutionContext.enforce_phase(P.ON_BAR)(len)
        other._tv_exception_checked = flag
        assert core_calls.decorate_api_exc(other) is other


def test_decorate_api_exc_ends_on_a_wrapper_loop():
    a = wrapper_over(plain)
    b = wrapper_over(a)
    a.__wrapped__ = b  # a -> b -> a
    deco = core_calls.decorate_api_exc(b)
    assert deco is not b and deco.__wrapped__ is b


def test_api_exc_patch_wraps_only_interpreted_functions():
    assert core_calls.api_exc_patch(len) is len
    bound = PING_AN.days_from_listed
    assert core_calls.api_exc_patch(bound) is bound
    deco = core_calls.api_exc_patch(plain)
    assert deco.__wrapped__ is plain and deco.__qualname__ == "plain"
    # a checked flag does not matter here
    assert core_calls.api_exc_patch(flagged(plain, True)) is not plain


class Marked(Exception):
    pass


def raiser(exc):
    def body(a, b=1):
        raise exc
    return body


def already_marked():
    return patch_user_exc(Marked("user's"))


@pytest.mark.parametrize("make_exc, mark", [
    (lambda: ValueError("inside"), EXC_TYPE.SYSTEM_EXC),
    (lambda: TypeError("inside, with fitting arguments"), EXC_TYPE.SYSTEM_EXC),
    (lambda: KeyError("k"), EXC_TYPE.SYSTEM_EXC),
    (already_marked, EXC_TYPE.USER_EXC),
])
def test_classifier_marks_unmarked_errors_as_the_engines(make_exc, mark):
    exc = make_exc()
    deco = core_calls.decorate_api_exc(raiser(exc))
    with pytest.raises(type(exc)) as info:
        deco(1, b=2)
    assert info.value is exc and mark_of(exc) == mark


def test_classifier_passes_argument_errors_through_unmarked():
    exc = TVInvalidArgument("refused")
    deco = core_calls.decorate_api_exc(raiser(exc))
    with pytest.raises(TVInvalidArgument) as info:
        deco(1)
    assert info.value is exc and not hasattr(exc, EXC_EXT_NAME)


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_classifier_lets_signals_through_untouched(exc_type):
    exc = exc_type()
    deco = core_calls.decorate_api_exc(raiser(exc))
    with pytest.raises(exc_type) as info:
        deco(1)
    assert info.value is exc and not hasattr(exc, EXC_EXT_NAME)


def ruled_plain():
    return apply_rules(verify_that("a").is_instance_of(int))(plain)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),                      # missing
    ((1, 2, 3), {}),               # surplus
    ((1,), {"c": 3}),              # unexpected keyword
    ((1,), {"a": 1}),              # given twice
])
def test_classifier_blames_the_strategy_for_arguments_that_do_not_fit(args, kwargs):
    deco = core_calls.decorate_api_exc(ruled_plain())
    with pytest.raises(TypeError) as info:
        deco(*args, **kwargs)
    exc = info.value
    assert mark_of(exc) == EXC_TYPE.USER_EXC
    assert "plain()" in str(exc)
    # the traceback the error had when the call was refused, not one of the binding
    names = [entry.name for entry in traceback.extract_tb(exc.__traceback__)]
    assert names[0] == "test_classifier_blames_the_strategy_for_arguments_that_do_not_fit"
    assert "getcallargs" not in names
    assert exc.__cause__ is None
    assert isinstance(exc.__context__, TypeError) and exc.__context__ is not exc


def test_classifier_binds_to_the_innermost_body():
    # the wrapper takes anything; the body under it decides what fits
    deco = core_calls.decorate_api_exc(wrapper_over(wrapper_over(plain)))
    with pytest.raises(TypeError) as info:
        deco(1, 2, 3)
    assert mark_of(info.value) == EXC_TYPE.USER_EXC


def test_classifier_passes_keywords_as_a_copy():
    seen = {}

    def body(**kwargs):
        seen["kwargs"] = kwargs
        kwargs["added"] = True
        return kwargs

    deco = core_calls.decorate_api_exc(body)
    given = {"x": 1}
    assert deco(**given) == {"x": 1, "added": True}
    assert given == {"x": 1}


def test_a_binding_failure_of_another_kind_replaces_the_error():
    body = wrapper_over(plain)
    body.__wrapped__ = body  # unwrapper refuses a loop with ValueError

    def failing(*args, **kwargs):
        raise TypeError("from inside")
    failing.__wrapped__ = body
    deco = core_calls.decorate_api_exc(failing)
    with pytest.raises(ValueError) as info:
        deco(1)
    assert isinstance(info.value.__context__, TypeError)
    assert str(info.value.__context__) == "from inside"


def test_classifier_reads_the_module_globals_at_call_time(monkeypatch):
    marked = []
    monkeypatch.setattr(core_calls, "patch_system_exc", marked.append)
    deco = core_calls.decorate_api_exc(raiser(ValueError("x")))
    with pytest.raises(ValueError):
        deco(1)
    assert len(marked) == 1 and not hasattr(marked[0], EXC_EXT_NAME)


# ---- phase guards before argument rules ---------------------------------------------------------

ALLOWED = {
    "get_order": {P.BEFORE_TRADING, P.OPEN_AUCTION, P.ON_BAR, P.ON_TICK, P.AFTER_TRADING,
                  P.SCHEDULED},
    "cancel_order": {P.GLOBAL, P.BEFORE_TRADING, P.OPEN_AUCTION, P.ON_BAR, P.ON_TICK,
                     P.AFTER_TRADING, P.SCHEDULED},
    "update_universe": {P.ON_INIT, P.BEFORE_TRADING, P.OPEN_AUCTION, P.ON_BAR, P.ON_TICK,
                        P.AFTER_TRADING, P.SCHEDULED},
    "plot": {P.ON_BAR, P.ON_TICK, P.SCHEDULED},
}
for _name in ("get_open_orders",):
    ALLOWED[_name] = ALLOWED["get_order"]
for _name in ("subscribe", "unsubscribe", "get_trading_dates", "get_previous_trading_date",
              "get_next_trading_date"):
    ALLOWED[_name] = ALLOWED["update_universe"]

# a call that passes the rules and the body in every phase that admits it
GOOD_CALLS = {
    "get_order": ("o",),
    "get_open_orders": (),
    "cancel_order": ("o",),
    "update_universe": (["000001.XSHE"],),
    "subscribe": (["000001.XSHE"],),
    "unsubscribe": (["000001.XSHE"],),
    "get_trading_dates": ("2016-05-05", "20160505"),
    "get_previous_trading_date": ("2016-05-05",),
    "get_next_trading_date": ("2016-05-05",),
    "plot": ("equity", 1.5),
}
# a call that its rules refuse (None where there are no rules)
BAD_CALLS = {
    "update_universe": (5,),
    "subscribe": (["nothing"],),
    "unsubscribe": (None,),
    "get_trading_dates": (None, "20160505"),
    "get_previous_trading_date": ("2016-05-05", 0),
    "get_next_trading_date": ("2016-05-05", 1.0),
    "plot": (1, 1.5),
}


@pytest.mark.parametrize("name", BUILT_HERE)
@pytest.mark.parametrize("phase", list(P), ids=lambda p: p.name)
def test_each_function_runs_only_in_its_phases(env, enter, name, phase):
    enter(phase)
    api = getattr(core_calls, name)
    if phase in ALLOWED[name]:
        api(*GOOD_CALLS[name])
        return
    with pytest.raises(RuntimeError) as info:
        api(*GOOD_CALLS[name])
    assert info.value.args == ("You cannot call {} when executing {}".format(name, phase.value),)
    assert mark_of(info.value) == EXC_TYPE.USER_EXC


@pytest.mark.parametrize("name", sorted(BAD_CALLS))
def test_a_refused_phase_is_reported_before_any_rule_runs(env, enter, name):
    enter(P.FINALIZED)
    with pytest.raises(RuntimeError, match="^You cannot call "):
        getattr(core_calls, name)(*BAD_CALLS[name])
    ExecutionContext.stack.stack.clear()
    enter(P.SCHEDULED)
    with pytest.raises(TVInvalidArgument):
        getattr(core_calls, name)(*BAD_CALLS[name])
    assert env.data_proxy.calls == [] and env.universe.updates == []
    assert env.plot_store.points == []


def test_the_refusal_quotes_the_translated_template(env, enter, monkeypatch):
    import tavril.phase_guard as phase_guard
    monkeypatch.setattr(phase_guard, "_", lambda text: "不能调用 %s，当前 %s")
    enter(P.BEFORE_TRADING)
    with pytest.raises(RuntimeError, match=r"^不能调用 plot，当前 \[日内交易前\]$"):
        core_calls.plot("equity", 1.0)
    assert env.plot_store.points == []


def test_outside_any_phase_the_call_fails_unmarked(env):
    with pytest.raises(RuntimeError, match="^stack is empty$") as info:
        core_calls.get_trading_dates("2016-05-05", "2016-05-06")
    assert mark_of(info.value) == EXC_TYPE.NOTSET


# ---- argument helpers ------------------------------------------------------------------------------

def test_assure_order_book_id_takes_an_instruments_own_id_without_asking(env):
    env.data_proxy = None  # any look-up would fail
    assert core_calls.assure_order_book_id(PING_AN) == "000001.XSHE"


@pytest.mark.parametrize("text, expected", [
    ("000001.XSHE", "000001.XSHE"),
    ("平安银行", "000001.XSHE"),
    ("万科A", "000002.XSHE"),
])
def test_assure_order_book_id_resolves_ids_and_symbols_through_the_proxy(env, text, expected):
    assert core_calls.assure_order_book_id(text) == expected


@pytest.mark.parametrize("value", [1, ["000001.XSHE"], ("000001.XSHE",), None, b"000001.XSHE"])
def test_assure_order_book_id_refuses_other_values(env, translated, value):
    with pytest.raises(TVInvalidArgument) as info:
        core_calls.assure_order_book_id(value)
    assert info.value.args == ("译:unsupported order_book_id type",)


def test_assure_order_book_id_of_an_unknown_text_fails_reading_nothing(env):
    with pytest.raises(AttributeError):
        core_calls.assure_order_book_id("nothing")


class MyStyle(OrderStyle):
    pass


MY_STYLE = MyStyle()
A_LIMIT = LimitOrder(9.5)


@pytest.mark.parametrize("price, style, expected", [
    (None, None, MarketOrder()),
    (10.5, None, LimitOrder(10.5)),
    (0, None, LimitOrder(0)),
    (A_LIMIT, None, A_LIMIT),          # a style in the price position
    (10.5, MY_STYLE, MY_STYLE),        # the price dropped
    (None, A_LIMIT, A_LIMIT),
    (A_LIMIT, MY_STYLE, MY_STYLE),
])
def test_cal_style(price, style, expected):
    result = core_calls.cal_style(price, style)
    assert result == expected and type(result) is type(expected)
    if isinstance(expected, (MyStyle,)) or expected is A_LIMIT:
        assert result is expected


def test_cal_style_makes_a_new_market_order_each_time():
    assert core_calls.cal_style(None, None) is not core_calls.cal_style(None, None)


@pytest.mark.parametrize("style", ["limit", 10.5, MarketOrder])
def test_cal_style_refuses_a_style_of_another_kind_with_a_bare_error(style):
    with pytest.raises(RuntimeError) as info:
        core_calls.cal_style(10.5, style)
    assert info.value.args == ()


def test_cal_style_leaves_the_price_check_to_the_limit_order():
    with pytest.raises(TVInvalidArgument):
        core_calls.cal_style(-1, None)


A_DAY = datetime.date(2016, 5, 5)


@pytest.mark.parametrize("value", [
    "20160505", "2016-05-05", "2016/5/5",
    datetime.datetime(2016, 5, 5, 14, 30), pd.Timestamp("2016-05-05 14:30"),
])
def test_to_date_gives_the_day(value):
    result = core_calls.to_date(value)
    assert result == A_DAY and type(result) is datetime.date


def test_to_date_gives_a_date_back_as_it_is():
    assert core_calls.to_date(A_DAY) is A_DAY


@pytest.mark.parametrize("value, text", [
    (20160505, "20160505"), (None, "None"), (1.5, "1.5"), ([], "[]")])
def test_to_date_refuses_other_values_untranslated(translated, value, text):
    with pytest.raises(TVInvalidArgument) as info:
        core_calls.to_date(value)
    assert info.value.args == ("unknown date value: " + text,)


def test_to_date_passes_on_the_parsers_error():
    with pytest.raises(dateutil.parser.ParserError):
        core_calls.to_date("not a day")


class FailingDay(datetime.date):
    def date(self):
        raise KeyError("broken")


def test_to_date_catches_only_the_missing_date_method():
    with pytest.raises(KeyError):
        core_calls.to_date(FailingDay(2016, 5, 5))
