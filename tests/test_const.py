"""Enumerations and constants of tavril.const."""
import copy
import enum
import pickle
import re

import pytest

import tavril.const as const
from tavril.const import (COMMISSION_TYPE, CURRENCY, DAYS_CNT, DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE,
                          INSTRUMENT_TYPE, MARGIN_TYPE, SIDE, CustomEnum)

ENUMS = ["EXECUTION_PHASE", "RUN_TYPE", "DEFAULT_ACCOUNT_TYPE", "BAR_STATUS", "MATCHING_TYPE",
         "ORDER_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "EXC_TYPE", "INSTRUMENT_TYPE",
         "PERSIST_MODE", "MARGIN_TYPE", "COMMISSION_TYPE", "EXIT_CODE", "HEDGE_TYPE", "CURRENCY"]


def test_module_attributes_in_definition_order():
    names = [k for k in vars(const) if not k.startswith("__")]
    assert names == (["Enum", "CustomEnum"] + ENUMS[:-1]
                     + ["DAYS_CNT", "CURRENCY", "UNDERLYING_SYMBOL_PATTERN", "NIGHT_TRADING_NS"])
    assert const.Enum is enum.Enum


@pytest.mark.parametrize("name", ENUMS)
def test_every_enumeration_is_a_custom_enum_of_this_module(name):
    cls = getattr(const, name)
    assert issubclass(cls, CustomEnum) and type(cls) is enum.EnumType
    assert cls.__module__ == "tavril.const" and cls.__qualname__ == name
    assert (cls.__doc__ is not None) == (name == "DEFAULT_ACCOUNT_TYPE")
    assert len(cls.__members__) == len(cls)  # iteration skips aliases; __members__ lists them
    with pytest.raises(TypeError):
        class Derived(cls):
            pass


def test_custom_enum_base():
    assert CustomEnum.__bases__ == (enum.Enum,) and len(CustomEnum) == 0
    assert [k for k in vars(CustomEnum) if not k.startswith("_")] == []
    assert "__repr__" in vars(CustomEnum)


@pytest.mark.parametrize("member, text", [
    (SIDE.BUY, "SIDE.BUY"),
    (EXECUTION_PHASE.GLOBAL, "EXECUTION_PHASE.GLOBAL"),
    (DEFAULT_ACCOUNT_TYPE.STOCK, "DEFAULT_ACCOUNT_TYPE.STOCK"),
    (CURRENCY.KRW, "CURRENCY.KRW"),
])
def test_text_form_is_class_and_member_name(member, text):
    assert repr(member) == str(member) == format(member) == text


def test_user_enumeration_shows_its_own_name():
    class Colour(CustomEnum):
        RED = 1

    assert repr(Colour.RED) == "Colour.RED"
    assert Colour(1) is Colour.RED


@pytest.mark.parametrize("lookup, member", [
    (lambda: EXECUTION_PHASE("[全局]"), EXECUTION_PHASE.GLOBAL),
    (lambda: CURRENCY("KRW"), CURRENCY.KRW),
    (lambda: CURRENCY["KRW"], CURRENCY.KRW),
    (lambda: DEFAULT_ACCOUNT_TYPE(2), DEFAULT_ACCOUNT_TYPE.STOCK),
    (lambda: INSTRUMENT_TYPE("PublicFund"), INSTRUMENT_TYPE.PUBLIC_FUND),
    (lambda: const.HEDGE_TYPE("speculation"), const.HEDGE_TYPE.SPECULATION),
])
def test_lookups(lookup, member):
    assert lookup() is member


@pytest.mark.parametrize("lookup, error", [
    (lambda: CURRENCY("KWR"), ValueError),
    (lambda: EXECUTION_PHASE("GLOBAL"), ValueError),
    (lambda: INSTRUMENT_TYPE("PUBLIC_FUND"), ValueError),
    (lambda: SIDE["HOLD"], KeyError),
    (lambda: SIDE.HOLD, AttributeError),
])
def test_failed_lookups(lookup, error):
    with pytest.raises(error):
        lookup()


def test_values():
    assert EXECUTION_PHASE.ON_BAR.value == "[盘中 handle_bar 函数]"
    assert EXECUTION_PHASE.ON_TICK.value == "[盘中 handle_tick 函数]"
    assert EXECUTION_PHASE.SCHEDULED.value == "[scheduler函数内]"
    assert [m.name for m in EXECUTION_PHASE][0::8] == ["GLOBAL", "SCHEDULED"] and len(EXECUTION_PHASE) == 9
    assert [m.value for m in DEFAULT_ACCOUNT_TYPE] == [0, 1, 2, 3, 4]
    assert DEFAULT_ACCOUNT_TYPE.STOCK.name == "STOCK" and DEFAULT_ACCOUNT_TYPE.STOCK != 2
    assert SIDE.BUY != "BUY" and const.RUN_TYPE.BACKTEST.value == "BACKTEST"
    assert const.EXIT_CODE.EXIT_SUCCESS.value == "EXIT_SUCCESS"
    assert MARGIN_TYPE.BY_MONEY != COMMISSION_TYPE.BY_MONEY
    assert MARGIN_TYPE.BY_MONEY.value == COMMISSION_TYPE.BY_MONEY.value == "BY_MONEY"
    assert CURRENCY.KRW.value == "KRW" and len(CURRENCY) == 17
    assert [m.value for m in const.HEDGE_TYPE] == ["hedge", "speculation", "arbitrage"]


def test_account_type_docstring():
    doc = DEFAULT_ACCOUNT_TYPE.__doc__
    lines = doc.split("\n")
    assert doc.startswith("\n") and doc.endswith("\n    ") and len(lines) == 5
    assert all(line.startswith("    *   ") for line in lines[1:4])
    assert lines[1].endswith("目前均表示为中国 对应的交易账户。")
    assert lines[3].endswith("请参考源码")


def test_members_pickle_and_copy_as_themselves():
    for member in (SIDE.SELL, DEFAULT_ACCOUNT_TYPE.FUTURE, CURRENCY.KRW):
        assert pickle.loads(pickle.dumps(member)) is member
        assert copy.deepcopy(member) is member


def test_plain_constants():
    assert DAYS_CNT.DAYS_A_YEAR == 365 and DAYS_CNT.TRADING_DAYS_A_YEAR == 252
    assert DAYS_CNT.__bases__ == (object,) and DAYS_CNT.__module__ == "tavril.const"
    with pytest.raises(TypeError):
        iter(DAYS_CNT)
    assert const.UNDERLYING_SYMBOL_PATTERN == "([a-zA-Z]+)\\d+"
    assert re.match(const.UNDERLYING_SYMBOL_PATTERN, "IF1809").group(1) == "IF"
    assert re.match(const.UNDERLYING_SYMBOL_PATTERN, "rb1901").group(1) == "rb"
    assert re.match(const.UNDERLYING_SYMBOL_PATTERN, "IF") is None
    night = const.NIGHT_TRADING_NS
    assert len(night) == 29 and night[0] == "CU" and night[-1] == "TA"
    assert "CY" in night and "SC" not in night
