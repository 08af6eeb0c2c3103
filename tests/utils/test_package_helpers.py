"""id_gen, unwrapper, instrument_type_str2enum, to_sector_name and to_industry_code."""
import functools
import subprocess
import sys
import textwrap
import types

import pytest

from tavril.const import INSTRUMENT_TYPE
from tavril.utils import (id_gen, instrument_type_str2enum, to_industry_code, to_sector_name,
                          unwrapper)


def test_id_gen_gives_endless_iterators_of_ids_distinct_across_iterators():
    first, second = id_gen(), id_gen()
    assert iter(first) is first and first is not second
    drawn = [next(first), next(second), next(first)] + [next(second) for _ in range(1000)]
    assert len(set(drawn)) == len(drawn)


def body(a, b=1):
    return a + b


def test_unwrapper_finds_the_body_under_its_decorators():
    @functools.wraps(body)
    def outer(*args, **kwargs):
        return body(*args, **kwargs)

    @functools.wraps(outer)
    def outermost(*args, **kwargs):
        return outer(*args, **kwargs)

    assert unwrapper(outermost) is body
    assert unwrapper(body) is body
    ended = types.SimpleNamespace(__wrapped__=None)
    assert unwrapper(ended) is ended


def test_unwrapper_refuses_a_chain_that_does_not_end():
    a, b = types.SimpleNamespace(), types.SimpleNamespace()
    a.__wrapped__, b.__wrapped__ = b, a
    with pytest.raises(ValueError, match="loop"):
        unwrapper(a)

    class Endless:  # every link makes a new one
        @property
        def __wrapped__(self):
            return Endless()

    with pytest.raises(ValueError, match="loop"):
        unwrapper(Endless())


@pytest.mark.parametrize("text, member", [
    ("CS", INSTRUMENT_TYPE.CS), ("Future", INSTRUMENT_TYPE.FUTURE), ("INDX", INSTRUMENT_TYPE.INDX),
    ("ETF", INSTRUMENT_TYPE.ETF), ("LOF", INSTRUMENT_TYPE.LOF), ("FenjiMu", INSTRUMENT_TYPE.FENJI_MU),
    ("FenjiA", INSTRUMENT_TYPE.FENJI_A), ("FenjiB", INSTRUMENT_TYPE.FENJI_B),
    ("PublicFund", INSTRUMENT_TYPE.PUBLIC_FUND), ("Option", INSTRUMENT_TYPE.OPTION),
    ("FENJI_A", INSTRUMENT_TYPE.FENJI_A),
])
def test_instrument_type_texts_map_to_members(text, member):
    assert instrument_type_str2enum(text) is member


@pytest.mark.parametrize("text", ["Stock", "cs", "", None, "__class__"])
def test_unknown_instrument_types_are_refused(text):
    with pytest.raises(ValueError, match="unknown instrument type"):
        instrument_type_str2enum(text)


def test_the_package_loads_no_compiled_module_before_a_conversion_needs_one():
    script = textwrap.dedent("""
        import importlib.machinery, sys
        import tavril.utils

        def compiled():
            return sorted(name for name, module in sys.modules.items()
                          if name.startswith("tavril") and getattr(module, "__file__", "") and
                          module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)))

        print(compiled())
        print(tavril.utils.instrument_type_str2enum("Future").name, compiled())
    """)
    lines = subprocess.run([sys.executable, "-P", "-c", script], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    assert lines == ["[]", "FUTURE ['tavril.const']"]


@pytest.fixture
def code_tables(monkeypatch):
    """A stand-in for the instrument module's two tables, while that module is not loaded."""
    import tavril.utils as utils

    class SectorCodeItem:
        def __init__(self, cn, en, name):
            self.cn, self.en, self.name = cn, en, name

    class IndustryCodeItem:
        def __init__(self, code, name):
            self.code, self.name = code, name

    class SectorCode:
        Energy = SectorCodeItem("能源", "energy", "Energy")
        ConsumerStaples = SectorCodeItem("必需消费品", "consumer staples", "ConsumerStaples")

    class IndustryCode:
        A01 = IndustryCodeItem("A01", "农业")
        C39 = IndustryCodeItem("C39", "计算机、通信和其他电子设备制造业")

    module = types.ModuleType("tavril.model.instrument")
    module.__dict__.update(SectorCode=SectorCode, SectorCodeItem=SectorCodeItem,
                           IndustryCode=IndustryCode, IndustryCodeItem=IndustryCodeItem)
    monkeypatch.setitem(sys.modules, "tavril.model.instrument", module)
    monkeypatch.setattr(utils, "_code_keys", {})
    yield


@pytest.mark.parametrize("text, key", [
    ("Energy", "Energy"), ("energy", "Energy"), ("能源", "Energy"), ("consumer staples", "ConsumerStaples"),
    ("consumer_staples", "ConsumerStaples"), ("CONSUMERSTAPLES", "ConsumerStaples"),
    ("RealEstate", "RealEstate"),
])
def test_sector_texts_give_the_sector_key(code_tables, text, key):
    assert to_sector_name(text) == key


@pytest.mark.parametrize("text, key", [
    ("A01", "A01"), ("c39", "C39"), (" C39 ", "C39"), ("农业", "A01"),
    ("计算机、通信和其他电子设备制造业", "C39"), ("Z99", "Z99"),
])
def test_industry_texts_give_the_industry_code(code_tables, text, key):
    assert to_industry_code(text) == key
