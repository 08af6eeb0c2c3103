"""The strategy context, its text form and saved state, and the run information record."""
import inspect
import pickle
from types import SimpleNamespace

import pytest
import six

import tavril.core.run_view as run_view
from support.recorder import LogRecorder
from tavril.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE
from tavril.core.run_view import RunInfo, StrategyContext
from tavril.environment import Environment, make_config
from tavril.utils import logger
from tavril.utils.i18n import gettext
from tavril.utils.repr import property_repr

RUN_INFO_DOCS = [
    ("start_date", "[datetime.date] 策略的开始日期"),
    ("end_date", "[datetime.date] 策略的结束日期"),
    ("frequency", "[str] 策略频率，'1d'或'1m'"),
    ("stock_starting_cash", "[float] 股票账户初始资金"),
    ("future_starting_cash", "[float] 期货账户初始资金"),
    ("benchmark", "[str] 基准合约代码"),
    ("margin_multiplier", "[float] 保证金倍率"),
    ("run_type", "[str] 运行类型"),
]
CONTEXT_PROPERTIES = ["universe", "now", "run_info", "portfolio", "stock_account", "future_account",
                      "config", "slippage", "benchmark", "margin_rate", "commission",
                      "stock_portfolio", "future_portfolio"]


@pytest.fixture(autouse=True)
def no_environment():
    Environment.set_instance(None)
    yield
    Environment.set_instance(None)


@pytest.fixture
def logs(monkeypatch):
    """The user-facing and system logs of the module, recorded."""
    user, system = LogRecorder(), LogRecorder()
    monkeypatch.setattr(run_view, "user_system_log", user)
    monkeypatch.setattr(run_view, "system_log", system)
    return SimpleNamespace(user=user, system=system)


def unpicklable():
    return lambda: None


def test_module_binds_its_imports_then_the_two_classes():
    names = [k for k in vars(run_view) if not k.startswith("__")]
    assert names == ["six", "pickle", "DEFAULT_ACCOUNT_TYPE", "Environment", "user_system_log",
                     "system_log", "_", "property_repr", "RunInfo", "StrategyContext"]
    assert run_view.six is six and run_view.pickle is pickle
    assert run_view.DEFAULT_ACCOUNT_TYPE is DEFAULT_ACCOUNT_TYPE
    assert run_view.Environment is Environment and run_view._ is gettext
    assert run_view.user_system_log is logger.user_system_log
    assert run_view.system_log is logger.system_log


def test_run_info_class_members_and_documentation():
    assert RunInfo.__bases__ == (object,) and RunInfo.__module__ == "tavril.core.run_view"
    assert RunInfo.__doc__ == "\n    策略运行信息\n    "
    assert RunInfo.__dict__["__repr__"] is property_repr
    members = [k for k in vars(RunInfo) if not k.startswith("__") or k in ("__repr__", "__init__")]
    assert members == ["__repr__", "__init__"] + [name for name, _ in RUN_INFO_DOCS]
    for name, doc in RUN_INFO_DOCS:
        prop = RunInfo.__dict__[name]
        assert isinstance(prop, property) and prop.fset is None
        assert prop.__doc__ == "\n        {}\n        ".format(doc)
    assert list(inspect.signature(RunInfo).parameters) == ["config"]


def test_run_info_copies_the_configuration_unchanged():
    dates = object(), object()
    config = make_config(start_date=dates[0], end_date=dates[1], frequency="1m",
                         accounts={"STOCK": 1e6, "FUTURE": 5}, benchmark="000300.XSHG",
                         margin_multiplier=1.5, run_type=RUN_TYPE.PAPER_TRADING)
    info = RunInfo(config=config)
    assert info.start_date is dates[0] and info.end_date is dates[1]
    assert (info.frequency, info.stock_starting_cash, info.future_starting_cash, info.benchmark,
            info.margin_multiplier, info.run_type) == ("1m", 1e6, 5, "000300.XSHG", 1.5,
                                                        RUN_TYPE.PAPER_TRADING)
    assert list(vars(info)) == ["_" + name for name, _ in RUN_INFO_DOCS]
    config.base.benchmark = "other"
    assert info.benchmark == "000300.XSHG"  # a snapshot
    with pytest.raises(AttributeError):
        info.benchmark = "x"


def test_run_info_missing_accounts_are_integer_zero_and_text_form_follows_the_table():
    info = RunInfo(make_config(accounts={}, benchmark="000300.XSHG", run_type="b"))
    assert info.stock_starting_cash == 0 and type(info.stock_starting_cash) is int
    assert info.future_starting_cash == 0
    assert repr(info) == str(info) == (
        "RunInfo({'start_date': None, 'end_date': None, 'frequency': '1d', "
        "'stock_starting_cash': 0, 'future_starting_cash': 0, 'benchmark': '000300.XSHG', "
        "'margin_multiplier': 1, 'run_type': 'b'})")


def test_run_info_needs_every_configured_attribute():
    base = vars(make_config().base)
    del base["benchmark"]
    with pytest.raises(AttributeError):
        RunInfo(SimpleNamespace(base=SimpleNamespace(**base)))
    with pytest.raises(AttributeError):
        RunInfo(object())


def test_context_class_members_and_documentation():
    assert StrategyContext.__bases__ == (object,) and StrategyContext.__doc__ is None
    members = [k for k in vars(StrategyContext)
               if k not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert members == ["__repr__", "__init__", "get_state", "set_state"] + CONTEXT_PROPERTIES
    for name in CONTEXT_PROPERTIES:
        assert isinstance(StrategyContext.__dict__[name], property)
        assert StrategyContext.__dict__[name].fset is None
    documented = {name: StrategyContext.__dict__[name].__doc__ for name in CONTEXT_PROPERTIES}
    assert documented.pop("now") == "\n        [datetime.datetime] 当前 Bar 所对应的时间\n        "
    assert documented.pop("run_info") == "\n        [:class:`~RunInfo`] 运行信息\n        "
    universe = inspect.cleandoc(documented.pop("universe")).split("\n")
    assert universe[:3] == ["list[`str`]", "",
                            "在运行 :func:`update_universe`, :func:`subscribe` 或者 "
                            ":func:`unsubscribe` 的时候，合约池会被更新。"]
    assert universe[4].startswith("需要注意，") and universe[4].endswith("是handle_bar被触发的依据。")
    portfolio = documented.pop("portfolio")
    assert portfolio.endswith("\n\n        ")
    lines = inspect.cleandoc(portfolio).split("\n")
    assert lines[:2] == ["[:class:`~Portfolio`] 投资组合", ""]
    assert lines[2].startswith("===") and lines[4] == lines[2] and lines[-1] == lines[2]
    assert lines[3].split() == ["属性", "类型", "注释"]
    assert [line.split()[:2] for line in lines[5:-1]][:2] == [["accounts", "dict"],
                                                              ["start_date", "datetime.datetime"]]
    assert [line.split()[0] for line in lines[5:-1]][-2:] == ["cash", "market_value"]
    assert len(lines) == 5 + 12 + 1
    assert set(documented.values()) == {None}
    for name in ("__repr__", "__init__", "get_state", "set_state"):
        assert StrategyContext.__dict__[name].__doc__ is None


def test_text_form_skips_callables_first_then_private_names():
    context = StrategyContext()
    assert repr(context) == str(context) == "Context({})"
    context.b = [1, "x"]
    context._hidden = 3
    context.f = len
    context.cls = int
    context.a = "s"
    assert repr(context) == "Context({b = [1, 'x'], a = 's'})"


def test_state_holds_each_public_attribute_pickled_apart_in_dictionary_order(logs):
    context = StrategyContext()
    assert context.get_state() == pickle.dumps({})
    context.z = 1
    context._private = 2
    context.func = len
    context.a = {"k": [1.5]}
    state = context.get_state()
    assert state == pickle.dumps({"z": pickle.dumps(1), "func": pickle.dumps(len),
                                  "a": pickle.dumps({"k": [1.5]})})
    assert list(pickle.loads(state)) == ["z", "func", "a"]
    assert logs.user.calls == []


def test_unpicklable_attribute_is_left_out_with_one_warning(logs):
    context = StrategyContext()
    context.first = 1
    context.bad = unpicklable()
    context.last = 2
    state = pickle.loads(context.get_state())
    assert list(state) == ["first", "last"]
    assert logs.user.texts() == [("warn", ("context.{} can not pickle", "bad"))]
    assert isinstance(logs.user.calls[0][2], (pickle.PicklingError, AttributeError))


def test_interrupt_while_pickling_passes_out():
    class Stop(object):
        def __reduce__(self):
            raise KeyboardInterrupt

    context = StrategyContext()
    context.stop = Stop()
    with pytest.raises(KeyboardInterrupt):
        context.get_state()


def test_round_trip_replaces_named_attributes_and_leaves_the_rest(logs):
    source = StrategyContext()
    source.count = 3
    source.items = ["a", "b"]
    target = StrategyContext()
    target.count = 0
    target.other = "kept"
    assert target.set_state(state=source.get_state()) is None
    assert (target.count, target.items, target.other) == (3, ["a", "b"], "kept")
    assert list(vars(target)) == ["_config", "count", "other", "items"]
    assert logs.system.texts() == [("debug", ("restore context.{} {}", "count", int)),
                                   ("debug", ("restore context.{} {}", "items", list))]
    empty = StrategyContext()
    empty.set_state(StrategyContext().get_state())
    assert vars(empty) == {"_config": None}


def test_damaged_entry_is_skipped_with_one_warning(logs):
    state = pickle.dumps({"good": pickle.dumps(1), "bad": b"\x80 not a pickle", "_x": pickle.dumps(2)})
    context = StrategyContext()
    context.bad = "before"
    context.set_state(state)
    assert (context.good, context.bad, context._x) == (1, "before", 2)  # names are not filtered here
    assert logs.user.texts() == [("warn", ("context.{} can not restore", "bad"))]


@pytest.mark.parametrize("state, error", [
    (b"not a pickle", pickle.UnpicklingError),
    (pickle.dumps([1, 2]), AttributeError),
])
def test_unreadable_state_raises_and_changes_nothing(state, error):
    context = StrategyContext()
    context.a = 1
    with pytest.raises(error):
        context.set_state(state)
    assert vars(context) == {"_config": None, "a": 1}


def test_failing_debug_log_still_restores_and_warns(monkeypatch, logs):
    class Broken(LogRecorder):
        def debug(self, *args):
            raise ValueError("log down")

    monkeypatch.setattr(run_view, "system_log", Broken())
    context = StrategyContext()
    context.set_state(pickle.dumps({"a": pickle.dumps(5)}))
    assert context.a == 5
    assert logs.user.texts() == [("warn", ("context.{} can not restore", "a"))]


def test_state_reads_the_serialiser_at_call_time(monkeypatch):
    calls = []

    class Fake(object):
        @staticmethod
        def dumps(value):
            calls.append(value)
            return b"x"

    monkeypatch.setattr(run_view, "pickle", Fake)
    context = StrategyContext()
    context.a = 1
    assert context.get_state() == b"x"
    assert calls == [1, {"a": b"x"}]


class Portfolio(object):
    def __init__(self, accounts):
        self.accounts = accounts


def install(**kwargs):
    defaults = dict(config=make_config(benchmark="000300.XSHG"), portfolio=Portfolio({}))
    defaults.update(kwargs)
    return Environment(**defaults)


def test_properties_look_through_to_the_environment_on_every_read():
    context = StrategyContext()
    stock, future = object(), object()
    env = install(portfolio=Portfolio({"STOCK": stock, "FUTURE": future}), calendar_dt="now")
    env.get_universe = lambda: {"000001.XSHE"}
    assert context.universe == {"000001.XSHE"}
    assert context.now == "now" and context.config is env.config
    assert context.portfolio is env.portfolio
    assert context.stock_account is stock and context.future_account is future
    first, second = context.run_info, context.run_info
    assert first is not second and repr(first) == repr(second)
    assert first.benchmark == "000300.XSHG"
    install(calendar_dt="later")
    assert context.now == "later"
    with pytest.raises(AttributeError):
        context.now = 1


def test_properties_fail_without_environment_or_account():
    context = StrategyContext()
    with pytest.raises(RuntimeError):
        context.now
    install()
    with pytest.raises(KeyError):
        context.stock_account
    with pytest.raises(KeyError):
        context.future_account


@pytest.mark.parametrize("name", ["slippage", "benchmark", "margin_rate", "commission"])
def test_unsupported_properties_raise_not_implemented_without_message(name):
    install()
    with pytest.raises(NotImplementedError) as caught:
        getattr(StrategyContext(), name)
    assert caught.value.args == ()
    assert StrategyContext().run_info.benchmark == "000300.XSHG"


@pytest.mark.parametrize("alias, account", [("stock_portfolio", "STOCK"),
                                            ("future_portfolio", "FUTURE")])
def test_deprecated_aliases_warn_on_every_read(logs, alias, account):
    install(portfolio=Portfolio({account: "acct"}))
    context = StrategyContext()
    assert getattr(context, alias) == "acct"
    assert getattr(context, alias) == "acct"
    message = "[abandon] context.{} is no longer used.".format(alias)
    assert logs.user.texts() == [("warn", (message,))] * 2
    install()
    with pytest.raises(KeyError):
        getattr(context, alias)
    assert len(logs.user.calls) == 3


def test_deprecation_text_is_translated_before_it_is_filled(monkeypatch, logs):
    monkeypatch.setattr(run_view, "_", lambda text: "gone: " + text.replace("[abandon] ", ""))
    install(portfolio=Portfolio({"STOCK": 1}))
    StrategyContext().stock_portfolio
    assert logs.user.texts("warn") == [("gone: context.stock_portfolio is no longer used.",)]
