"""Hand-written fakes of the run environment's parts, for the strategy API's tests."""
from tavril.model.instrument import Instrument


def stock(order_book_id, symbol, **changes):
    record = {"order_book_id": order_book_id, "symbol": symbol, "type": "CS",
              "listed_date": "2005-01-04", "de_listed_date": "0000-00-00",
              "sector_code": "Financials", "industry_code": "J66"}
    record.update(changes)
    return Instrument(record)


PING_AN = stock("000001.XSHE", "平安银行")
WAN_KE = stock("000002.XSHE", "万科A", sector_code="RealEstate", industry_code="K70")
ZHONG_XING = stock("000063.XSHE", "中兴通讯", sector_code="InformationTechnology")
CATALOGUE = [PING_AN, WAN_KE, ZHONG_XING]


class FakeProxy(object):
    """The data proxy: finds instruments by id or symbol and records every other call."""

    def __init__(self, instruments=CATALOGUE):
        self._instruments = list(instruments)
        self.calls = []
        self.answer = object()  # what every recorded call returns

    def instruments(self, id_or_symbols):
        if isinstance(id_or_symbols, str):
            for instrument in self._instruments:
                if id_or_symbols in (instrument.order_book_id, instrument.symbol):
                    return instrument
            return None
        found = [self.instruments(item) for item in id_or_symbols]
        return [instrument for instrument in found if instrument is not None]

    def __getattr__(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answer
        return record


class FakeBroker(object):
    def __init__(self):
        self.open_orders = []
        self.cancelled = []

    def get_open_orders(self):
        return self.open_orders

    def cancel_order(self, order):
        self.cancelled.append(order)
        return "ignored"


class FakeUniverse(object):
    """The strategy universe as the environment fronts it: a copy out, every update recorded."""

    def __init__(self, ids=()):
        self.ids = set(ids)
        self.updates = []

    def get(self):
        return set(self.ids)

    def update(self, ids):
        self.updates.append(ids)
        self.ids = set(ids)


class FakePlotStore(object):
    def __init__(self):
        self.points = []

    def add_plot(self, dt, series_name, value):
        self.points.append((dt, series_name, value))
