"""Runner utilities shared by the engine's modules.

Nothing here imports a compiled module when the package loads: the localisation module imports
the logger from this package while it is itself being loaded, and the instrument module imports
``instrument_type_str2enum`` from here. The functions that need a compiled module import it when
they are first called. Importing the submodule ``repr`` binds that name in this package, so the
builtin is reached through ``builtins`` here.
"""
import builtins
import importlib
import itertools
import sys
import traceback


def create_custom_exception(exc_type, exc_val, exc_tb, strategy_file):
    """The CustomException that reports `exc_val`, which left a phase of the strategy.

    The record keeps the message, the exception triple and the stack entries that lie in the
    strategy's own file; the exception's error mark, if it has one, is carried over.
    """
    from tavril.utils.exception import EXC_EXT_NAME, CustomError, CustomException

    error = CustomError()
    error.set_msg(str(exc_val) if str(exc_val) else builtins.repr(exc_val))
    error.set_exc(exc_type, exc_val, exc_tb)
    for frame in traceback.extract_tb(exc_tb):
        if frame.filename == strategy_file:
            error.add_stack_info(frame.filename, frame.lineno, frame.name, frame.line)
    exc = CustomException(error)
    mark = getattr(exc_val, EXC_EXT_NAME, None)
    if mark is not None:
        setattr(exc, EXC_EXT_NAME, mark)
    return exc


# One counter for the whole process: every iterator that id_gen hands out draws from it, so ids
# stay distinct across the classes that keep iterators of their own.
_next_id = itertools.count(1)


def id_gen():
    """A new endless iterator of ids (positive integers), distinct across the whole process."""
    return iter(_next_id.__next__, None)


def unwrapper(func):
    """The function innermost under the decorators of `func`, found through ``__wrapped__``.

    A link whose ``__wrapped__`` is missing or None ends the chain. A chain that comes back to a
    link already met, or that is longer than the interpreter's recursion limit, raises ValueError.
    """
    seen = {id(func): func}  # holding the links keeps their ids from being reused meanwhile
    limit = sys.getrecursionlimit()
    current = func
    while True:
        inner = getattr(current, "__wrapped__", None)
        if inner is None:
            return current
        if id(inner) in seen or len(seen) >= limit:
            raise ValueError("wrapper loop when unwrapping {!r}".format(func))
        seen[id(inner)] = inner
        current = inner


# The instrument type texts of the data bundle, where they differ from the member names.
_BUNDLE_TYPE_NAMES = {
    "Future": "FUTURE",
    "Option": "OPTION",
    "FenjiMu": "FENJI_MU",
    "FenjiA": "FENJI_A",
    "FenjiB": "FENJI_B",
    "PublicFund": "PUBLIC_FUND",
}


# INSTRUMENT_TYPE.__members__, a live view of the members by name. tavril.const is compiled, so it
# is imported at the first conversion, not when this package loads; importing it at every call
# cost more than the conversion itself.
_instrument_types = None


def instrument_type_str2enum(type_str):
    """The INSTRUMENT_TYPE member of an instrument type text ("CS", "Future", "FenjiA", ...).

    The member names themselves ("FUTURE", "FENJI_A", ...) are accepted too; any other value
    raises ValueError.
    """
    global _instrument_types
    if _instrument_types is None:
        from tavril.const import INSTRUMENT_TYPE
        _instrument_types = INSTRUMENT_TYPE.__members__

    name = _BUNDLE_TYPE_NAMES.get(type_str, type_str) if isinstance(type_str, str) else None
    member = _instrument_types.get(name) if name is not None else None
    if member is None:
        raise ValueError("unknown instrument type: {!r}".format(type_str))
    return member


def _folded(text):
    return "".join(text.split()).replace("_", "").lower()


# table name -> {folded text: key}, built from the instrument module's tables at first use
_code_keys = {}


def _keys_of(table_name, item_name, key, texts):
    keys = _code_keys.get(table_name)
    if keys is None:
        module = importlib.import_module("tavril.model.instrument")
        item_type = getattr(module, item_name)
        keys = {}
        for item in vars(getattr(module, table_name)).values():
            if isinstance(item, item_type):
                for text in texts:
                    keys[_folded(getattr(item, text))] = getattr(item, key)
        _code_keys[table_name] = keys
    return keys


def to_sector_name(s):
    """The sector key that instruments carry in ``sector_code`` ("Energy") for a sector text.

    The key itself, the English name in any case and spacing ("consumer staples") and the Chinese
    name are understood; any other text comes back unchanged, and then matches no stock.
    """
    return _keys_of("SectorCode", "SectorCodeItem", "name", ("name", "en", "cn")).get(_folded(s), s)


def to_industry_code(s):
    """The industry code that instruments carry in ``industry_code`` ("A01") for an industry text.

    The code in any case ("c39") and the Chinese division name are understood; any other text
    comes back unchanged, and then matches no stock.
    """
    return _keys_of("IndustryCode", "IndustryCodeItem", "code", ("code", "name")).get(_folded(s), s)
