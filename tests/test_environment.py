"""The stand-in run environment."""
import math
from types import SimpleNamespace

import pytest

from tavril.environment import Environment, make_config
from tavril.events import EventBus


@pytest.fixture(autouse=True)
def no_environment():
    Environment.set_instance(None)
    yield
    Environment.set_instance(None)


class Universe:
    def __init__(self):
        self.ids = {"A"}

    def get(self):
        return self.ids

    def update(self, ids):
        self.ids = set(ids)


class Proxy:
    def instruments(self, order_book_id):
        return SimpleNamespace(order_book_id=order_book_id)

    def last_price(self, order_book_id, dt):
        return 10.0 if (order_book_id, dt) == ("A", "now") else math.nan


def test_instance_is_installed_and_looked_up():
    with pytest.raises(RuntimeError, match="not been set up"):
        Environment.get_instance()
    env = Environment(config=make_config(frequency="1d", strategy_file="s.py"), event_bus=EventBus())
    assert Environment.get_instance() is env
    assert env.config.base.frequency == "1d"


def test_hooks_reach_the_runner_objects():
    plots = []
    universe = Universe()
    env = Environment(config=make_config(frequency="1d"), data_proxy=Proxy(), universe=universe,
                      plot_store=SimpleNamespace(add_plot=lambda *a: plots.append(a)),
                      calendar_dt="now")
    ids = env.get_universe()
    ids.add("B")
    assert universe.ids == {"A"}  # the caller's copy
    env.update_universe(ids)
    assert env.get_universe() == {"A", "B"}
    env.add_plot("line", 1.5)
    assert plots == [("now", "line", 1.5)]
    assert env.get_instrument("A").order_book_id == "A"
    assert env.get_last_price("A") == 10.0 and math.isnan(env.get_last_price("Z"))
    assert env.can_cancel_order(SimpleNamespace(is_final=lambda: False))
    assert not env.can_cancel_order(SimpleNamespace(is_final=lambda: True))


def test_config_defaults_to_a_daily_back_test():
    from tavril.const import RUN_TYPE

    base = make_config(benchmark="000300.XSHG").base
    assert (base.frequency, base.run_type, base.benchmark, base.strategy_file) == (
        "1d", RUN_TYPE.BACKTEST, "000300.XSHG", "strategy.py")
    assert base.accounts.get("STOCK", 0) == 0 and base.start_date is None
    assert make_config().base.accounts is not base.accounts  # no shared default


def test_without_runner_objects_the_universe_is_kept_and_plotting_says_why_it_fails():
    env = Environment()
    env.update_universe(["A", "B"])
    ids = env.get_universe()
    ids.discard("A")
    assert env.get_universe() == {"A", "B"}
    with pytest.raises(RuntimeError, match="no plot store"):
        env.add_plot("line", 1.0)
