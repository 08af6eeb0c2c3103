import pytest

from support.native_probe import build_probe


@pytest.fixture(scope="session")
def probe():
    """The test-only module built over the host toolkit."""
    return build_probe()
