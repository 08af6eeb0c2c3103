"""The shipped hot paths and error paths leave no memory behind, however often they run.

Each row gives a name and a factory that sets up once and returns the call to repeat. A module
adds its hot paths and its error paths (wrong arguments included) here. The rows carry the `leak`
mark, so the default run leaves them out: `pytest -m leak` runs them.
"""
import ast
import atexit
import contextlib
import datetime
import errno
import fcntl
import functools
import json
import inspect
import operator
import os
import pickle
import shutil
import stat
import tempfile
import types

import bcolz
import numpy as np
import pytest
from IPython.core.error import InputRejected

import tavril.model.bar as bar_module
from support.bundles import standard_description
from support.exporters import ctypes_copy
from support.foreign_caller import foreign_caller
from support.leaks import check_no_leak, raising
from support.native_probe import build_probe
from tavril.data import adjust as adjust_module
from tavril.data import bundle_writer as bw
from tavril.data.adjust import _factor_for_date, adjust_bars
from tavril.data.bundle_folder import BundleFileError
from tavril.data.converter import StockBarConverter
from tavril.data.day_index import DateSet
from tavril.data.ohlc_table import DayBarStore
from tavril.data.payout_table import DividendStore
from tavril.data.ratio_table import SimpleFactorStore
from tavril.data.bundle_reader import BaseDataSource
from tavril.data.catalog_queries import InstrumentMixin
from tavril.data.data_proxy import DataProxy
from tavril.data.listing_book import InstrumentStore
from tavril.data.rate_tenors import get_tenor_for
from tavril.data.term_book import YieldCurveStore
from tavril.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE, SIDE, CustomEnum
from tavril.events import EVENT, Event, EventBus, parse_event
from tavril.model.instrument import IndustryCode, Instrument, SectorCode, SectorCodeItem
from tavril.model.tick import Tick
from tavril.model.trade import Trade
from tavril.const import EXECUTION_PHASE
from tavril.environment import Environment, make_config
from tavril.model.bar import BarMap, BarObject
from tavril.phase_guard import ContextStack, ExecutionContext
from tavril.utils import clock_codec as cc
from tavril.utils import mod_importer
from tavril.utils.compat import clear_all_cached_functions, from_utf8
from tavril.utils.i18n import Localization, gettext
from tavril.utils.command_types import Date
from tavril.utils.json_codec import (convert_dict_to_json, convert_json_to_dict, custom_decode,
                                     custom_encode)
from tavril.utils.mapping_tools import deep_update
from tavril.utils.mod_importer import import_mod
from tavril.utils.repr import (dict_repr, iter_properties_of_class, properties, property_repr,
                               slots, slots_repr)
from tavril.model.holding_model import BasePosition, Positions
from support.run_fakes import PING_AN, FakeBroker, FakePlotStore, FakeProxy, FakeUniverse
from tavril.api import core_calls, order_calls
from support import api_fakes
from tavril.utils import unwrapper as utils_unwrapper
from tavril.utils.exception import TVInvalidArgument
from tavril.utils.param_rules import apply_rules, verify_that
from tavril.model.ledger_model import BaseAccount
from tavril.const import PERSIST_MODE
from tavril.core import run_view
from tavril.core.run_view import StrategyContext
from tavril.core import subscription_set
from tavril.core.subscription_set import StrategyUniverse
from tavril.utils import state_keeper
from tavril.utils.chart_series import PlotStore
from tavril.utils.folder_shelf import DiskPersistProvider
from tavril.utils.state_keeper import CoreObjectsPersistProxy, PersistHelper
from tavril.core.script_intake import FileStrategyLoader, SourceCodeStrategyLoader, UserFuncStrategyLoader
from tavril.utils.exception import CustomException
from tavril.utils.script_compiler import compile_strategy
from tavril.utils.transformer import Transformer, ast_parse

pytestmark = pytest.mark.leak


def listener(event):
    return None


def stopping_listener(event):
    return True


def raising_listener(event):
    raise ValueError(event)


def bus_with(*listeners, event_type=EVENT.BAR):
    bus = EventBus()
    for each in listeners:
        bus.add_listener(event_type, each)
    return bus


def new_bus_and_listeners():
    bus = EventBus()
    bus.add_listener(EVENT.BAR, listener)
    bus.prepend_listener(EVENT.BAR, stopping_listener)
    bus.add_listener(EVENT.TICK, listener)


def publish(bus, event_type):
    return functools.partial(bus.publish_event, Event(event_type, a=1))


STOCK = {"order_book_id": "000001.XSHE", "symbol": "a", "type": "CS", "listed_date": "1991-04-03",
         "de_listed_date": "0000-00-00"}
FUTURE = {"order_book_id": "IF1606", "type": "Future", "listed_date": "2015-10-19",
          "de_listed_date": "2016-06-17", "maturity_date": "2016-06-17"}

SNAPSHOT = dict({"date": 20160505, "time": 93000500},
                **{key: 1.5 for key in ["open", "last", "high", "low", "prev_close", "volume",
                                        "total_turnover", "open_interest", "prev_settlement",
                                        "limit_up", "limit_down"]},
                **{side + level + volume: 2.5 for side in "ab" for level in "12345"
                   for volume in ("", "_v")})


def fill(order_id=1, **kwargs):
    return Trade.__from_create__(order_id, 10.5, 100, "BUY", "OPEN", "000001.XSHE", **kwargs)


def spent_id_iterator():
    Trade._trade_id_gen = iter(())
    return Trade.trade_id_gen()


def at_bar(func):
    """`func` called with a run environment installed, which is removed again afterwards."""
    def call():
        Environment(trading_dt=datetime.datetime(2016, 5, 5, 15),
                    calendar_dt=datetime.datetime(2016, 5, 5, 15))
        try:
            return func()
        finally:
            Environment.set_instance(None)
    return call


def guarded_in(phase, allowed):
    """A guarded call made inside a block of `phase`, the block left open for the calls."""
    ExecutionContext.stack.stack.clear()
    ExecutionContext(phase).__enter__()
    return ExecutionContext.enforce_phase(*allowed)(lambda x, y=1: x)


def block(raise_inside=None):
    """A block entered and left; a class given is raised inside, a new instance each time (one
    instance raised again would collect a traceback entry per raise)."""
    def run():
        ExecutionContext.stack.stack.clear()
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            if raise_inside is not None:
                raise raise_inside
    return run


def block_left_with(disturb):
    """A block that ends normally after `disturb` has changed the stack under it: its exit fails."""
    def run():
        ExecutionContext.stack.stack.clear()
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            disturb(ExecutionContext.stack.stack)
    return run


def with_environment(make):
    Environment(config=make_config(strategy_file="strategy.py"))
    return make()


def pushed_block(fail):
    stack = ContextStack()

    def run():
        with stack.pushed(1):
            if fail:
                raise KeyError(1)
    return run


def decode_miss():
    clear_all_cached_functions()
    cc.convert_int_to_datetime(20240315093105)
    cc.convert_int_to_date(20240315)




class Model(object):
    __abandon_properties__ = ["old"]

    def __init__(self):
        self.a = 1
        self._b = 2

    @property
    def value(self):
        return 1.5

    @property
    def old(self):
        return 0

    @property
    def positions(self):
        return {"000001.XSHE": 1}

    @property
    def child(self):
        return Child()

    __repr__ = property_repr


class Child(object):
    @property
    def x(self):
        return [1]

    def __simple_object__(self):
        return properties(self)


class Failing(object):
    @property
    def bad(self):
        raise KeyError("getter")


class Slotted(object):
    __slots__ = ("a", "b")

    def __init__(self):
        self.a = 1
        self.b = [2]


def thrown_into_after_one_step():
    walk = iter_properties_of_class(Model)
    next(walk)
    walk.throw(ValueError)


def closed_after_one_step():
    walk = iter_properties_of_class(Model)
    next(walk)
    walk.close()


def asked_again_once_exhausted():
    walk = iter_properties_of_class(Model)
    list(walk)
    next(walk)


def merge_nested():
    deep_update({"a": {"b": 1, "c": [2]}, "d": 3}, {"a": {"b": 0}, "e": 4})


def self_holding():
    loop = {}
    loop["me"] = loop
    return loop


class QuietLog(object):
    def error(self, msg, *args):
        pass


def failed_import():
    def call():
        saved, mod_importer.system_log = mod_importer.system_log, QuietLog()
        try:
            import_mod("tavril.no_such_module")
        except ModuleNotFoundError:
            pass
        finally:
            mod_importer.system_log = saved
    return call


CODEC_DATA = {"d": datetime.date(2024, 1, 2), "t": [datetime.datetime(2024, 1, 2, 9, 31, 5, 250)],
              "e": {"side": SIDE.BUY}, "early": datetime.date(999, 1, 2)}


class Account(BaseAccount):
    def register_event(self):
        pass


class Held(object):
    def __init__(self, market_value):
        self.market_value = market_value


def refuse(key):
    raise LookupError(key)


class Proxy(object):
    """What a position asks of the data proxy: an instrument record and a last price."""

    def instruments(self, order_book_id):
        return types.SimpleNamespace(de_listed_date=datetime.datetime(2018, 1, 2))

    def last_price(self, order_book_id, dt):
        return 10.5


def in_environment(make_call):
    """The call `make_call()` gives, in a run environment whose data proxy is `Proxy`."""
    Environment(data_proxy=Proxy(), trading_dt=datetime.datetime(2018, 1, 1))
    return make_call()


def position_round(position):
    return lambda: (position.last_price, position.update_last_price(), position.last_price,
                    position.is_de_listed())


PATHS = [
    # tavril.phase_guard
    ("guarded call, allowed phase",
     lambda: functools.partial(guarded_in(EXECUTION_PHASE.ON_BAR, [EXECUTION_PHASE.ON_BAR]), 1, y=2)),
    ("guarded call, refused",
     lambda: raising(RuntimeError, guarded_in(EXECUTION_PHASE.ON_INIT, [EXECUTION_PHASE.ON_BAR]), 1)),
    ("guarded call, no open block",
     lambda: (ExecutionContext.stack.stack.clear(),
              raising(RuntimeError, ExecutionContext.enforce_phase()(len), "x"))[1]),
    ("enforce_phase decorating", lambda: lambda: ExecutionContext.enforce_phase(1, 2)(len)),
    ("with block", lambda: block()),
    ("with block whose stack was emptied", lambda: raising(RuntimeError, block_left_with(list.clear))),
    ("with block ending over another context",
     lambda: raising(RuntimeError, block_left_with(
         lambda stack: stack.append(ExecutionContext(EXECUTION_PHASE.ON_BAR))))),
    ("with block left by an error",
     lambda: with_environment(lambda: raising(Exception, block(ValueError)))),
    ("pop and top of an empty stack",
     lambda: lambda: (raising(RuntimeError, ContextStack().pop)(),
                      raising(RuntimeError, getattr, ContextStack(), "top")())),
    ("pushed block", lambda: pushed_block(False)),
    ("pushed block left by an error", lambda: raising(KeyError, pushed_block(True))),
    # tavril.utils.clock_codec, tavril.utils.compat, tavril.utils.i18n
    ("decoders, cache misses", lambda: decode_miss),
    ("decoders, cache hits", lambda: lambda: (cc.convert_int_to_datetime(20240315093105),
                                              cc.convert_int_to_date(20240315093105))),
    ("millisecond decoders", lambda: lambda: (cc.convert_ms_int_to_datetime(20240315093105250),
                                              cc.convert_date_time_ms_int_to_datetime(20240315, 93105250))),
    ("decoder errors", lambda: lambda: (raising(ValueError, cc.convert_int_to_datetime, 20240315)(),
                                        raising(OverflowError, cc.convert_int_to_datetime, 10 ** 40)(),
                                        raising(TypeError, cc.convert_int_to_date, None)())),
    ("tick-time decoder errors",
     lambda: lambda: (raising(ValueError, cc.convert_date_time_ms_int_to_datetime, 20240315, 240000000)(),
                      raising(OverflowError, cc.convert_date_time_ms_int_to_datetime, 20240315, 2 ** 63)())),
    ("encoders", lambda: functools.partial(cc.convert_dt_to_int, cc.convert_int_to_datetime(20240315093105))),
    ("month boundaries, December",
     lambda: functools.partial(cc.get_month_end_time, cc.convert_int_to_datetime(20231215093105))),
    ("calendar entry before the first", lambda: raising(ValueError, cc.get_last_date, np.array([5]), 1)),
    ("from_utf8 of text and bytes", lambda: lambda: (from_utf8("x"), from_utf8(b"y"))),
    ("gettext", lambda: functools.partial(gettext, "message")),
    ("set_locale without a catalogue",
     lambda: functools.partial(Localization().set_locale, ["zh_CN"], "/nonexistent")),

    # tavril.events
    ("Event construct", lambda: functools.partial(Event, EVENT.BAR, a=1, b="x")),
    ("Event repr", lambda: functools.partial(repr, Event(EVENT.BAR, a=1, b=[2]))),
    ("EventBus add and prepend", lambda: new_bus_and_listeners),
    ("publish_event, three listeners",
     lambda: publish(bus_with(listener, listener, listener), EVENT.BAR)),
    ("publish_event, plain object type",
     lambda: publish(bus_with(listener, event_type=object), object)),
    ("publish_event, stopped by a true result",
     lambda: publish(bus_with(stopping_listener, listener), EVENT.BAR)),
    ("publish_event, no listener", lambda: publish(EventBus(), EVENT.TICK)),
    ("publish_event, listener raises",
     lambda: raising(ValueError, publish(bus_with(listener, raising_listener), EVENT.BAR))),
    ("parse_event hit", lambda: functools.partial(parse_event, "open_auction")),
    ("parse_event miss", lambda: functools.partial(parse_event, "nothing")),
    ("parse_event not text", lambda: raising(AttributeError, parse_event, 3)),
    ("Event without type", lambda: raising(TypeError, Event)),
    ("Event with type twice", lambda: raising(TypeError, Event, EVENT.BAR, event_type=EVENT.TICK)),
    # tavril.const
    ("enum member repr", lambda: functools.partial(repr, SIDE.BUY)),
    ("enum member str", lambda: functools.partial(str, DEFAULT_ACCOUNT_TYPE.STOCK)),
    ("enum lookups", lambda: lambda: (SIDE("BUY"), SIDE["SELL"], SIDE.BUY.value)),
    ("enum lookup miss", lambda: raising(ValueError, SIDE, "nothing")),
    # tavril.model.instrument
    ("Instrument construct", lambda: lambda: Instrument(dict(FUTURE))),
    ("Instrument repr", lambda: functools.partial(repr, Instrument(dict(STOCK)))),
    ("Instrument attribute", lambda: lambda: Instrument(dict(STOCK)).symbol),
    ("Instrument listing", lambda: at_bar(lambda: Instrument(dict(STOCK)).listing)),
    ("Instrument days_from_listed", lambda: at_bar(Instrument(dict(STOCK)).days_from_listed)),
    ("Instrument days_to_expire", lambda: at_bar(Instrument(dict(FUTURE)).days_to_expire)),
    ("Instrument enum_type", lambda: lambda: Instrument(dict(FUTURE)).enum_type),
    ("Instrument missing attribute", lambda: raising(AttributeError, getattr, Instrument({}), "x")),
    ("_fix_date bad day", lambda: raising(ValueError, Instrument._fix_date, "2010-13-01", None)),
    ("_fix_date too few parts", lambda: raising(ValueError, Instrument._fix_date, "2010-03", None)),
    ("_fix_date not a number", lambda: raising(ValueError, Instrument._fix_date, "2010-0x-01", None)),
    ("_fix_date not text", lambda: raising(AttributeError, Instrument._fix_date, None, None)),
    ("Instrument not a dict", lambda: raising(TypeError, Instrument, [])),
    ("sector and industry rows", lambda: lambda: (repr(SectorCode.Energy), repr(IndustryCode.C39),
                                                  SectorCodeItem("a", "b", "c").cn)),
    # tavril.model.tick
    ("Tick construct", lambda: functools.partial(Tick, "000001.XSHE", SNAPSHOT)),
    ("Tick values", lambda: (lambda t: lambda: (t.last, t.b5_v, t.order_book_id, t["volume"]))(
        Tick("000001.XSHE", SNAPSHOT))),
    ("Tick datetime", lambda: functools.partial(getattr, Tick("A", SNAPSHOT), "datetime")),
    ("Tick repr", lambda: functools.partial(repr, Tick("000001.XSHE", SNAPSHOT))),
    ("Tick missing key", lambda: raising(KeyError, getattr, Tick("A", {}), "last")),
    ("Tick repr missing key", lambda: raising(KeyError, repr, Tick("A", {}))),
    ("Tick bad time", lambda: raising(ValueError, getattr, Tick("A", dict(SNAPSHOT, time=240000000)),
                                      "datetime")),
    ("Tick subscription miss", lambda: raising(AttributeError, Tick("A", {}).__getitem__, "bid")),
    ("Tick getter without self", lambda: raising(TypeError, vars(Tick)["last"].fget)),
    # tavril.model.trade
    ("Trade factory", lambda: at_bar(fill)),
    ("Trade factory with an id", lambda: at_bar(lambda: fill(trade_id=7, tax=1.5, commission=2.5))),
    ("Trade spent id iterator", lambda: spent_id_iterator),
    ("Trade repr", lambda: functools.partial(repr, at_bar(fill)())),
    ("Trade blank repr", lambda: functools.partial(repr, Trade())),
    ("Trade simple object", lambda: at_bar(fill)().__simple_object__),
    ("Trade transaction cost refused", lambda: raising(
        TypeError, getattr, at_bar(lambda: fill(tax="1"))(), "transaction_cost")),
    ("Trade transaction cost, one fee unknown",
     lambda: raising(TypeError, getattr, at_bar(lambda: fill(tax=None))(), "transaction_cost")),
    ("Trade output_json", lambda: raising(NotImplementedError, Trade().output_json)),
    ("Trade factory missing argument", lambda: raising(TypeError, Trade.__from_create__, 1, 2)),
    ("Trade factory without environment", lambda: raising(RuntimeError, fill)),
    # the binder's errors, through shipped methods
    ("too few arguments", lambda: raising(TypeError, EventBus().add_listener, EVENT.BAR)),
    ("too many arguments", lambda: raising(TypeError, EventBus().publish_event, 1, 2, 3)),
    ("no arguments", lambda: raising(TypeError, parse_event)),
    ("unexpected keyword", lambda: raising(TypeError, parse_event, "bar", flag=1)),
    ("argument given twice",
     lambda: raising(TypeError, EventBus().add_listener, EVENT.BAR, listener, event=1)),
    ("keywords for positional parameters",
     lambda: lambda: EventBus().add_listener(event=EVENT.BAR, listener=listener)),
    ("unbound method without self", lambda: raising(TypeError, CustomEnum.__repr__)),
    ("signature", lambda: functools.partial(inspect.signature, EventBus.add_listener)),
    # tavril.utils.repr
    ("property_repr", lambda: functools.partial(repr, Model())),
    ("properties", lambda: functools.partial(properties, Model())),
    ("property getter raises", lambda: raising(KeyError, properties, Failing())),
    ("slots_repr and dict_repr", lambda: lambda: (slots_repr(Slotted()), dict_repr(Model()))),
    ("unset slot", lambda: raising(AttributeError, slots, Slotted.__new__(Slotted))),
    ("iter_properties_of_class", lambda: lambda: list(iter_properties_of_class(Model))),
    ("iter_properties_of_class, thrown into after one step",
     lambda: raising(ValueError, thrown_into_after_one_step)),
    ("iter_properties_of_class, closed after one step", lambda: closed_after_one_step),
    ("iter_properties_of_class, asked again once exhausted",
     lambda: raising(StopIteration, asked_again_once_exhausted)),
    ("vars of a value without one", lambda: raising(TypeError, lambda: next(iter_properties_of_class(5)))),
    # tavril.utils.json_codec
    ("JSON round trip", lambda: lambda: convert_json_to_dict(convert_dict_to_json(CODEC_DATA))),
    ("unserializable value", lambda: raising(TypeError, custom_encode, object())),
    ("bad date-time marker", lambda: raising(ValueError, custom_decode,
                                             {"__datetime__": 1, "as_str": "20240230T00:00:00.000000"})),
    ("bad enumeration marker", lambda: raising(ValueError, custom_decode,
                                               {"__enum__": 1, "as_str": "SIDE.mro"})),
    ("enumeration marker naming nothing",
     lambda: raising(AttributeError, custom_decode, {"__enum__": 1, "as_str": "SIDE.NOPE"})),
    ("enumeration marker text not text",
     lambda: raising(AttributeError, custom_decode, {"__enum__": 1, "as_str": 5})),
    ("marker without text", lambda: raising(KeyError, custom_decode, {"__date__": 1})),
    # tavril.utils.mapping_tools
    ("deep_update nested", lambda: merge_nested),
    ("deep_update self-holding", lambda: raising(RecursionError, deep_update, self_holding(), self_holding())),
    ("deep_update bad source", lambda: raising(AttributeError, deep_update, [], {})),
    # tavril.utils.mod_importer
    ("import_mod hit", lambda: functools.partial(import_mod, "tavril.const")),
    ("import_mod failure", failed_import),
    # tavril.utils.command_types
    ("Date convert and name", lambda: lambda: (Date().convert("2019-01-04", None, None), Date().name)),
    ("Date convert failure", lambda: raising(ValueError, Date().convert, "nonsense", None, None)),
    # the toolkit's paths that no shipped module takes yet, through the test-only module
    ("keyword-only default left out",
     lambda: functools.partial(build_probe().Probe(0).flagged, 1, 2)),
    ("keyword-only given", lambda: functools.partial(build_probe().Probe(0).flagged, 1, 2, flag=1)),
    ("positional and keyword-only defaults",
     lambda: functools.partial(build_probe().Probe(2).scaled, 3)),
    ("varargs and varkw", lambda: functools.partial(build_probe().bind_probe, 1, 2, 3, c=4, e=5)),
    ("missing keyword-only argument", lambda: raising(TypeError, build_probe().bind_probe, 1)),
    ("too many positional with keyword-only",
     lambda: raising(TypeError, build_probe().Probe(0).flagged, 1, 2, 3)),
    ("signature with object defaults",
     lambda: functools.partial(inspect.signature, build_probe().with_object_default)),
    # tavril.model.holding_model
    ("Positions read without entry", lambda: functools.partial(Positions(Held).__getitem__, "A")),
    ("Positions get_or_create", lambda: functools.partial(Positions(Held).get_or_create, "A")),
    ("Positions class raises on read",
     lambda: raising(LookupError, Positions(refuse).__getitem__, "A")),
    ("Positions class raises in get_or_create",
     lambda: raising(LookupError, Positions(refuse).get_or_create, "A")),
    ("Positions without position class", lambda: raising(TypeError, Positions)),
    ("BasePosition construct", lambda: in_environment(lambda: functools.partial(BasePosition, "A"))),
    ("BasePosition last_price, update_last_price, is_de_listed",
     lambda: in_environment(lambda: position_round(BasePosition("A")))),
    ("BasePosition binding error", lambda: raising(TypeError, BasePosition, "A", "B")),
    ("BasePosition abstract member",
     lambda: raising(NotImplementedError, BasePosition.apply_trade, object(), None)),
    # tavril.model.ledger_model
    ("BaseAccount construct, own trade set", lambda: functools.partial(Account, 100, {})),
    ("BaseAccount construct, given trade set", lambda: functools.partial(Account, 100, {}, set(), False)),
    ("BaseAccount binding error", lambda: raising(TypeError, Account, 100)),
    ("BaseAccount market_value, floats",
     lambda: functools.partial(getattr, Account(0, {str(i): Held(i + 0.5) for i in range(5)}),
                               "market_value")),
    ("BaseAccount market_value, ints then floats",
     lambda: functools.partial(getattr, Account(0, {"a": Held(1), "b": Held(2.5), "c": Held(2),
                                                    "d": Held(1.25)}), "market_value")),
    ("BaseAccount market_value, values cannot be added",
     lambda: raising(TypeError, getattr, Account(0, {"a": Held(1), "b": Held("x")}), "market_value")),
    ("BaseAccount cash", lambda: functools.partial(getattr, Account(10.5, {}), "cash")),
    ("BaseAccount abstract member",
     lambda: raising(NotImplementedError, Account(0, {}).fast_forward, [])),
]


@functools.lru_cache(None)
def data_bundle():
    folder = tempfile.mkdtemp(prefix="tavril-leaks-")
    atexit.register(shutil.rmtree, folder, True)
    return bw.write_bundle(os.path.join(folder, "bundle"), standard_description())


def entry(name):
    return os.path.join(data_bundle(), name)


class Discard(object):
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def quietly(func, *args):
    def call():
        with contextlib.redirect_stdout(Discard()):
            func(*args)
    return call


def stocks():
    return DayBarStore(entry(bw.STOCKS), StockBarConverter)


def window():
    return stocks().get_bars("000001.XSHE")[-60:]


def ex_factors():
    return SimpleFactorStore(entry(bw.EX_CUM_FACTOR)).get_factors("000001.XSHE")


def adjusting(fields, bars=None, adjust_type="pre", orig=datetime.date(2018, 6, 1), factors=None):
    return functools.partial(adjust_bars, window() if bars is None else bars,
                             ex_factors() if factors is None else factors, fields, adjust_type, orig)


def ctypes_factors():
    """The factor columns copied into ctypes arrays that show their dtypes: buffers without strides."""
    factors = ex_factors()
    return {name: ctypes_copy(factors[name]) for name in ("start_date", "ex_cum_factor")}


class ObjectMemory:
    """A module's `np` whose new arrays hold object references."""
    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def empty(n, dtype=np.float64):
        return np.empty(n, dtype=object)


def adjusting_into_objects():
    call = raising(TypeError, adjusting(None, adjust_type="post"))

    def run():
        adjust_module.np = ObjectMemory()
        try:
            call()
        finally:
            adjust_module.np = np
    return run


def float32_window():
    return window()[["datetime", "close"]].astype([("datetime", np.uint64), ("close", np.float32)])


def out_of_table_store(end=5):
    path = bw.write_table(os.path.join(tempfile.mkdtemp(dir=data_bundle()), "f.bcolz"),
                          {"start_date": np.array([1, 2], np.uint64), "ex_cum_factor": np.ones(2)},
                          {"X": (1, end)})
    return SimpleFactorStore(path)


def object_column_table():
    """A copy of the factor table whose factor column stores objects (plain numbers), its line map
    kept."""
    path = shutil.copytree(entry(bw.EX_CUM_FACTOR),
                           os.path.join(tempfile.mkdtemp(dir=data_bundle()), "f.bcolz"))
    column = os.path.join(path, "ex_cum_factor")
    with open(os.path.join(column, "__attrs__")) as stream:
        kept = stream.read()
    rows = len(bcolz.open(column, mode="r"))
    bcolz.carray(np.array([1.0] * rows, dtype=object), rootdir=column, mode="w").flush()
    with open(os.path.join(column, "__attrs__"), "w") as stream:
        stream.write(kept)
    return path


def damaged_stocks(kept=None, offset=0, put=b""):
    """A copy of the stock bar table whose close chunk file keeps its first `kept` bytes (all when
    None) and has `put` written at `offset`."""
    path = shutil.copytree(entry(bw.STOCKS), os.path.join(tempfile.mkdtemp(dir=data_bundle()), "s.bcolz"))
    chunk = os.path.join(path, "close", "data", "__0.blp")
    with open(chunk, "rb") as stream:
        content = bytearray(stream.read())
    content = content[:kept] if kept is not None else content
    content[offset:offset + len(put)] = put
    with open(chunk, "wb") as stream:
        stream.write(content)
    return path


def piped_stocks(*file):
    """A copy of the stock bar table whose `file` (its close chunk file unless named) is a named
    pipe."""
    path = damaged_stocks()
    piped = os.path.join(path, *(file or ("close", "data", "__0.blp")))
    os.unlink(piped)
    os.mkfifo(piped)
    return path


def damaged_bundle(change):
    """A copy of the data bundle's entries with `change(folder)` made to it."""
    folder = tempfile.mkdtemp(prefix="tavril-leaks-")
    atexit.register(shutil.rmtree, folder, True)
    for name in bw.ENTRIES:
        source = entry(name)
        (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, os.path.join(folder, name))
    change(folder)
    return folder


def edited_json(*file, **fields):
    """The change to a bundle copy that stores the JSON `file` with `fields` (None: removed)."""
    def change(folder):
        path = os.path.join(folder, *file)
        with open(path) as stream:
            stored = json.load(stream)
        stored.update(fields)
        stored = {key: value for key, value in stored.items() if value is not None}
        with open(path, "w") as stream:
            json.dump(stored, stream)
    return change


def longest_chunks(table):
    """The change to a bundle copy that says each column of `table` is in the longest chunks
    bcolz can hold (its rows stay in the one chunk file they take)."""
    def change(folder):
        with open(os.path.join(folder, table, "__rootdirs__")) as stream:
            names = json.load(stream)["names"]
        for name in names:
            with open(os.path.join(folder, table, name, "meta", "storage")) as stream:
                item = np.dtype(json.load(stream)["dtype"]).itemsize
            edited_json(table, name, "meta", "storage", chunklen=(2 ** 31 - 1) // item)(folder)
    return change


def rechunked_stocks(column, change=None, version=None):
    """A copy of the stock bar table whose `column` is stored in chunks of 100 rows, its values
    as `change` makes them; `version`, when given, is put as the block version of its first chunk,
    which bcolz then cannot decompress (the last chunk is decompressed as the table opens, the
    first only as rows are read)."""
    path = damaged_stocks()
    folder = os.path.join(path, column)
    values = bcolz.open(folder, mode="r")[:]
    bcolz.carray(change(values) if change else values, chunklen=100, rootdir=folder, mode="w").flush()
    if version is not None:
        chunk = os.path.join(folder, "data", "__0.blp")
        with open(chunk, "r+b") as stream:
            stream.seek(16)
            stream.write(bytes([version]))
    return path


def float32_curve():
    """A float32 yield curve over three days whose "0S" has a yield on the last day only."""
    columns = bw.yield_curve_columns([20180102, 20180103, 20180105], {"0S": [np.nan, np.nan, 1.5]})
    path = os.path.join(tempfile.mkdtemp(dir=data_bundle()), bw.YIELD_CURVE)
    return YieldCurveStore(bw.write_table(path, {
        name: values if name == "date" else values.astype(np.float32) for name, values in columns.items()}))


def catalogue_records():
    return InstrumentStore(entry(bw.INSTRUMENTS)).get_all_instruments()


def catalogue():
    return InstrumentMixin(catalogue_records())


@functools.lru_cache(None)
def data_source():
    return BaseDataSource(data_bundle())


@functools.lru_cache(None)
def plain_data_source():
    folder = tempfile.mkdtemp(dir=data_bundle())
    return BaseDataSource(bw.write_bundle(os.path.join(folder, "plain"), standard_description(False)))


@functools.lru_cache(None)
def data_proxy():
    return DataProxy(data_source())


def stock_record():
    return data_proxy().instruments("000001.XSHE")


def future_record():
    return data_proxy().instruments("IF1806")


def class_naming_file():
    path = os.path.join(tempfile.mkdtemp(dir=data_bundle()), "classes.pk")
    with open(path, "wb") as stream:
        pickle.dump([{"order_book_id": "A", "day": datetime.date(2018, 1, 2)}], stream)
    return path


def instrument_file(content):
    """A file holding `content` (bytes), or a pipe for None, for the instrument store to read."""
    path = os.path.join(tempfile.mkdtemp(dir=data_bundle()), "instruments.pk")
    if content is None:
        os.mkfifo(path)
    else:
        with open(path, "wb") as stream:
            stream.write(content)
    return path


PATHS += [
    # tavril.data
    ("DayBarStore.get_bars, every field", lambda: functools.partial(stocks().get_bars, "000001.XSHE")),
    ("DayBarStore.get_bars, one field",
     lambda: functools.partial(stocks().get_bars, "000001.XSHE", ["close"])),
    ("DayBarStore.get_bars, no data", lambda: quietly(stocks().get_bars, "NOTHING")),
    ("DayBarStore.get_bars, unknown field",
     lambda: raising(KeyError, stocks().get_bars, "000001.XSHE", ["close", "nothing"])),
    ("DayBarStore.get_date_range", lambda: functools.partial(stocks().get_date_range, "600000.XSHG")),
    ("DayBarStore.get_date_range, no entry", lambda: raising(KeyError, stocks().get_date_range, "X")),
    ("adjust_bars, six fields", lambda: adjusting(["datetime", "open", "high", "low", "close",
                                                    "volume"])),
    ("adjust_bars, every field", lambda: adjusting(None)),
    ("adjust_bars, close alone", lambda: adjusting("close", adjust_type="post")),
    ("adjust_bars, volume alone", lambda: adjusting("volume")),
    ("adjust_bars, numpy's own arithmetic", lambda: adjusting(None, float32_window())),
    ("adjust_bars, shortcut", lambda: adjusting(None, window()[-3:], orig=datetime.date(2018, 6, 29))),
    ("adjust_bars, pre without a day", lambda: raising(AttributeError, adjusting(None, orig=None))),
    ("adjust_bars, new array holding objects refused", adjusting_into_objects),
    ("adjust_bars, ctypes factor columns, pre", lambda: adjusting(None, factors=ctypes_factors())),
    ("adjust_bars, ctypes factor columns, post of close alone",
     lambda: adjusting("close", adjust_type="post", factors=ctypes_factors())),
    ("_factor_for_date", lambda: functools.partial(_factor_for_date, ex_factors()["start_date"],
                                                   ex_factors()["ex_cum_factor"], np.uint64(20180205000000))),
    ("SimpleFactorStore.get_factors", lambda: functools.partial(
        SimpleFactorStore(entry(bw.EX_CUM_FACTOR)).get_factors, "000001.XSHE")),
    ("SimpleFactorStore.get_factors, no entry", lambda: functools.partial(
        SimpleFactorStore(entry(bw.EX_CUM_FACTOR)).get_factors, "NOTHING")),
    ("SimpleFactorStore.get_factors, rows outside the table",
     lambda: raising(IndexError, out_of_table_store().get_factors, "X")),
    ("SimpleFactorStore.get_factors, a line map end past any size",
     lambda: raising(IndexError, out_of_table_store(10 ** 30).get_factors, "X")),
    ("SimpleFactorStore, a column that stores objects",
     lambda: raising(BundleFileError, SimpleFactorStore, object_column_table())),
    ("DayBarStore, chunk files checked", lambda: functools.partial(DayBarStore, entry(bw.STOCKS),
                                                                    StockBarConverter)),
    ("DayBarStore, a chunk file shorter than its header says",
     lambda: raising(BundleFileError, DayBarStore, damaged_stocks(kept=-1), StockBarConverter)),
    ("DayBarStore, a chunk file shorter than its headers",
     lambda: raising(BundleFileError, DayBarStore, damaged_stocks(kept=5), StockBarConverter)),
    ("DayBarStore, a chunk block smaller than its header", lambda: raising(
        BundleFileError, DayBarStore, damaged_stocks(offset=28, put=(8).to_bytes(4, "little")), StockBarConverter)),
    ("DayBarStore, a chunk of values wider than the column's", lambda: raising(
        BundleFileError, DayBarStore, damaged_stocks(offset=19, put=bytes([8])), StockBarConverter)),
    ("DayBarStore, a chunk file that is a pipe",
     lambda: raising(BundleFileError, DayBarStore, piped_stocks(), StockBarConverter)),
    ("DayBarStore, a metadata file that is a pipe",
     lambda: raising(BundleFileError, DayBarStore, piped_stocks("close", "meta", "sizes"), StockBarConverter)),
    ("DayBarStore, a last chunk that does not decompress", lambda: raising(
        BundleFileError, DayBarStore, damaged_stocks(offset=16, put=bytes([9])), StockBarConverter)),
    ("DayBarStore.get_bars, a chunk that does not decompress", lambda: raising(
        BundleFileError, DayBarStore(rechunked_stocks("close", version=9), StockBarConverter).get_bars,
        "000001.XSHE")),
    ("DayBarStore.get_bars, bars that repeat a day", lambda: raising(
        BundleFileError, DayBarStore(rechunked_stocks("date", change=lambda days: np.repeat(days[:1], len(days))),
                                     StockBarConverter).get_bars, "000001.XSHE")),
    ("DividendStore.get_dividend", lambda: functools.partial(
        DividendStore(entry(bw.DIVIDENDS)).get_dividend, "000001.XSHE")),
    ("DateSet.contains", lambda: functools.partial(
        DateSet(entry(bw.SUSPENDED_DAYS)).contains, "000001.XSHE",
        [20180110, 20180110150000, np.int64(20180111), datetime.date(2018, 1, 12)])),
    ("DateSet.contains, no entry", lambda: functools.partial(
        DateSet(entry(bw.SUSPENDED_DAYS)).contains, "NOTHING", [1, 2, 3])),
    ("DateSet.contains, element without a day",
     lambda: raising(AttributeError, DateSet(entry(bw.SUSPENDED_DAYS)).contains, "000001.XSHE",
                     ["20180110"])),
    ("DateSet.get_days", lambda: functools.partial(DateSet(entry(bw.SUSPENDED_DAYS)).get_days,
                                                   "000001.XSHE")),
    ("get_tenor_for", lambda: functools.partial(get_tenor_for, datetime.date(2018, 1, 2),
                                                datetime.date(2019, 3, 1))),
    ("get_tenor_for, no time span", lambda: raising(AttributeError, get_tenor_for, 1, 2)),
    ("YieldCurveStore.get_risk_free_rate", lambda: functools.partial(
        YieldCurveStore(entry(bw.YIELD_CURVE)).get_risk_free_rate, datetime.date(2018, 1, 11),
        datetime.date(2019, 1, 11))),
    ("YieldCurveStore.get_risk_free_rate, no yield", lambda: functools.partial(
        YieldCurveStore(entry(bw.YIELD_CURVE)).get_risk_free_rate, datetime.date(2018, 1, 2),
        datetime.date(2018, 1, 2))),
    ("YieldCurveStore.get_risk_free_rate, float32 curve without a yield up to the day",
     lambda: functools.partial(float32_curve().get_risk_free_rate, datetime.date(2018, 1, 3),
                               datetime.date(2018, 1, 3))),
    ("InstrumentStore", lambda: functools.partial(InstrumentStore, entry(bw.INSTRUMENTS))),
    ("InstrumentStore, a stream naming a class", lambda: raising(
        pickle.UnpicklingError, InstrumentStore, class_naming_file())),
    ("InstrumentStore, a count past the data's end", lambda: raising(
        pickle.UnpicklingError, InstrumentStore,
        instrument_file(b"\x80\x05\x8e" + (1 << 40).to_bytes(8, "little") + b"..."))),
    ("InstrumentStore, a key the dict refuses", lambda: raising(
        pickle.UnpicklingError, InstrumentStore, instrument_file(b"\x80\x04}]K\x01s."))),
    ("InstrumentStore, a pipe", lambda: raising(ValueError, InstrumentStore, instrument_file(None))),
    ("InstrumentStore, no file", lambda: raising(
        FileNotFoundError, InstrumentStore, os.path.join(data_bundle(), "no", "file.pk"))),
    ("InstrumentMixin", lambda: functools.partial(InstrumentMixin, catalogue_records())),
    ("InstrumentMixin.instruments", lambda: functools.partial(
        catalogue().instruments, ["000001.XSHE", "浦发银行", "NOPE", "上证180"])),
    ("InstrumentMixin.instruments, unhashable", lambda: raising(
        TypeError, catalogue().instruments, [["x"]])),
    ("InstrumentMixin.sector", lambda: functools.partial(catalogue().sector, "Financials")),
    ("InstrumentMixin.all_instruments", lambda: functools.partial(
        catalogue().all_instruments, ["CS", "Future"], datetime.datetime(2018, 3, 16, 15))),
    ("InstrumentMixin.get_future_contracts", lambda: functools.partial(
        catalogue().get_future_contracts, "IF", datetime.datetime(2018, 3, 16, 15))),
    ("BaseDataSource, missing folder", lambda: raising(RuntimeError, BaseDataSource, "no/such/bundle")),
    ("BaseDataSource, a column stored as a type that holds no numbers", lambda: raising(
        BundleFileError, BaseDataSource, damaged_bundle(edited_json(bw.STOCKS, "close", "meta", "storage",
                                                                    dtype="<U1")))),
    ("BaseDataSource, a table without its line map", lambda: raising(
        BundleFileError, BaseDataSource, damaged_bundle(edited_json(bw.DIVIDENDS, "__attrs__", line_map=None)))),
    ("BaseDataSource, an attribute file that holds no JSON", lambda: raising(
        BundleFileError, BaseDataSource, damaged_bundle(
            lambda folder: open(os.path.join(folder, bw.STOCKS, "close", "__attrs__"), "w").close()))),
    ("BaseDataSource, a chunk far longer than its column's rows", lambda: raising(
        BundleFileError, BaseDataSource, damaged_bundle(edited_json(bw.STOCKS, "close", "meta", "storage",
                                                                    chunklen=2 ** 29 - 1)))),
    ("BaseDataSource, tables that book past the bound together", lambda: raising(
        BundleFileError, BaseDataSource, damaged_bundle(longest_chunks(bw.STOCKS)))),
    ("BaseDataSource.__files__", lambda: functools.partial(BaseDataSource.__files__, data_bundle())),
    ("BaseDataSource.history_bars, close", lambda: functools.partial(
        data_source().history_bars, stock_record(), 20, "1d", "close", datetime.datetime(2018, 3, 1),
        True, False, "none")),
    ("BaseDataSource.history_bars, no adjust_orig", lambda: functools.partial(
        data_source().history_bars, stock_record(), 3, "1d", "close", datetime.datetime(2018, 3, 1))),
    ("BaseDataSource.history_bars, pre across factor changes", lambda: functools.partial(
        data_source().history_bars, stock_record(), 40, "1d", "close", datetime.datetime(2018, 3, 1),
        adjust_orig=datetime.datetime(2018, 3, 1))),
    ("BaseDataSource.history_bars, a list of fields", lambda: functools.partial(
        data_source().history_bars, stock_record(), 40, "1d", ["datetime", "close", "volume"],
        datetime.datetime(2018, 3, 1), adjust_orig=datetime.datetime(2018, 6, 1))),
    ("BaseDataSource.history_bars, unknown field", lambda: functools.partial(
        data_source().history_bars, stock_record(), 5, "1d", ["close", "x"], datetime.datetime(2018, 3, 1))),
    ("BaseDataSource.history_bars, minutes", lambda: raising(
        NotImplementedError, data_source().history_bars, stock_record(), 5, "1m", "close",
        datetime.datetime(2018, 3, 1))),
    ("BaseDataSource.get_bar", lambda: functools.partial(
        data_source().get_bar, stock_record(), datetime.datetime(2018, 3, 1, 15), "1d")),
    ("BaseDataSource.get_bar, no bar that day", lambda: functools.partial(
        data_source().get_bar, stock_record(), datetime.datetime(2018, 2, 15), "1d")),
    ("BaseDataSource.get_settle_price", lambda: functools.partial(
        data_source().get_settle_price, future_record(), datetime.datetime(2018, 3, 1))),
    ("BaseDataSource.available_data_range", lambda: functools.partial(
        data_source().available_data_range, "1d")),
    ("BaseDataSource.get_margin_info", lambda: functools.partial(
        data_source().get_margin_info, future_record())),
    ("BaseDataSource.get_dividend, no public funds", lambda: raising(
        RuntimeError, plain_data_source().get_dividend, "110022.OF", True)),
    ("DataProxy.history_bars", lambda: functools.partial(
        data_proxy().history_bars, "000001.XSHE", 20, "1d", "close", datetime.datetime(2018, 3, 1),
        skip_suspended=True, include_now=False, adjust_type="pre",
        adjust_orig=datetime.datetime(2018, 3, 1))),
    ("DataProxy.get_bar", lambda: functools.partial(
        data_proxy().get_bar, "000001.XSHE", datetime.datetime(2018, 3, 1), "1d")),
    ("DataProxy.get_previous_trading_date", lambda: functools.partial(
        data_proxy().get_previous_trading_date, datetime.date(2018, 2, 19))),
    ("YieldCurveStore.get_yield_curve", lambda: functools.partial(
        YieldCurveStore(entry(bw.YIELD_CURVE)).get_yield_curve, datetime.date(2018, 1, 2),
        datetime.date(2018, 1, 12), "1Y")),
    ("YieldCurveStore.get_yield_curve, none", lambda: functools.partial(
        YieldCurveStore(entry(bw.YIELD_CURVE)).get_yield_curve, datetime.date(2018, 3, 1),
        datetime.date(2018, 1, 2), None)),
    ("YieldCurveStore.get_yield_curve, unknown tenor", lambda: raising(
        KeyError, YieldCurveStore(entry(bw.YIELD_CURVE)).get_yield_curve, datetime.date(2018, 3, 1),
        datetime.date(2018, 3, 1), "Y1")),
]


# ---- tavril.model.bar ----------------------------------------------------------------------------

class BarInstrument(object):
    def __init__(self, order_book_id, type="CS", underlying_symbol=None):
        self.order_book_id = order_book_id
        self.symbol = order_book_id[:3]
        self.type = type
        self.underlying_symbol = underlying_symbol


class BarProxy(object):
    def __init__(self):
        self.known = {"A.XSHE": BarInstrument("A.XSHE"), "B.XSHE": BarInstrument("B.XSHE"),
                      "C.XSHE": BarInstrument("C.XSHE"), "F.CCFX": BarInstrument("F.CCFX", "Future", "IF")}

    def instruments(self, key):
        return self.known.get(key)

    def get_bar(self, order_book_id, dt, frequency):
        if order_book_id == "B.XSHE":
            raise RuntimeError("no bar")
        if order_book_id == "C.XSHE":
            raise IndexError("rows 5 to 9 of 'C.XSHE' lie outside the 3 rows of the table")
        if order_book_id == "A.XSHE":
            return BarObject(self.known["A.XSHE"], {"close": 1.0})
        return None

    def get_prev_close(self, order_book_id, trading_dt):
        return 9.5

    def is_suspended(self, order_book_id, day):
        return False

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        return BAR_ROWS[["close", "volume"]] if isinstance(fields, list) else BAR_ROWS["close"]

    def get_previous_trading_date(self, date):
        return date


class QuietBarLog(object):
    def exception(self, *args):
        pass


BAR_ROWS = np.zeros(3, dtype=[("datetime", "<u8"), ("close", "<f8"), ("limit_up", "<f8"),
                              ("volume", "<f8")])
BAR_ROWS["datetime"] = 20160104000000
BAR_ROWS["close"] = [1.0, 2.0, 3.0]
BAR_ROWS["volume"] = [1.0, 0.0, 2.0]


def in_run(func, *args, run_type=RUN_TYPE.BACKTEST):
    """func(*args) with a run environment over BarProxy installed for the call only."""
    env = Environment(config=make_config(frequency="1m", run_type=run_type), data_proxy=BarProxy(),
                      calendar_dt=datetime.datetime(2016, 1, 4, 9, 31))
    env.update_universe({"A.XSHE", "F.CCFX"})
    Environment.set_instance(None)

    def call():
        Environment.set_instance(env)
        saved, bar_module.system_log = bar_module.system_log, QuietBarLog()
        try:
            return func(*args)
        finally:
            bar_module.system_log = saved
            Environment.set_instance(None)
    return call


def bar_over(record, instrument=None):
    return BarObject(instrument or BarInstrument("A.XSHE"), record)


def read(name, record, instrument=None):
    return functools.partial(getattr, bar_over(record, instrument), name)


def fresh_read(name, record, instrument=None):
    return lambda: getattr(bar_over(record, instrument), name)


PATHS += [
    # tavril.model.bar
    ("BarObject over a row", lambda: functools.partial(BarObject, BarInstrument("A"), BAR_ROWS[1])),
    ("BarObject without data", lambda: functools.partial(BarObject, BarInstrument("A"), None)),
    ("BarObject by keyword", lambda: functools.partial(BarObject, instrument=1, data={})),
    ("BarObject missing data", lambda: raising(TypeError, BarObject, BarInstrument("A"))),
    ("bar.close of a row", lambda: read("close", BAR_ROWS[1])),
    ("bar.close of a dict", lambda: read("close", {"close": 1.0})),
    ("bar.close missing", lambda: raising(KeyError, getattr, bar_over({}), "close")),
    ("bar.close missing in a row", lambda: raising(ValueError, getattr, bar_over(BAR_ROWS[["close"]][0]), "open")),
    ("bar.limit_up of a row", lambda: read("limit_up", BAR_ROWS[1])),
    ("bar.limit_up missing", lambda: read("limit_up", {})),
    ("bar.datetime of a row", lambda: read("datetime", BAR_ROWS[1])),
    ("bar._bar_status", lambda: read("_bar_status", BAR_ROWS[1])),
    ("bar repr of a row", lambda: functools.partial(repr, bar_over(BAR_ROWS[1]))),
    ("bar repr of a dict", lambda: functools.partial(repr, bar_over({"close": 1.0, "datetime": 20160104000000}))),
    ("bar indexing miss", lambda: raising(KeyError, bar_over({}).__getitem__, "close")),
    ("bar.suspended", lambda: in_run(getattr, bar_over(BAR_ROWS[1]), "suspended")),
    ("bar.prev_close fetched", lambda: in_run(fresh_read("prev_close", {}))),
    ("bar.basis_spread raises", lambda: raising(KeyError, getattr, bar_over({}), "basis_spread")),
    ("bar.basis_spread without an index bar",
     lambda: in_run(fresh_read("basis_spread", {"close": 1.0}, BarInstrument("F.CCFX", "Future", "IF")),
                    run_type=RUN_TYPE.PAPER_TRADING)),
    ("bar.mavg", lambda: in_run(bar_over({}).mavg, 3)),
    ("bar.vwap", lambda: in_run(bar_over({}).vwap, 3)),
    ("bar_map hit", lambda: in_run(BarMap(BarProxy(), "1d").__getitem__, "A.XSHE")),
    ("bar_map no data", lambda: in_run(BarMap(BarProxy(), "1d").__getitem__, "F.CCFX")),
    ("bar_map failing get_bar",
     lambda: in_run(raising(KeyError, BarMap(BarProxy(), "1d").__getitem__, "B.XSHE"))),
    ("bar_map bad key", lambda: raising(ValueError, BarMap(BarProxy(), "1d").__getitem__, 5)),
    ("bar_map unknown id", lambda: raising(ValueError, BarMap(BarProxy(), "1d").__getitem__, "Z")),
    ("bar_map[key] hit", lambda: in_run(operator.getitem, BarMap(BarProxy(), "1d"), "A.XSHE")),
    ("bar_map[key] no data", lambda: in_run(operator.getitem, BarMap(BarProxy(), "1d"), "F.CCFX")),
    ("bar_map[key] failing get_bar",
     lambda: in_run(raising(KeyError, operator.getitem, BarMap(BarProxy(), "1d"), "B.XSHE"))),
    ("bar_map[key] table run outside its table",
     lambda: in_run(raising(IndexError, operator.getitem, BarMap(BarProxy(), "1d"), "C.XSHE"))),
    ("bar_map[key] bad key", lambda: raising(ValueError, operator.getitem, BarMap(BarProxy(), "1d"), 5)),
    ("bar_map walks", lambda: in_run(lambda m: list(m.items()) + list(m.keys()),
                                     BarMap(BarProxy(), "1d"))),
    ("bar_map repr", lambda: in_run(repr, BarMap(BarProxy(), "1d"))),

]


class Silent(object):
    """A logger that drops everything, for rows whose error paths log."""

    def __getattr__(self, method):
        return lambda *args: None


def silenced(module, func):
    """`func` called with the module's loggers replaced by Silent ones."""
    def call():
        saved = {name: getattr(module, name) for name in ("system_log", "user_system_log")
                 if hasattr(module, name)}
        for name in saved:
            setattr(module, name, Silent())
        try:
            func()
        finally:
            for name, value in saved.items():
                setattr(module, name, value)
    return call


def context_with(**attributes):
    context = StrategyContext()
    for name, value in attributes.items():
        setattr(context, name, value)
    return context


class Portfolio(object):
    accounts = {"STOCK": 1}


class Kept(object):
    def __init__(self, state):
        self.state = state

    def get_state(self):
        if isinstance(self.state, Exception):
            raise ValueError("no state")
        return self.state

    def set_state(self, state):
        self.state = state


class Memory(object):
    def __init__(self, fail=False):
        self.stored = {"k": b"stored"}
        self.fail = fail

    def store(self, key, value):
        if self.fail:
            raise IOError("disk full")
        self.stored[key] = value

    def load(self, key):
        return self.stored.get(key)


def registry(*objects, provider=None):
    helper = PersistHelper(provider or Memory(), EventBus(), PERSIST_MODE.ON_NORMAL_EXIT)
    for number, obj in enumerate(objects):
        helper.register("k%d" % number, obj)
    return helper


def persisting_changes():
    obj = Kept(b"a")
    helper = registry(obj)

    def call():
        obj.state = b"a" if obj.state == b"b" else b"b"
        helper.persist()
    return call


class UniverseProxy(object):
    def instruments(self, order_book_id):
        if order_book_id == "NONE":
            return None
        return Instrument({"order_book_id": order_book_id, "de_listed_date": "2016-01-04"})


def universe_run():
    bus = EventBus()
    bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, listener)
    return Environment(event_bus=bus, data_proxy=UniverseProxy(),
                       trading_dt=datetime.datetime(2016, 6, 1))


def filled_universe(ids=("000905.XSHG", "000300.XSHG")):
    universe = StrategyUniverse()
    universe.update(list(ids))
    return universe


def universe_updates():
    universe_run()
    universe = filled_universe()
    universe.update(["000300.XSHG", "000905.XSHG"])
    universe.update(Instrument({"order_book_id": "IF88"}))
    universe.update("000001.XSHE")
    universe.get()


def universe_sweep():
    env = universe_run()
    filled_universe()
    env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))


@functools.lru_cache(None)
def shelf():
    folder = tempfile.mkdtemp(prefix="tavril-leaks-shelf-")
    atexit.register(shutil.rmtree, folder, True)
    provider = DiskPersistProvider(os.path.join(folder, "persist"))
    provider.store("k", b"state")
    # named like a leftover temporary file, so that each store looks at it and leaves it
    os.mkdir(os.path.join(folder, "persist", ".persist-0123456789abcdef.tmp"))
    # and a live one, locked as the store writing it holds it, which each store leaves too
    live = open(os.path.join(folder, "persist", ".persist-fedcba9876543210.tmp"), "wb")
    fcntl.flock(live.fileno(), fcntl.LOCK_EX)
    atexit.register(live.close)
    return provider


def folder_sync_failing(code, step="fsync"):
    """A store whose sync of the folder fails with `code`, after the rename: as the folder is
    opened (`step` "open") or synced ("fsync")."""
    real = getattr(os, step)

    def failing(*args):
        if step == "fsync":
            of_folder = stat.S_ISDIR(os.fstat(args[0]).st_mode)
        else:
            of_folder = bool(args[1] & os.O_DIRECTORY)
        if of_folder:
            raise OSError(code, os.strerror(code))
        return real(*args)

    store = functools.partial(shelf().store, "k3", b"value")
    if code == errno.EIO:
        store = raising(OSError, store)

    def call():
        setattr(os, step, failing)
        try:
            store()
        finally:
            setattr(os, step, real)
    return call


def shelf_locking(first, times=1, error=None):
    """A store during which the first `times` calls of fcntl.flock (the store's own lock comes
    first) run `first(fd)` before locking: another store getting to the new file first, or a
    failing lock. A store that must fail with `error`, if given."""
    real = fcntl.flock
    store = functools.partial(shelf().store, "k4", b"value")
    if error is not None:
        store = raising(error, store)

    def call():
        calls = iter(range(times))

        def flock(fd, operation):
            if next(calls, None) is not None:
                first(fd)
            return real(fd, operation)

        fcntl.flock = flock
        try:
            store()
        finally:
            fcntl.flock = real
    return call


def lock_failing(code):
    def fail(fd):
        raise OSError(code, os.strerror(code))
    return fail


def removed_new_file(fd):
    """Another store found the new file before it was locked and removed it as a leftover."""
    folder, new = shelf()._path, os.fstat(fd)
    for name in os.listdir(folder):
        status = os.lstat(os.path.join(folder, name))
        if (status.st_dev, status.st_ino) == (new.st_dev, new.st_ino):
            os.unlink(os.path.join(folder, name))


PATHS += [
    # tavril.core.run_view
    ("StrategyContext repr", lambda: functools.partial(repr, context_with(a=1, f=len, _p=2))),
    ("StrategyContext get_state and set_state",
     lambda: lambda: StrategyContext().set_state(context_with(a=[1], b="x", _p=2).get_state())),
    ("StrategyContext get_state, unpicklable attribute",
     lambda: silenced(run_view, context_with(a=1, bad=lambda: None).get_state)),
    ("StrategyContext set_state, damaged entry",
     lambda: silenced(run_view, functools.partial(
         StrategyContext().set_state, pickle.dumps({"a": b"bad", "b": pickle.dumps(1)})))),
    ("StrategyContext set_state, not a pickle",
     lambda: raising(pickle.UnpicklingError, StrategyContext().set_state, b"nothing")),
    ("StrategyContext run_info and accounts",
     lambda: (Environment(config=make_config(accounts={"STOCK": 5}), portfolio=Portfolio()),
              lambda: (repr(StrategyContext().run_info), StrategyContext().stock_account))[1]),
    ("StrategyContext deprecated alias",
     lambda: (Environment(config=make_config(), portfolio=Portfolio()),
              silenced(run_view, lambda: StrategyContext().stock_portfolio))[1]),
    ("StrategyContext missing account",
     lambda: (Environment(config=make_config(), portfolio=Portfolio()),
              raising(KeyError, getattr, StrategyContext(), "future_account"))[1]),
    ("StrategyContext unsupported property",
     lambda: raising(NotImplementedError, getattr, StrategyContext(), "slippage")),
    # tavril.utils.state_keeper
    ("PersistHelper.persist, unchanged", lambda: registry(Kept(b"s"), context_with(a=1)).persist),
    ("PersistHelper.persist, changed every call", persisting_changes),
    ("PersistHelper.persist, failing object",
     lambda: silenced(state_keeper, registry(Kept(ValueError()), Kept("text")).persist)),
    ("PersistHelper.persist, failing store",
     lambda: silenced(state_keeper, registry(Kept(b"s"), provider=Memory(fail=True)).persist)),
    ("PersistHelper.restore",
     lambda: silenced(state_keeper, registry(Kept(b""), Kept(b"")).restore)),
    ("PersistHelper.register, duplicate key",
     lambda: raising(RuntimeError, registry(Kept(b"")).register, "k0", 1)),
    ("PersistHelper, real-time construction",
     lambda: lambda: PersistHelper(Memory(), EventBus(), PERSIST_MODE.REAL_TIME)),
    ("CoreObjectsPersistProxy round trip",
     lambda: lambda: CoreObjectsPersistProxy(Kept(None)).set_state(
         CoreObjectsPersistProxy(Kept({"day": [1, 2]})).get_state())),
    ("CoreObjectsPersistProxy, unknown name",
     lambda: silenced(state_keeper, functools.partial(CoreObjectsPersistProxy(Kept(1)).set_state,
                                                      b'{"other": 1}'))),
    ("CoreObjectsPersistProxy, undecodable",
     lambda: raising(UnicodeDecodeError, CoreObjectsPersistProxy(Kept(1)).set_state, b"\xff")),
    # tavril.utils.folder_shelf
    ("DiskPersistProvider store and load",
     lambda: lambda: (shelf().store("k2", b"value"), shelf().load("k2"), shelf().load("none"))),
    ("DiskPersistProvider refused key", lambda: raising(ValueError, shelf().load, "../k")),
    ("DiskPersistProvider value not bytes", lambda: raising(AssertionError, shelf().store, "k", "v")),
    ("DiskPersistProvider store into a missing subfolder",
     lambda: raising(FileNotFoundError, shelf().store, "missing/k", b"v")),
    ("DiskPersistProvider key naming the folder", lambda: raising(ValueError, shelf().store, "./", b"v")),
    ("DiskPersistProvider unreadable", lambda: raising(IsADirectoryError, DiskPersistProvider(
        os.path.dirname(shelf()._path)).load, "persist")),
    ("DiskPersistProvider folder that cannot be synced", lambda: folder_sync_failing(errno.EINVAL)),
    ("DiskPersistProvider folder sync failing", lambda: folder_sync_failing(errno.EIO)),
    ("DiskPersistProvider folder that cannot be read",
     lambda: folder_sync_failing(errno.EACCES, "open")),
    ("DiskPersistProvider new file removed before its lock", lambda: shelf_locking(removed_new_file)),
    ("DiskPersistProvider new file held by another store",
     lambda: shelf_locking(lock_failing(errno.EAGAIN))),
    ("DiskPersistProvider folder without locks", lambda: shelf_locking(lock_failing(errno.ENOLCK), 2)),
    ("DiskPersistProvider lock failing", lambda: shelf_locking(lock_failing(errno.EIO), error=OSError)),
    # tavril.core.subscription_set
    ("StrategyUniverse update, changed and unchanged", lambda: universe_updates),
    ("StrategyUniverse state round trip",
     lambda: lambda: (universe_run(), StrategyUniverse().set_state(filled_universe().get_state()))),
    ("StrategyUniverse de-listing sweep", lambda: universe_sweep),
    ("StrategyUniverse sweep, unknown id",
     lambda: (universe_run(), silenced(subscription_set, functools.partial(
         filled_universe(["NONE"])._clear_de_listed, None)))[1]),
    ("StrategyUniverse bad state",
     lambda: (universe_run(), raising(ValueError, StrategyUniverse().set_state, b"[x"))[1]),
    # tavril.utils.chart_series
    ("PlotStore add_plot", lambda: lambda: PlotStore().add_plot(1, "s", 2.5)),
    ("PlotStore add_plot, unhashable time", lambda: raising(TypeError, PlotStore().add_plot, [1], "s", 1)),
]


class Forgetful(list):
    """A record that keeps nothing, so that the fakes do not grow with the calls."""

    def append(self, item):
        pass


def api_run(phase=EXECUTION_PHASE.ON_BAR):
    """A run over the fake proxy, broker, universe and plot store, inside a block of `phase`."""
    ExecutionContext.stack.stack.clear()
    env = Environment(config=make_config(), data_proxy=FakeProxy(), broker=FakeBroker(),
                      universe=FakeUniverse({"000001.XSHE"}), plot_store=FakePlotStore())
    env.data_proxy.calls = env.universe.updates = env.plot_store.points = Forgetful()
    env.broker.cancelled = Forgetful()
    ExecutionContext(phase).__enter__()


def api_call(func, *args, phase=EXECUTION_PHASE.ON_BAR, **kwargs):
    api_run(phase)
    return functools.partial(func, *args, **kwargs)


def api_raising(exc_type, func, *args, phase=EXECUTION_PHASE.ON_BAR, **kwargs):
    api_run(phase)
    return raising(exc_type, func, *args, **kwargs)


def classified(body):
    """The classifier around the argument rules of a two-parameter body."""
    return core_calls.decorate_api_exc(
        apply_rules(verify_that("a").is_instance_of(int))(body))


def api_body(a, b=1):
    if b == "fail":
        raise ValueError(a)
    return a


PATHS += [
    # tavril.api.core_calls
    ("plot, allowed phase", lambda: api_call(core_calls.plot, "equity", 1.5)),
    ("plot, refused phase",
     lambda: api_raising(RuntimeError, core_calls.plot, "equity", 1.5,
                         phase=EXECUTION_PHASE.BEFORE_TRADING)),
    ("plot, refused by a rule", lambda: api_raising(TVInvalidArgument, core_calls.plot, 1, 1.5)),
    ("get_order and get_open_orders",
     lambda: api_call(lambda: (core_calls.get_order(1), core_calls.get_open_orders()))),
    ("cancel_order", lambda: api_call(core_calls.cancel_order, object())),
    ("cancel_order of nothing", lambda: api_raising(KeyError, core_calls.cancel_order, None)),
    ("update_universe", lambda: api_call(lambda: (core_calls.update_universe(["万科A"]),
                                                  core_calls.update_universe("000001.XSHE")))),
    ("subscribe and unsubscribe",
     lambda: api_call(lambda: (core_calls.subscribe([PING_AN, "万科A"]),
                               core_calls.unsubscribe(("000002.XSHE",))))),
    ("subscribe refused by a rule",
     lambda: api_raising(TVInvalidArgument, core_calls.subscribe, ["nothing"])),
    ("universe item of no supported kind",
     lambda: api_raising(TVInvalidArgument, utils_unwrapper(core_calls.update_universe), [1])),
    ("calendar queries",
     lambda: api_call(lambda: (core_calls.get_trading_dates("2016-05-05", "20160506"),
                               core_calls.get_previous_trading_date(datetime.date(2016, 5, 5)),
                               core_calls.get_next_trading_date("20160505", n=2)),
                      phase=EXECUTION_PHASE.ON_INIT)),
    ("calendar query refused by a rule",
     lambda: api_raising(TVInvalidArgument, core_calls.get_next_trading_date, "20160505", 0)),
    ("classifier, plain call", lambda: functools.partial(classified(api_body), 1, b=2)),
    ("classifier, arguments that do not fit", lambda: raising(TypeError, classified(api_body), 1, 2, 3)),
    ("classifier, error of the body", lambda: raising(ValueError, classified(api_body), 1, "fail")),
    ("classifier, argument error", lambda: raising(TVInvalidArgument, classified(api_body), "x")),
    ("decorate_api_exc", lambda: functools.partial(core_calls.decorate_api_exc, api_body)),
    ("export_as_api and register_api", lambda: exported_and_registered),
    ("assure_order_book_id",
     lambda: api_call(lambda: (core_calls.assure_order_book_id("平安银行"),
                               core_calls.assure_order_book_id(PING_AN)))),
    ("assure_order_book_id refused", lambda: raising(TVInvalidArgument, core_calls.assure_order_book_id, 1)),
    ("cal_style", lambda: lambda: (core_calls.cal_style(None, None), core_calls.cal_style(1.5, None))),
    ("cal_style refused", lambda: raising(RuntimeError, core_calls.cal_style, 1.5, "limit")),
    ("to_date", lambda: lambda: (core_calls.to_date("20160505"), core_calls.to_date(datetime.date(2016, 5, 5)),
                                 core_calls.to_date(datetime.datetime(2016, 5, 5, 9)))),
    ("to_date refused", lambda: raising(TVInvalidArgument, core_calls.to_date, 20160505)),
]


def data_run(phase=EXECUTION_PHASE.ON_BAR, frequency="1d"):
    """A run over the calendar-keeping fake proxy, inside a block of `phase`, with an answer to
    each data query and dividends for one stock."""
    ExecutionContext.stack.stack.clear()
    proxy = api_fakes.FakeProxy(suspended={"600000.XSHG"})
    proxy.calls = Forgetful()
    proxy.dividends["000001.XSHE"] = np.array(
        [(20180601,), (20180612,)], dtype=[("announcement_date", "<u4")])
    api_fakes.environment(proxy, frequency=frequency, portfolio=OrderTaker())
    ExecutionContext(phase).__enter__()


class OrderTaker(object):
    def order(self, order_book_id, quantity, style, target=False):
        return order_book_id if target else None


def data_call(func, *args, phase=EXECUTION_PHASE.ON_BAR, run_frequency="1d", **kwargs):
    data_run(phase, run_frequency)
    return functools.partial(func, *args, **kwargs)


def data_raising(exc_type, func, *args, phase=EXECUTION_PHASE.ON_BAR, **kwargs):
    data_run(phase)
    return raising(exc_type, func, *args, **kwargs)


PATHS += [
    ("history_bars, day bar", lambda: data_call(core_calls.history_bars, "平安银行", 20, "1d", "close")),
    ("history_bars, keywords and defaults",
     lambda: data_call(core_calls.history_bars, "000001.XSHE", bar_count=5, frequency="1d",
                       adjust_type="post")),
    ("history_bars, before trading",
     lambda: data_call(core_calls.history_bars, "000001.XSHE", 5, "1d",
                       phase=EXECUTION_PHASE.BEFORE_TRADING)),
    ("history_bars, minute run", lambda: data_call(core_calls.history_bars, "000001.XSHE", 5, "1m",
                                                   run_frequency="1m")),
    ("history_bars, minutes in a daily run",
     lambda: data_raising(TVInvalidArgument, core_calls.history_bars, "000001.XSHE", 5, "1m")),
    ("history_bars, refused by a rule",
     lambda: data_raising(TVInvalidArgument, core_calls.history_bars, "000001.XSHE", 0, "1d")),
    ("history_bars, arguments that do not fit",
     lambda: data_raising(TypeError, core_calls.history_bars, "000001.XSHE")),
    ("get_yield_curve", lambda: data_call(
        lambda: (core_calls.get_yield_curve(), core_calls.get_yield_curve("20180601", "1Y")))),
    ("get_yield_curve, a later day",
     lambda: data_raising(TVInvalidArgument, core_calls.get_yield_curve, "2030-01-01")),
    ("get_dividend", lambda: data_call(core_calls.get_dividend, "000001.XSHE", "20180101", 1, x=2)),
    ("get_dividend, none", lambda: data_call(core_calls.get_dividend, "600000.XSHG", "20180101")),
    ("get_dividend, a later start",
     lambda: data_raising(TVInvalidArgument, core_calls.get_dividend, "000001.XSHE", "20300101")),
    ("current_snapshot", lambda: data_call(core_calls.current_snapshot, "IF1806")),
    ("all_instruments, short and full", lambda: data_call(
        lambda: (core_calls.all_instruments(), core_calls.all_instruments("Stock", "2018-06-01")))),
    ("instruments, sector and industry", lambda: data_call(
        lambda: (core_calls.instruments(["000001.XSHE", "none"]), core_calls.sector("Financials"),
                 core_calls.industry(instrument_module_industry())))),
    # tavril.api.order_calls
    ("order and order_to", lambda: data_call(
        lambda: (order_calls.order("000001.XSHE", 100), order_calls.order_to("000001.XSHE", 100, 9.5)))),
    ("order refused by a rule", lambda: data_raising(TVInvalidArgument, order_calls.order, "x", "100")),
    ("symbol and now_time_str", lambda: data_call(
        lambda: (order_calls.symbol(["000001.XSHE", ["IF1806"]], "|"), order_calls.now_time_str()))),
    ("symbol of nothing", lambda: data_raising(TVInvalidArgument, order_calls.symbol, "nothing")),
]


def instrument_module_industry():
    return IndustryCode.J66


def exported_and_registered():
    saved = list(core_calls.__all__)
    core_calls.export_as_api(api_body)
    core_calls.register_api("leak_probe", api_body)
    core_calls.__all__[:] = saved
    del core_calls.api_body, core_calls.leak_probe


# ---- tavril.utils.transformer, tavril.utils.script_compiler, tavril.core.script_intake -------------

STRATEGY = ("import json\n\n\ndef init(context):\n    context.n = [x.y for x in context.items if x]\n\n\n"
            "def handle_bar(context, bar_dict):\n    return bar_dict[context.s].close * 2\n")


@functools.lru_cache(None)
def strategy_folder():
    """A folder holding a strategy file and local modules, one of which imports a forbidden one."""
    folder = tempfile.mkdtemp(prefix="tavril-leaks-")
    atexit.register(shutil.rmtree, folder, True)
    files = {"strategy_file.py": STRATEGY, "local_ok.py": "import json\nx = a.b\n",
             "local_bad.py": "import socket\n", "loop_a.py": "import loop_b\n", "loop_b.py": "import loop_a\n"}
    for name, text in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    return folder


def in_strategy_folder(func, *args):
    def call():
        saved = os.getcwd()
        os.chdir(strategy_folder())
        try:
            return func(*args)
        finally:
            os.chdir(saved)
    return call


class HostWalkTransformer(Transformer):
    def generic_visit(self, node):
        return super().generic_visit(node)


def foreign_load(source):
    """SourceCodeStrategyLoader(source).load into a new scope, called from a module compiled with
    postponed annotations whose functions run with builtins of their own."""
    call = foreign_caller()[0]
    return lambda: call(SourceCodeStrategyLoader(source).load, {})


class Interrupting(object):
    def __init__(self, kind):
        self.kind = kind

    def __call__(self):
        try:
            compile_strategy("raise stop", "strategy.py", {"stop": self.kind})
        except self.kind:
            pass


PATHS += [
    ("ast_parse, a strategy that passes", lambda: functools.partial(ast_parse, STRATEGY)),
    ("ast_parse, names allowed for the call", lambda: functools.partial(ast_parse, "import os", "os,sys")),
    ("ast_parse, forbidden import", lambda: raising(InputRejected, ast_parse, "import json, os")),
    ("ast_parse, forbidden name", lambda: raising(InputRejected, ast_parse, "def f():\n    return [eval]")),
    ("ast_parse, forbidden attribute", lambda: raising(InputRejected, ast_parse, "x = a.b['os'].c")),
    ("ast_parse, syntax error", lambda: raising(SyntaxError, ast_parse, "x = (")),
    ("ast_parse, local modules", lambda: in_strategy_folder(ast_parse, "import local_ok")),
    ("ast_parse, refused in a local module",
     lambda: in_strategy_folder(raising(InputRejected, ast_parse, "from local_bad import x"))),
    ("ast_parse, local modules importing each other",
     lambda: in_strategy_folder(raising(InputRejected, ast_parse, "import loop_a"))),
    ("Transformer walked by the host's generic_visit",
     lambda: functools.partial(HostWalkTransformer().visit, ast.parse(STRATEGY))),
    ("Transformer walked by the host's generic_visit, local modules importing each other",
     lambda: in_strategy_folder(raising(InputRejected, HostWalkTransformer().visit,
                                        ast.parse("import loop_a")))),
    ("Transformer, not a node", lambda: raising(InputRejected, Transformer().visit, 5)),
    ("compile_strategy", lambda: lambda: compile_strategy(STRATEGY, "strategy.py", {})),
    ("compile_strategy, runtime error",
     lambda: raising(CustomException, compile_strategy, "def f():\n    return 1 / 0\nf()", "strategy.py", {})),
    ("compile_strategy, syntax error",
     lambda: raising(CustomException, compile_strategy, "x = (", "strategy.py", {})),
    ("compile_strategy, scope not a dict",
     lambda: raising(CustomException, compile_strategy, "x = 1", "strategy.py", [])),
    ("compile_strategy, KeyboardInterrupt", lambda: Interrupting(KeyboardInterrupt)),
    ("FileStrategyLoader.load, safe mode",
     lambda: in_strategy_folder(lambda: FileStrategyLoader("strategy_file.py").load({}, True))),
    ("FileStrategyLoader.load, missing file",
     lambda: raising(FileNotFoundError, FileStrategyLoader("/nonexistent/strategy.py").load, {})),
    ("SourceCodeStrategyLoader.load", lambda: lambda: SourceCodeStrategyLoader(STRATEGY).load({}, "os")),
    ("SourceCodeStrategyLoader.load from a foreign caller", lambda: foreign_load("x = 1")),
    ("SourceCodeStrategyLoader.load, refused",
     lambda: raising(InputRejected, SourceCodeStrategyLoader("import os").load, {}, True)),
    ("UserFuncStrategyLoader.load",
     lambda: functools.partial(UserFuncStrategyLoader({"f": listener}).load, {})),
]


@pytest.fixture(autouse=True)
def no_leftover_state():
    """Rows may open phase blocks and install an environment: later tests start without them."""
    yield
    ExecutionContext.stack.stack.clear()
    Environment.set_instance(None)


@pytest.mark.filterwarnings("ignore:keys will default:DeprecationWarning")  # jsonpickle's defaults
@pytest.mark.parametrize("make", [row[1] for row in PATHS], ids=[row[0] for row in PATHS])
def test_no_leak(make):
    check_no_leak(make())
