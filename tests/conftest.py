import textwrap

import pytest

from support.native_probe import build_probe


@pytest.fixture(scope="session")
def probe():
    """The test-only module built over the host toolkit."""
    return build_probe()


@pytest.fixture
def strategy(tmp_path):
    """strategy(source, name="strategy.py"): the path of a file of the test's folder holding
    `source`, dedented."""
    def write(source, name="strategy.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        return str(path)
    return write
