"""Fixtures that give each strategy API test a clean phase stack, environment and API module, and
an environment over hand-written fakes."""
from types import SimpleNamespace

import pytest

from support.run_fakes import FakeBroker, FakePlotStore, FakeProxy, FakeUniverse
from tavril.api import core_calls
from tavril.environment import Environment, make_config
from tavril.phase_guard import ExecutionContext


@pytest.fixture(autouse=True)
def clean_run_state():
    """No phase block and no environment before or after a test."""
    ExecutionContext.stack.stack.clear()
    Environment.set_instance(None)
    yield
    ExecutionContext.stack.stack.clear()
    Environment.set_instance(None)


@pytest.fixture
def env():
    """A daily run over the fake proxy, broker, universe and plot store."""
    return Environment(config=make_config(frequency="1d"), data_proxy=FakeProxy(),
                       broker=FakeBroker(), universe=FakeUniverse(), plot_store=FakePlotStore(),
                       trading_dt=None, calendar_dt=None)


@pytest.fixture
def enter():
    """enter(phase): opens a phase block that stays open for the rest of the test."""
    def open_block(phase):
        ExecutionContext(phase).__enter__()
    return open_block


@pytest.fixture
def restored_module():
    """The API module's public name list and namespace as they were before the test."""
    names = list(core_calls.__all__)
    namespace = dict(vars(core_calls))
    yield core_calls
    core_calls.__all__[:] = names
    for key in list(vars(core_calls)):
        if key not in namespace:
            delattr(core_calls, key)
    for key, value in namespace.items():
        if vars(core_calls).get(key, SimpleNamespace) is not value:
            setattr(core_calls, key, value)


@pytest.fixture
def translated(monkeypatch):
    """The API module's translator replaced by one that marks each text it translates."""
    monkeypatch.setattr(core_calls, "_", lambda text: "译:" + text)
