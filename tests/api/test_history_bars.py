"""history_bars: the end time and flags it hands to the data proxy, by run frequency and phase."""
import datetime as dt
import inspect

import pytest

from support.api_fakes import FakeProxy, environment, phase
from tavril.api import core_calls
from tavril.const import EXC_TYPE, EXECUTION_PHASE as P
from tavril.environment import Environment
from tavril.utils.exception import EXC_EXT_NAME, TVInvalidArgument

TRADING_DT = dt.datetime(2018, 6, 13, 9, 31)   # a Wednesday
CALENDAR_DT = dt.datetime(2018, 6, 13, 9, 32)
PREVIOUS_DAY = dt.date(2018, 6, 12)
DEFAULT_FIELDS = ["datetime", "open", "high", "low", "close", "volume"]


def run(frequency, in_phase, *args, **kwargs):
    """Calls history_bars in a phase of a run at `frequency`; gives the proxy's one call."""
    proxy = FakeProxy()
    environment(proxy, frequency=frequency, trading_dt=TRADING_DT, calendar_dt=CALENDAR_DT)
    with phase(in_phase):
        assert core_calls.history_bars(*args, **kwargs) == "answer"
    [(call_args, call_kwargs)] = proxy.named("history_bars")
    return call_args, call_kwargs


def test_signature_and_documentation():
    sig = inspect.signature(core_calls.history_bars)
    assert str(sig) == ("(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, "
                        "include_now=False, adjust_type='pre')")
    doc = core_calls.history_bars.__doc__
    assert doc.startswith("\n    获取指定合约的历史行情，同时支持日以及分钟历史数据。不能在init中调用。 "
                          "注意，该API会自动跳过停牌数据。\n")
    assert doc.endswith("\n    ")
    assert core_calls.history_bars.__name__ == "history_bars"


def test_default_call_passes_the_resolved_id_the_default_fields_and_four_keywords():
    args, kwargs = run("1d", P.ON_BAR, "平安银行", 5, "1d")
    assert args == ("000001.XSHE", 5, "1d", DEFAULT_FIELDS, CALENDAR_DT)
    assert list(kwargs) == ["skip_suspended", "include_now", "adjust_type", "adjust_orig"]
    assert kwargs == {"skip_suspended": True, "include_now": False, "adjust_type": "pre",
                      "adjust_orig": TRADING_DT}


def test_one_field_name_is_handed_on_as_the_text():
    args, _ = run("1d", P.ON_BAR, "000001.XSHE", 20, "1d", "close")
    assert args[3] == "close"


def test_each_call_gets_a_fresh_default_field_list():
    first, _ = run("1d", P.ON_BAR, "000001.XSHE", 5, "1d")
    first[3].append("changed")
    second, _ = run("1d", P.ON_BAR, "000001.XSHE", 5, "1d")
    assert second[3] == DEFAULT_FIELDS


@pytest.mark.parametrize("run_frequency, in_phase, include_now, end, passed", [
    ("1d", P.BEFORE_TRADING, False, PREVIOUS_DAY, False),
    ("1d", P.BEFORE_TRADING, True, PREVIOUS_DAY, False),
    ("1d", P.ON_BAR, False, CALENDAR_DT, False),
    ("1d", P.ON_BAR, True, CALENDAR_DT, False),
    ("1d", P.AFTER_TRADING, True, CALENDAR_DT, False),
    ("1m", P.BEFORE_TRADING, True, PREVIOUS_DAY, False),
    ("1m", P.ON_BAR, False, PREVIOUS_DAY, False),
    ("1m", P.ON_BAR, True, CALENDAR_DT, True),
    ("tick", P.ON_TICK, False, PREVIOUS_DAY, False),
    ("tick", P.ON_TICK, True, CALENDAR_DT, True),
])
def test_day_history_end_time_and_include_now(run_frequency, in_phase, include_now, end, passed):
    args, kwargs = run(run_frequency, in_phase, "000001.XSHE", 3, "1d", include_now=include_now)
    assert args[4] == end
    assert kwargs["include_now"] is passed
    assert kwargs["adjust_orig"] == TRADING_DT  # the trading time, also when the end moved back


@pytest.mark.parametrize("in_phase, include_now", [(P.ON_BAR, True), (P.BEFORE_TRADING, False)])
def test_minute_history_in_a_minute_run_ends_at_the_calendar_time(in_phase, include_now):
    args, kwargs = run("1m", in_phase, "000001.XSHE", 3, "1m", include_now=include_now)
    assert args[4] == CALENDAR_DT
    assert kwargs["include_now"] is include_now


@pytest.mark.parametrize("frequency", ["1m", "5m"])
def test_minute_history_in_a_daily_run_is_refused_before_the_proxy(frequency):
    proxy = FakeProxy()
    environment(proxy, frequency="1d")
    with phase(P.ON_BAR), pytest.raises(TVInvalidArgument) as info:
        core_calls.history_bars("000001.XSHE", 3, frequency)
    assert str(info.value) == "can not get minute history in day back test"
    assert proxy.named("history_bars") == []


@pytest.mark.parametrize("adjust_type", ["post", "none"])
def test_adjust_type_is_handed_on(adjust_type):
    _, kwargs = run("1d", P.ON_BAR, "000001.XSHE", 3, "1d", adjust_type=adjust_type)
    assert kwargs["adjust_type"] == adjust_type


def test_an_adjust_type_the_rules_let_through_is_refused_by_the_body(monkeypatch):
    proxy = FakeProxy()
    environment(proxy)
    body = inspect.unwrap(core_calls.history_bars)
    with phase(P.ON_BAR), pytest.raises(RuntimeError, match="^invalid adjust_type$") as info:
        body("000001.XSHE", 3, "1d", None, True, False, "forward")
    assert not hasattr(info.value, EXC_EXT_NAME)
    assert proxy.named("history_bars") == []


@pytest.mark.parametrize("in_phase", [P.ON_INIT, P.GLOBAL, P.FINALIZED])
def test_refused_outside_its_phases_before_any_rule(in_phase):
    proxy = FakeProxy()
    environment(proxy)
    with phase(in_phase), pytest.raises(RuntimeError) as info:
        core_calls.history_bars(12345, -1, "bad")
    assert str(info.value) == "You cannot call history_bars when executing %s" % in_phase.value
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.USER_EXC
    assert proxy.calls == []


@pytest.mark.parametrize("args, kwargs", [
    (("nothing.XSHE", 3, "1d"), {}),
    (("000001.XSHE", 0, "1d"), {}),
    (("000001.XSHE", 3.0, "1d"), {}),
    (("000001.XSHE", 3, "1w"), {}),
    (("000001.XSHE", 3, "1d", "closing"), {}),
    (("000001.XSHE", 3, "1d"), {"skip_suspended": 1}),
    (("000001.XSHE", 3, "1d"), {"include_now": None}),
    (("000001.XSHE", 3, "1d"), {"adjust_type": "forward"}),
])
def test_rules_refuse_bad_arguments_before_the_body(args, kwargs):
    proxy = FakeProxy()
    environment(proxy)
    with phase(P.ON_BAR), pytest.raises(TVInvalidArgument):
        core_calls.history_bars(*args, **kwargs)
    assert proxy.named("history_bars") == []


def test_too_many_arguments_is_the_host_error_naming_the_function():
    environment()
    with phase(P.ON_BAR), pytest.raises(TypeError, match="history_bars"):
        core_calls.history_bars("000001.XSHE", 3, "1d", None, True, False, "pre", "extra")


def test_the_environment_is_looked_up_through_the_module_at_each_call(monkeypatch):
    proxy = FakeProxy()
    env = environment(proxy)

    class Other(object):
        @staticmethod
        def get_instance():
            return env

    Environment.set_instance(None)
    monkeypatch.setattr(core_calls, "Environment", Other)
    # the argument rules read the runner's own environment; an Instrument needs no look-up there
    instrument = proxy.catalogue[0]
    with phase(P.ON_BAR):
        core_calls.history_bars(instrument, 3, "1d")
    [(args, _)] = proxy.named("history_bars")
    assert args[0] == "000001.XSHE"
