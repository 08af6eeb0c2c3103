import pytest

from tavril.environment import Environment
from tavril.phase_guard import ExecutionContext


@pytest.fixture(autouse=True)
def fresh_run_state():
    """Every API test starts and ends without a run environment and with an empty phase stack."""
    Environment.set_instance(None)
    ExecutionContext.stack.stack.clear()
    yield
    ExecutionContext.stack.stack.clear()
    Environment.set_instance(None)
