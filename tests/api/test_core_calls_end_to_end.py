"""The strategy API over a bundle written by the project's bundle writer, through the runner's data
proxy, the run's universe and its plot store."""
import datetime

import pandas as pd
import pytest

from support.bundles import standard_bundle  # noqa: F401  (fixture)
from tavril.api import core_calls
from tavril.const import EXECUTION_PHASE as P
from tavril.core.subscription_set import StrategyUniverse
from tavril.data.bundle_reader import BaseDataSource
from tavril.data.data_proxy import DataProxy
from tavril.environment import Environment, make_config
from tavril.events import EVENT, EventBus
from tavril.utils.chart_series import PlotStore
from tavril.utils.compat import clear_all_cached_functions
from tavril.utils.exception import TVInvalidArgument


@pytest.fixture(scope="module")
def proxy(standard_bundle):  # noqa: F811
    return DataProxy(BaseDataSource(standard_bundle))


@pytest.fixture
def run(proxy, enter):
    env = Environment(config=make_config(), event_bus=EventBus(), data_proxy=proxy,
                      plot_store=PlotStore(), trading_dt=datetime.datetime(2018, 3, 2, 15),
                      calendar_dt=datetime.datetime(2018, 3, 2, 15))
    env.universe = StrategyUniverse()
    env.announced = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED,
                               lambda event: env.announced.append(sorted(event.universe)))
    yield env
    clear_all_cached_functions()


def day(number):
    return datetime.date(number // 10000, number // 100 % 100, number % 100)


@pytest.mark.parametrize("start, end, expected", [
    ("2018-03-02", "20180302", [day(20180302)]),
    (datetime.date(2018, 2, 13), pd.Timestamp("2018-02-20"),
     [day(20180213), day(20180214), day(20180219), day(20180220)]),
    ("2018-02-15", datetime.datetime(2018, 2, 16, 15), []),
])
def test_trading_dates_during_initialisation(run, enter, start, end, expected):
    enter(P.ON_INIT)
    assert core_calls.get_trading_dates(start, end) == expected


def test_neighbouring_trading_days(run, enter):
    enter(P.ON_INIT)
    assert core_calls.get_previous_trading_date("2018-02-19") == day(20180214)
    assert core_calls.get_next_trading_date("20180214") == day(20180219)
    assert core_calls.get_next_trading_date(datetime.date(2018, 2, 14), 3) == day(20180221)
    with pytest.raises(TVInvalidArgument):
        core_calls.get_previous_trading_date("2018-02-19", 0)


def test_a_strategy_builds_its_universe_by_id_and_symbol(run, enter, monkeypatch):
    if not hasattr(core_calls, "instruments"):
        monkeypatch.setattr(core_calls, "instruments", run.data_proxy.instruments, raising=False)
    enter(P.ON_INIT)
    core_calls.update_universe(["平安银行", "600000.XSHG"])
    enter(P.BEFORE_TRADING)
    core_calls.subscribe("IF1806")
    core_calls.subscribe(["000001.XSHE", "50ETF"])
    core_calls.unsubscribe("浦发银行")
    with pytest.raises(TVInvalidArgument):
        core_calls.subscribe(["000001.XSHE", "no such thing"])
    assert run.announced == [
        ["000001.XSHE", "600000.XSHG"],
        ["000001.XSHE", "600000.XSHG", "IF1806"],
        ["000001.XSHE", "510050.XSHG", "600000.XSHG", "IF1806"],
        ["000001.XSHE", "510050.XSHG", "IF1806"],
    ]


def test_plot_points_are_kept_at_the_bar(run, enter):
    enter(P.ON_BAR)
    core_calls.plot("spread", 0.5)
    core_calls.plot("spread", 0.75)
    assert dict(run.plot_store.get_plots()) == {"spread": {run.calendar_dt: 0.75}}
