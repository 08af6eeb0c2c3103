"""Order query and cancellation, the universe, the trading calendar and plot, as strategies call
them from inside a phase."""
import datetime

import pandas as pd
import pytest

from tavril.api import core_calls
from tavril.const import EXC_TYPE, EXECUTION_PHASE as P
from tavril.core.subscription_set import StrategyUniverse
from tavril.environment import Environment, make_config
from tavril.events import EVENT, EventBus
from tavril.utils.chart_series import PlotStore
from tavril.utils.exception import EXC_EXT_NAME, TVInvalidArgument

from support.run_fakes import PING_AN, WAN_KE, ZHONG_XING, FakeProxy, FakeUniverse


@pytest.fixture
def on_bar(env, enter):
    enter(P.ON_BAR)
    return env


@pytest.fixture
def instruments_resolver(monkeypatch):
    """The API's own instruments() look-up where the module does not define it: the proxy's."""
    if not hasattr(core_calls, "instruments"):
        monkeypatch.setattr(core_calls, "instruments",
                            lambda text: Environment.get_instance().data_proxy.instruments(text),
                            raising=False)


# ---- order query and cancellation ------------------------------------------------------------------

class Order(object):
    pass


@pytest.mark.parametrize("order", [Order(), None, "not an order", 42])
def test_get_order_gives_back_what_it_is_given(on_bar, order):
    assert core_calls.get_order(order) is order


@pytest.mark.parametrize("open_orders", [[Order(), Order()], [], None])
def test_get_open_orders_is_the_brokers_own_answer(on_bar, open_orders):
    on_bar.broker.open_orders = open_orders
    assert core_calls.get_open_orders() is open_orders


def test_cancel_order_of_nothing_is_the_strategys_key_error(enter, translated):
    enter(P.ON_BAR)  # and no environment at all: nothing may be looked up
    with pytest.raises(KeyError) as info:
        core_calls.cancel_order(None)
    assert info.value.args == ("译:Cancel order fail: invalid order id",)
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.USER_EXC


def test_cancel_order_message_is_english_before_a_locale_is_set(enter):
    enter(P.GLOBAL)
    with pytest.raises(KeyError) as info:
        core_calls.cancel_order(None)
    assert info.value.args == ("Cancel order fail: invalid order id",)


@pytest.mark.parametrize("verdict, cancelled", [(True, 1), (1, 1), (False, 0), (None, 0), ([], 0)])
def test_cancel_order_asks_the_environment_first(on_bar, monkeypatch, verdict, cancelled):
    asked = []

    def can_cancel_order(order):
        asked.append(order)
        return verdict
    monkeypatch.setattr(on_bar, "can_cancel_order", can_cancel_order)
    order = Order()
    assert core_calls.cancel_order(order) is order
    assert asked == [order]
    assert on_bar.broker.cancelled == [order] * cancelled


@pytest.mark.parametrize("phase", [P.GLOBAL, P.AFTER_TRADING])
def test_cancel_order_is_admitted_in_the_global_phase(env, enter, phase):
    enter(phase)
    order = Order()
    assert core_calls.cancel_order(order) is order
    assert env.broker.cancelled == [order]


def test_broker_errors_reach_the_strategy_unmarked(on_bar, monkeypatch):
    error = ValueError("broker down")

    def failing(order):
        raise error
    monkeypatch.setattr(on_bar.broker, "cancel_order", failing)
    with pytest.raises(ValueError) as info:
        core_calls.cancel_order(Order())
    assert info.value is error and not hasattr(error, EXC_EXT_NAME)


# ---- universe --------------------------------------------------------------------------------------

@pytest.fixture
def universe(on_bar):
    on_bar.universe = FakeUniverse({"000001.XSHE", "000024.XSHE"})
    return on_bar.universe


@pytest.mark.parametrize("value, expected", [
    (["000002.XSHE"], {"000002.XSHE"}),
    ("000002.XSHE", {"000002.XSHE"}),
    ("万科A", {"000002.XSHE"}),
    (WAN_KE, {"000002.XSHE"}),
    ([WAN_KE, "中兴通讯", "000002.XSHE"], {"000002.XSHE", "000063.XSHE"}),
    (("000063.XSHE",), {"000063.XSHE"}),
    ({"000063.XSHE", "平安银行"}, {"000063.XSHE", "000001.XSHE"}),
    ([], set()),
])
def test_update_universe_replaces_the_universe(universe, value, expected):
    assert core_calls.update_universe(value) is None
    assert universe.updates == [expected]
    assert type(universe.updates[0]) is set


@pytest.mark.parametrize("value", [
    ["000063.XSHE", "000001.XSHE"],
    ["平安银行", "000063.XSHE", "000001.XSHE", PING_AN, "中兴通讯"],
    ("000001.XSHE", ZHONG_XING),
])
def test_update_universe_with_the_same_ids_changes_nothing(env, enter, value):
    env.universe = FakeUniverse({"000001.XSHE", "000063.XSHE"})
    enter(P.ON_INIT)
    core_calls.update_universe(value)
    assert env.universe.updates == []


def test_an_empty_universe_emptied_again_is_left_alone(on_bar):
    core_calls.update_universe([])
    assert on_bar.universe.updates == []


class Unknown(object):
    pass


@pytest.mark.parametrize("name", ["update_universe", "subscribe", "unsubscribe"])
def test_an_item_of_no_supported_kind_changes_nothing(universe, translated, monkeypatch, name):
    # the rules would refuse it first; with them out of the way the body refuses it itself
    body = core_calls.unwrapper(getattr(core_calls, name))
    with pytest.raises(TVInvalidArgument) as info:
        body(["000002.XSHE", Unknown()])
    assert info.value.args == ("译:unsupported order_book_id type",)
    assert universe.updates == [] and universe.ids == {"000001.XSHE", "000024.XSHE"}


@pytest.mark.parametrize("name", ["subscribe", "unsubscribe"])
def test_subscribe_and_unsubscribe_refuse_a_value_of_no_supported_kind(universe, translated, name):
    body = core_calls.unwrapper(getattr(core_calls, name))
    with pytest.raises(TVInvalidArgument) as info:
        body(42)
    assert info.value.args == ("译:unsupported order_book_id type",)
    assert universe.updates == []


@pytest.mark.parametrize("value", [5, ["nothing"], "nothing", [PING_AN, 5], None])
@pytest.mark.parametrize("name", ["update_universe", "subscribe", "unsubscribe"])
def test_the_rule_refuses_what_names_no_instrument(universe, name, value):
    with pytest.raises(TVInvalidArgument, match="^{}: id_or_symbols ".format(name)):
        getattr(core_calls, name)(value)
    assert universe.updates == []


@pytest.mark.parametrize("value, expected", [
    ("000002.XSHE", {"000001.XSHE", "000024.XSHE", "000002.XSHE"}),
    ("万科A", {"000001.XSHE", "000024.XSHE", "000002.XSHE"}),
    (WAN_KE, {"000001.XSHE", "000024.XSHE", "000002.XSHE"}),
    (["中兴通讯", WAN_KE], {"000001.XSHE", "000024.XSHE", "000002.XSHE", "000063.XSHE"}),
    ("000001.XSHE", {"000001.XSHE", "000024.XSHE"}),  # already there: handed back all the same
    ([], {"000001.XSHE", "000024.XSHE"}),
])
def test_subscribe_adds_and_always_hands_the_universe_back(universe, instruments_resolver, value,
                                                           expected):
    assert core_calls.subscribe(value) is None
    assert universe.updates == [expected]


@pytest.mark.parametrize("value, expected", [
    ("000001.XSHE", {"000024.XSHE"}),
    ("平安银行", {"000024.XSHE"}),
    (PING_AN, {"000024.XSHE"}),
    (["平安银行", WAN_KE], {"000024.XSHE"}),  # one not in the universe: no error
    ("000002.XSHE", {"000001.XSHE", "000024.XSHE"}),
])
def test_unsubscribe_removes_and_always_hands_the_universe_back(universe, instruments_resolver,
                                                                value, expected):
    assert core_calls.unsubscribe(value) is None
    assert universe.updates == [expected]


def test_a_single_text_goes_through_the_published_instruments_lookup(universe, monkeypatch):
    asked = []

    def instruments(text):
        asked.append(text)
        return WAN_KE
    monkeypatch.setattr(core_calls, "instruments", instruments, raising=False)
    core_calls.subscribe("000001.XSHE")
    core_calls.unsubscribe("平安银行")
    assert asked == ["000001.XSHE", "平安银行"]
    assert universe.updates == [{"000001.XSHE", "000024.XSHE", "000002.XSHE"},
                                {"000001.XSHE", "000024.XSHE"}]


def test_subscribe_checks_the_value_once_more_in_its_body(universe, monkeypatch):
    checks = []

    class Rule(object):
        def __init__(self, name):
            self.name = name

        def _are_valid_instruments(self, func_name, value):
            checks.append((self.name, func_name, value))
            raise TVInvalidArgument("refused again")

    value = ["000002.XSHE"]
    body = core_calls.unwrapper(core_calls.subscribe)
    monkeypatch.setattr(core_calls, "verify_that", Rule)
    with pytest.raises(TVInvalidArgument, match="refused again"):
        body(value)
    assert checks == [("id_or_symbols", "subscribe", value)]
    assert universe.updates == []
    core_calls.unwrapper(core_calls.unsubscribe)(value)  # unsubscribe makes no such check
    assert checks == [("id_or_symbols", "subscribe", value)] and len(universe.updates) == 1


def test_universe_functions_work_with_the_environments_own_store(env, enter):
    env.universe = None
    enter(P.ON_INIT)
    core_calls.update_universe(["000001.XSHE"])
    core_calls.subscribe([WAN_KE])
    core_calls.unsubscribe(["平安银行"])
    assert env.get_universe() == {"000002.XSHE"}


# ---- trading calendar ----------------------------------------------------------------------------

DAYS = ["2016-05-05", "20160505", datetime.date(2016, 5, 5), datetime.datetime(2016, 5, 5, 9, 31),
        pd.Timestamp("2016-05-05")]


@pytest.mark.parametrize("day", DAYS, ids=repr)
def test_calendar_queries_hand_the_arguments_on_as_given(env, enter, day):
    enter(P.ON_INIT)
    proxy = env.data_proxy
    assert core_calls.get_trading_dates(day, "20160506") is proxy.answer
    assert core_calls.get_previous_trading_date(day) is proxy.answer
    assert core_calls.get_next_trading_date(day) is proxy.answer
    assert core_calls.get_previous_trading_date(date=day, n=3) is proxy.answer
    assert core_calls.get_next_trading_date(day, 2) is proxy.answer
    assert proxy.calls == [
        ("get_trading_dates", (day, "20160506"), {}),
        ("get_previous_trading_date", (day, 1), {}),
        ("get_next_trading_date", (day, 1), {}),
        ("get_previous_trading_date", (day, 3), {}),
        ("get_next_trading_date", (day, 2), {}),
    ]
    assert type(proxy.calls[0][1][0]) is type(day)


@pytest.mark.parametrize("args, kwargs", [
    ((None, "2016-05-05"), {}),
    (("2016-05-05", None), {}),
    (("2016-05-05",), {"end_date": "not a day"}),
    ((20160505, "2016-05-05"), {}),
])
def test_get_trading_dates_refuses_what_is_no_date(env, enter, args, kwargs):
    enter(P.SCHEDULED)
    with pytest.raises(TVInvalidArgument, match="^get_trading_dates: "):
        core_calls.get_trading_dates(*args, **kwargs)
    assert env.data_proxy.calls == []


@pytest.mark.parametrize("name", ["get_previous_trading_date", "get_next_trading_date"])
@pytest.mark.parametrize("args", [(None,), ("2016-05-05", 0), ("2016-05-05", -2),
                                  ("2016-05-05", 1.0), ("2016-05-05", "1"), ("x",)])
def test_a_neighbouring_day_refuses_bad_days_and_counts(env, enter, name, args):
    enter(P.BEFORE_TRADING)
    with pytest.raises(TVInvalidArgument, match="^{}: ".format(name)):
        getattr(core_calls, name)(*args)
    assert env.data_proxy.calls == []


def test_calendar_queries_take_the_environment_of_each_call(env, enter):
    enter(P.ON_BAR)
    core_calls.get_trading_dates("2016-05-05", "2016-05-06")
    later = Environment(data_proxy=type(env.data_proxy)())
    core_calls.get_trading_dates("2016-05-05", "2016-05-06")
    assert len(env.data_proxy.calls) == 1 and len(later.data_proxy.calls) == 1


def test_calendar_errors_of_the_proxy_pass_through(env, enter, monkeypatch):
    error = LookupError("no calendar")

    def failing(date, n):
        raise error
    monkeypatch.setattr(env.data_proxy, "get_next_trading_date", failing, raising=False)
    enter(P.ON_BAR)
    with pytest.raises(LookupError) as info:
        core_calls.get_next_trading_date("2016-05-05")
    assert info.value is error


# ---- plot ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("phase", [P.ON_BAR, P.ON_TICK, P.SCHEDULED])
@pytest.mark.parametrize("value", [1.5, 3, -0.25])
def test_plot_adds_a_point_at_the_current_bar(env, enter, phase, value):
    env.calendar_dt = datetime.datetime(2016, 5, 5, 15)
    enter(phase)
    assert core_calls.plot("equity", value) is None
    assert core_calls.plot(series_name="cash", value=value) is None
    assert env.plot_store.points == [(env.calendar_dt, "equity", value),
                                     (env.calendar_dt, "cash", value)]


@pytest.mark.parametrize("args", [(1, 1.5), (None, 1.5), ("equity", "1.5"), ("equity", None),
                                  ("equity", True)])
def test_plot_refuses_a_nameless_series_or_a_value_that_is_no_number(env, enter, args):
    enter(P.ON_TICK)
    with pytest.raises(TVInvalidArgument, match="^plot: "):
        core_calls.plot(*args)
    assert env.plot_store.points == []


def test_plot_drops_the_environments_answer(env, enter, monkeypatch):
    monkeypatch.setattr(env, "add_plot", lambda name, value: "stored")
    enter(P.ON_BAR)
    assert core_calls.plot("equity", 1.0) is None


# ---- over the run's own universe and plot store ------------------------------------------------

@pytest.fixture
def run(enter):
    env = Environment(config=make_config(), event_bus=EventBus(), data_proxy=FakeProxy(),
                      plot_store=PlotStore(), calendar_dt=datetime.datetime(2016, 5, 5, 10, 31))
    env.universe = StrategyUniverse()
    env.announced = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED,
                               lambda event: env.announced.append(set(event.universe)))
    enter(P.ON_BAR)
    return env


def test_universe_changes_are_announced_once_each(run, instruments_resolver):
    core_calls.update_universe(["000001.XSHE", "万科A"])
    core_calls.update_universe(["000002.XSHE", PING_AN])  # the same ids
    core_calls.subscribe("000001.XSHE")                  # already there
    core_calls.unsubscribe(["中兴通讯"])                    # never there
    core_calls.subscribe([ZHONG_XING])
    core_calls.unsubscribe("平安银行")
    assert run.announced == [{"000001.XSHE", "000002.XSHE"},
                             {"000001.XSHE", "000002.XSHE", "000063.XSHE"},
                             {"000002.XSHE", "000063.XSHE"}]
    assert run.get_universe() == {"000002.XSHE", "000063.XSHE"}


def test_a_second_point_at_the_same_time_replaces_the_first(run):
    core_calls.plot("equity", 1.0)
    core_calls.plot("equity", 2.0)
    core_calls.plot("cash", 3)
    assert dict(run.plot_store.get_plots()) == {"equity": {run.calendar_dt: 2.0},
                                                "cash": {run.calendar_dt: 3}}
