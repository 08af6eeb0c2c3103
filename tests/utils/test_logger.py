"""The run's three loggers."""
import logging

import pytest

from tavril.utils.logger import system_log, user_log, user_system_log


@pytest.mark.parametrize("call, text", [
    (lambda: system_log.debug("restore {} with state = {}", "ctx", b"ab"), "restore ctx with state = b'ab'"),
    (lambda: system_log.warn("ready {} text, 100%"), "ready {} text, 100%"),
    (lambda: user_system_log.warn(KeyError("k")), "'k'"),
    (lambda: user_log.error("{0}-{0}", 1), "1-1"),
])
def test_messages_are_formatted_by_position(caplog, call, text):
    with caplog.at_level(logging.DEBUG, logger="tavril"):
        call()
    assert [r.getMessage() for r in caplog.records] == [text]


def test_exception_logs_the_handled_traceback(caplog):
    try:
        raise ValueError("bad key")
    except ValueError as exc:
        system_log.exception(exc)
    (record,) = caplog.records
    assert record.levelno == logging.ERROR and record.getMessage() == "bad key"
    assert record.exc_info[1].args == ("bad key",)


def test_loggers_are_distinct():
    assert len({system_log.name, user_system_log.name, user_log.name}) == 3
