"""The command-line Date parameter type."""
import inspect

import click
import pandas as pd
import pytest
from click.testing import CliRunner

import tavril.utils.command_types as command_types
from tavril.utils.command_types import Date


def test_module_attributes_and_class_shape():
    assert [k for k in vars(command_types) if not k.startswith("__")] == ["click", "pd", "Date"]
    assert command_types.click is click and command_types.pd is pd
    assert Date.__bases__ == (click.ParamType,) and type(Date) is type(click.ParamType)
    assert Date.__module__ == "tavril.utils.command_types" and Date.__qualname__ == "Date"
    assert Date.__doc__ is None
    assert [k for k in vars(Date) if not k.startswith("_") or k == "__init__"] == [
        "__init__", "convert", "name"]
    assert isinstance(vars(Date)["name"], property) and vars(Date)["name"].fset is None
    assert list(inspect.signature(Date).parameters) == ["tz"]
    assert inspect.signature(Date).parameters["tz"].default is None
    assert list(inspect.signature(Date.convert).parameters) == ["self", "value", "param", "ctx"]


def test_name_follows_the_class():
    class Day(Date):
        pass

    assert Date().name == "DATE" and Day().name == "DAY"
    with pytest.raises(AttributeError):
        Date().name = "other"


@pytest.mark.parametrize("value, expected", [
    ("2019-01-04", pd.Timestamp(2019, 1, 4)),
    ("20190104", pd.Timestamp(2019, 1, 4)),
    ("2019-01-04 09:30:00+08:00", pd.Timestamp("2019-01-04 09:30:00", tz="UTC+08:00")),
    (pd.Timestamp("2020-02-02 10:00"), pd.Timestamp("2020-02-02 10:00")),
])
def test_convert_gives_a_pandas_timestamp_and_ignores_tz(value, expected):
    date = Date(tz="Asia/Shanghai")
    assert date.tz == "Asia/Shanghai"
    result = date.convert(value, None, None)
    assert isinstance(result, pd.Timestamp) and result == expected
    assert (result.tz is None) == (expected.tz is None)
    assert result.utcoffset() == expected.utcoffset()


def test_bad_dates_raise_the_pandas_error_unchanged():
    with pytest.raises(ValueError) as info:
        Date().convert("not a date", None, None)
    assert not isinstance(info.value, click.BadParameter)


def test_init_stores_tz_only():
    date = Date()
    assert vars(date) == {"tz": None}
    marker = object()
    assert Date(marker).tz is marker and Date(tz=marker).tz is marker
    with pytest.raises(TypeError):
        Date(1, 2)


def test_pandas_is_read_at_call_time(monkeypatch):
    class FakePandas(object):
        @staticmethod
        def Timestamp(value):
            return ("stamp", value)

    monkeypatch.setattr(command_types, "pd", FakePandas)
    assert Date().convert("x", None, None) == ("stamp", "x")


def test_through_a_click_command():
    seen = []

    @click.command()
    @click.option("--start", type=Date(), default="2018-06-01")
    @click.argument("end", type=Date())
    def run(start, end):
        seen.append((start, end))

    runner = CliRunner()
    result = runner.invoke(run, ["2019-01-04"])
    assert result.exit_code == 0, result.output
    assert seen == [(pd.Timestamp(2018, 6, 1), pd.Timestamp(2019, 1, 4))]
    assert all(isinstance(v, pd.Timestamp) for v in seen[0])

    help_text = runner.invoke(run, ["--help"]).output
    assert "--start DATE" in help_text

    result = runner.invoke(run, ["--start", "nonsense", "2019-01-04"])
    assert result.exit_code != 0 and isinstance(result.exception, ValueError)
