"""BarObject and BarMap against the same classes written in plain Python, over the same records:
rows of a day-bar structured array and dictionaries, and the engine's own instruments.

Both maps of a figure look instruments up through the same kind of data proxy, which every look-up
must ask. The targeted figure uses the runner's own proxy, whose `instruments` is a Python method
in front of the native InstrumentMixin look-up; the two untargeted figures show the map over the
native look-up alone and over a look-up written in plain Python."""
import numpy as np

from harness import compare
from tavril.data.catalog_queries import InstrumentMixin
from tavril.data.data_proxy import DataProxy
from tavril.model.bar import NANDict, BarMap, BarObject
from tavril.model.instrument import Instrument
from tavril.utils.clock_codec import convert_int_to_datetime

POOL = 1000  # bars of distinct instruments and days: the engine reads each bar a few times

DAY_BAR = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                    ("low", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"),
                    ("volume", "<f8"), ("total_turnover", "<f8")])


class PyBarObject(object):
    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data if data is not None else NANDict
        self._prev_close = None
        self._prev_settlement = None
        self._basis_spread = None
        self._instrument = instrument

    @property
    def close(self):
        return self._data["close"]

    @property
    def limit_up(self):
        try:
            v = self._data["limit_up"]
            return v if v != 0 else np.nan
        except (KeyError, ValueError):
            return np.nan

    @property
    def datetime(self):
        if self._dt is not None:
            return self._dt
        return convert_int_to_datetime(self._data["datetime"])


class PyBarMap(object):
    def __init__(self, data_proxy, frequency):
        self._dt = None
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._cache = {}

    def update_dt(self, dt):
        self._dt = dt
        self._cache.clear()

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise ValueError("invalid key {} (use order_book_id please)".format(key))
        instrument = self._data_proxy.instruments(key)
        if instrument is None:
            raise ValueError("invalid order book id or symbol: {}".format(key))
        order_book_id = instrument.order_book_id
        if order_book_id in self._cache:
            return self._cache[order_book_id]
        bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
        if bar is None:
            return PyBarObject(instrument, NANDict, self._dt)
        self._cache[order_book_id] = bar
        return bar


def _rows():
    bars = np.zeros(POOL, dtype=DAY_BAR)
    bars["datetime"] = [(20100104 + i % 28) * 1000000 for i in range(POOL)]
    bars["close"] = np.linspace(10.0, 20.0, POOL)
    bars["open"] = bars["close"] - 0.1
    bars["limit_up"] = bars["close"] * 1.1
    bars["limit_down"] = bars["close"] * 0.9
    bars["volume"] = 1000.0
    return [bars[i] for i in range(POOL)]


ROWS = _rows()
INSTRUMENTS = [Instrument({"order_book_id": "{:06d}.XSHE".format(i), "symbol": "S{}".format(i),
                            "type": "CS"}) for i in range(POOL)]


class Source(object):
    """What the runner's proxy reads of its data source when it is made."""

    def get_all_instruments(self):
        return INSTRUMENTS

    def history_bars(self, *args):
        return None

    def get_trading_calendar(self):
        return []


class EngineProxy(DataProxy):
    """The runner's proxy, its bars made in advance for the bar class of the side."""

    def __init__(self, bar_class):
        DataProxy.__init__(self, Source())
        self._bars = {i.order_book_id: bar_class(i, row) for i, row in zip(INSTRUMENTS, ROWS)}

    def get_bar(self, order_book_id, dt, frequency):
        return self._bars.get(order_book_id)


class MixinProxy(InstrumentMixin):
    """A proxy with the native catalogue look-up alone, one bar per id."""

    def __init__(self, bar_class):
        InstrumentMixin.__init__(self, INSTRUMENTS)
        self._bars = {i.order_book_id: bar_class(i, row) for i, row in zip(INSTRUMENTS, ROWS)}

    def get_bar(self, order_book_id, dt, frequency):
        return self._bars.get(order_book_id)


class PyDataProxy(object):
    """The same proxy with its instrument look-up written in plain Python."""

    def __init__(self, bar_class):
        self._instruments = {i.order_book_id: i for i in INSTRUMENTS}
        self._bars = {i.order_book_id: bar_class(i, row) for i, row in zip(INSTRUMENTS, ROWS)}

    def instruments(self, id_or_symbol):
        return self._instruments.get(id_or_symbol)

    def get_bar(self, order_book_id, dt, frequency):
        return self._bars.get(order_book_id)


def _bars(bar_class, records):
    return [bar_class(i, r) for i, r in zip(INSTRUMENTS, records)]


def _sides(records):
    return [{"pool": _bars(cls, records), "Bar": cls, "pairs": list(zip(INSTRUMENTS, records))}
            for cls in (BarObject, PyBarObject)]


def _read(name, prop, records, target=None):
    return compare(name, "for b in pool:\n    b.{}".format(prop), *_sides(records), target=target,
                   empty="for b in pool:\n    pass", per=POOL)


def _maps(proxy_class):
    sides = []
    for map_class, bar_class in ((BarMap, BarObject), (PyBarMap, PyBarObject)):
        bar_map = map_class(proxy_class(bar_class), "1d")
        ids = [i.order_book_id for i in INSTRUMENTS]
        for order_book_id in ids:
            bar_map[order_book_id]  # fills the cache
        sides.append({"bar_map": bar_map, "ids": ids})
    return sides


def figures():
    yield _read("bar.close, array row", "close", ROWS, 0.8)
    yield _read("bar.datetime, array row", "datetime", ROWS, 0.8)
    yield _read("bar.limit_up, array row", "limit_up", ROWS, 0.8)
    dicts = [{name: row[name] for name in DAY_BAR.names} for row in ROWS]
    yield _read("bar.close, dict record", "close", dicts)
    yield compare("BarObject(instrument, row)", "for i, r in pairs:\n    Bar(i, r)", *_sides(ROWS),
                  target=0.8, empty="for i, r in pairs:\n    pass", per=POOL)
    hits = "for k in ids:\n    bar_map[k]"
    yield compare("bar_map[order_book_id], cache hit", hits, *_maps(EngineProxy), target=0.6,
                  empty="for k in ids:\n    pass", per=POOL)
    yield compare("bar_map[order_book_id], cache hit, native look-up", hits, *_maps(MixinProxy),
                  empty="for k in ids:\n    pass", per=POOL)
    yield compare("bar_map[order_book_id], cache hit, Python look-up", hits, *_maps(PyDataProxy),
                  empty="for k in ids:\n    pass", per=POOL)
