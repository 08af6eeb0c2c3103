"""Built-in futures margin and commission parameters."""
import gc

import pytest

import tavril.const as const
import tavril.data.contract_specs as contract_specs
from tavril.const import COMMISSION_TYPE, HEDGE_TYPE, MARGIN_TYPE
from tavril.data.contract_specs import CN_FUTURE_INFO

RECORD_KEYS = ["short_margin_ratio", "close_commission_today_ratio", "commission_type",
               "close_commission_ratio", "margin_type", "long_margin_ratio",
               "open_commission_ratio"]
PURPOSES = ["hedge", "speculation", "arbitrage"]

# The speculation figures as published: symbol, margin, commission type, open, close, close today.
SPECULATION = [
    ("SM", 0.05, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("SR", 0.05, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("JD", 0.08, "BY_MONEY", 0.00015, 0.00015, 0.00015),
    ("T", 0.02, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("P", 0.05, "BY_VOLUME", 2.5, 2.5, 0.0),
    ("BB", 0.2, "BY_MONEY", 0.0001, 0.0001, 0.00005),
    ("RM", 0.05, "BY_VOLUME", 1.5, 1.5, 0.0),
    ("RS", 0.05, "BY_VOLUME", 2.0, 2.0, 2.0),
    ("J", 0.05, "BY_MONEY", 0.00006, 0.00006, 0.00003),
    ("RI", 0.05, "BY_VOLUME", 2.5, 2.5, 2.5),
    ("ER", 0.05, "BY_VOLUME", 2.5, 2.5, 2.5),
    ("L", 0.05, "BY_VOLUME", 2.0, 2.0, 0.0),
    ("PP", 0.05, "BY_MONEY", 0.00005, 0.00005, 0.000025),
    ("SN", 0.05, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("I", 0.05, "BY_MONEY", 0.00006, 0.00006, 0.00003),
    ("TA", 0.05, "BY_VOLUME", 3.0, 3.0, 3.0),
    ("AL", 0.05, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("ZC", 0.05, "BY_VOLUME", 4.0, 4.0, 0.0),
    ("TC", 0.05, "BY_VOLUME", 4.0, 4.0, 0.0),
    ("LR", 0.05, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("RU", 0.08, "BY_MONEY", 0.000045, 0.000045, 0.000045),
    ("M", 0.05, "BY_VOLUME", 1.5, 1.5, 0.0),
    ("TF", 0.012, "BY_VOLUME", 3.0, 3.0, 3.0),
    ("MA", 0.07, "BY_VOLUME", 1.4, 1.4, 0.0),
    ("ME", 0.07, "BY_VOLUME", 1.4, 1.4, 0.0),
    ("WR", 0.2, "BY_MONEY", 0.00004, 0.00004, 0.00004),
    ("RB", 0.06, "BY_MONEY", 0.000045, 0.000045, 0.0),
    ("C", 0.05, "BY_VOLUME", 1.2, 1.2, 0.0),
    ("JR", 0.05, "BY_VOLUME", 3.0, 3.0, 3.0),
    ("SF", 0.05, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("OI", 0.05, "BY_VOLUME", 2.5, 2.5, 0.0),
    ("RO", 0.05, "BY_VOLUME", 2.5, 2.5, 0.0),
    ("CF", 0.05, "BY_VOLUME", 4.3, 4.3, 0.0),
    ("BU", 0.07, "BY_MONEY", 0.00003, 0.00003, 0.0),
    ("JM", 0.05, "BY_MONEY", 0.00006, 0.00006, 0.00003),
    ("IH", 0.4, "BY_MONEY", 0.000023, 0.000023, 0.0023),
    ("FG", 0.05, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("PM", 0.05, "BY_VOLUME", 5.0, 5.0, 5.0),
    ("FB", 0.2, "BY_MONEY", 0.0001, 0.0001, 0.00005),
    ("CS", 0.05, "BY_VOLUME", 1.5, 1.5, 0.0),
    ("B", 0.05, "BY_VOLUME", 2.0, 2.0, 2.0),
    ("IC", 0.4, "BY_MONEY", 0.000023, 0.000023, 0.0023),
    ("WH", 0.05, "BY_VOLUME", 2.5, 2.5, 0.0),
    ("WS", 0.05, "BY_VOLUME", 2.5, 2.5, 0.0),
    ("FU", 0.2, "BY_MONEY", 0.00002, 0.00002, 0.00002),
    ("AU", 0.06, "BY_VOLUME", 10.0, 10.0, 0.0),
    ("CU", 0.08, "BY_MONEY", 0.000025, 0.000025, 0.0),
    ("V", 0.05, "BY_VOLUME", 2.0, 2.0, 0.0),
    ("Y", 0.05, "BY_VOLUME", 2.5, 2.5, 0.0),
    ("AG", 0.08, "BY_MONEY", 0.00005, 0.00005, 0.0),
    ("PB", 0.05, "BY_MONEY", 0.00004, 0.00004, 0.0),
    ("IF", 0.4, "BY_MONEY", 0.000023, 0.000023, 0.0023),
    ("A", 0.05, "BY_VOLUME", 2.0, 2.0, 0.0),
    ("NI", 0.07, "BY_VOLUME", 6.0, 6.0, 0.0),
    ("HC", 0.06, "BY_MONEY", 0.00004, 0.00004, 0.0),
    ("ZN", 0.06, "BY_VOLUME", 3.0, 3.0, 0.0),
    ("SC", 0.07, "BY_VOLUME", 20.0, 20.0, 0.0),
]
INDEX_HEDGE = {"short_margin_ratio": 0.2, "close_commission_today_ratio": 0.000115,
               "commission_type": COMMISSION_TYPE.BY_MONEY, "close_commission_ratio": 0.000025,
               "margin_type": MARGIN_TYPE.BY_MONEY, "long_margin_ratio": 0.2,
               "open_commission_ratio": 0.000025}
MARGINED_ARBITRAGE = {"T", "TF", "SC", "IF", "IH", "IC"}


def all_records():
    return [record for entry in CN_FUTURE_INFO.values() for record in entry.values()]


def test_module_namespace_holds_the_two_imports_then_the_table():
    names = [k for k in vars(contract_specs) if not k.startswith("__")]
    assert names == ["COMMISSION_TYPE", "MARGIN_TYPE", "CN_FUTURE_INFO"]
    assert contract_specs.COMMISSION_TYPE is const.COMMISSION_TYPE
    assert contract_specs.MARGIN_TYPE is const.MARGIN_TYPE
    assert contract_specs.__doc__ is None


def test_products_purposes_and_fields_in_insertion_order():
    assert type(CN_FUTURE_INFO) is dict
    assert list(CN_FUTURE_INFO) == [row[0] for row in SPECULATION]
    assert len(CN_FUTURE_INFO) == 57
    for entry in CN_FUTURE_INFO.values():
        assert type(entry) is dict and list(entry) == PURPOSES
        for record in entry.values():
            assert type(record) is dict and list(record) == RECORD_KEYS


@pytest.mark.parametrize("symbol, margin, commission, open_, close, close_today", SPECULATION)
def test_speculation_record(symbol, margin, commission, open_, close, close_today):
    record = CN_FUTURE_INFO[symbol]["speculation"]
    assert record == {
        "short_margin_ratio": margin, "close_commission_today_ratio": close_today,
        "commission_type": getattr(COMMISSION_TYPE, commission),
        "close_commission_ratio": close, "margin_type": MARGIN_TYPE.BY_MONEY,
        "long_margin_ratio": margin, "open_commission_ratio": open_,
    }
    # the enumeration members themselves, never their namesakes of the other enumeration
    assert record["commission_type"] is getattr(COMMISSION_TYPE, commission)
    assert record["margin_type"] is MARGIN_TYPE.BY_MONEY


@pytest.mark.parametrize("symbol", [row[0] for row in SPECULATION])
def test_hedge_and_arbitrage_records_follow_from_the_speculation_record(symbol):
    entry = CN_FUTURE_INFO[symbol]
    hedge = INDEX_HEDGE if symbol in ("IF", "IH", "IC") else entry["speculation"]
    assert entry["hedge"] == hedge
    if symbol in MARGINED_ARBITRAGE:
        assert entry["arbitrage"] == hedge
    else:
        assert entry["arbitrage"] == dict(entry["speculation"], margin_type=None,
                                          long_margin_ratio=0.0, short_margin_ratio=0.0)


def test_every_number_is_a_float_and_every_type_a_member():
    for record in all_records():
        for key, value in record.items():
            if key == "commission_type":
                assert type(value) is COMMISSION_TYPE
            elif key == "margin_type":
                assert value is None or value is MARGIN_TYPE.BY_MONEY
            else:
                assert type(value) is float, (key, value)


def test_table_wide_counts_and_invariants():
    records = all_records()
    assert sum(r["margin_type"] is MARGIN_TYPE.BY_MONEY for r in records) == 120
    assert sum(r["margin_type"] is None for r in records) == 51
    by_money = [s for s, e in CN_FUTURE_INFO.items()
                if e["speculation"]["commission_type"] is COMMISSION_TYPE.BY_MONEY]
    assert by_money == ["JD", "BB", "J", "PP", "I", "RU", "WR", "RB", "BU", "JM", "IH", "FB",
                        "IC", "FU", "CU", "AG", "PB", "IF", "HC"]
    for entry in CN_FUTURE_INFO.values():
        assert len({r["commission_type"] for r in entry.values()}) == 1
    for r in records:
        assert r["long_margin_ratio"] == r["short_margin_ratio"]
        assert r["open_commission_ratio"] == r["close_commission_ratio"]


def test_every_entry_and_record_is_its_own_object():
    entries = list(CN_FUTURE_INFO.values())
    assert len({id(e) for e in entries}) == 57
    assert len({id(r) for r in all_records()}) == 171


def test_whole_numbers_are_floats_and_the_index_products_spot_values():
    sc = CN_FUTURE_INFO["SC"]["speculation"]
    assert type(sc["open_commission_ratio"]) is float and sc["open_commission_ratio"] == 20.0
    assert type(sc["close_commission_today_ratio"]) is float
    if_ = CN_FUTURE_INFO["IF"]
    assert if_["speculation"]["long_margin_ratio"] == 0.4
    assert if_["speculation"]["close_commission_today_ratio"] == 0.0023
    assert if_["hedge"]["open_commission_ratio"] == 0.000025
    assert if_["arbitrage"] == if_["hedge"] and if_["arbitrage"] is not if_["hedge"]
    assert CN_FUTURE_INFO["SM"]["arbitrage"] == {
        "short_margin_ratio": 0.0, "close_commission_today_ratio": 0.0,
        "commission_type": COMMISSION_TYPE.BY_VOLUME, "close_commission_ratio": 3.0,
        "margin_type": None, "long_margin_ratio": 0.0, "open_commission_ratio": 3.0}
    assert "margin_type" in CN_FUTURE_INFO["SM"]["arbitrage"]
    assert CN_FUTURE_INFO["T"]["arbitrage"]["margin_type"] is MARGIN_TYPE.BY_MONEY
    assert CN_FUTURE_INFO["T"]["arbitrage"]["long_margin_ratio"] == 0.02


def test_one_letter_symbols_are_products_of_their_own():
    for short, long_ in [("T", "TF"), ("I", "IF"), ("C", "CS")]:
        assert CN_FUTURE_INFO[short] != CN_FUTURE_INFO[long_]


@pytest.mark.parametrize("key", ["AP", "cu", None, "IF88", COMMISSION_TYPE.BY_MONEY])
def test_unknown_symbols_raise_key_error_with_the_key(key):
    with pytest.raises(KeyError) as info:
        CN_FUTURE_INFO[key]
    assert info.value.args == (key,)
    assert len(CN_FUTURE_INFO) == 57


def test_purposes_are_texts_not_members():
    assert HEDGE_TYPE.SPECULATION.value in CN_FUTURE_INFO["CU"]
    with pytest.raises(KeyError):
        CN_FUTURE_INFO["CU"][HEDGE_TYPE.SPECULATION]


def test_table_is_built_once_and_survives_collection():
    import importlib
    first = CN_FUTURE_INFO["CU"]["speculation"]
    gc.collect()
    assert importlib.import_module("tavril.data.contract_specs").CN_FUTURE_INFO["CU"]["speculation"] is first
    assert first["commission_type"] is COMMISSION_TYPE.BY_MONEY
