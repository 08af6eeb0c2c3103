"""A second bundle writer, apart from the project's (tavril.data.bundle_writer): it writes a bundle
folder from what the data source reads of it alone, with bcolz, numpy and pickle, so that a reading
that only the project's own writer satisfies shows.

The folder: one pickled list of instrument records (plain dicts) in "instruments.pk", and bcolz
tables and arrays:

- a day-bar table per kind of instrument ("stocks.bcolz", "indexes.bcolz", "futures.bcolz",
  "funds.bcolz", and "public_funds.bcolz" when the bundle has public funds): the day as YYYYMMDD
  under "date", then one column per bar field under its name; the rows of one id together,
  ascending by day, found through the table's attribute "line_map" (id -> [start, end), end
  exclusive);
- "original_dividends.bcolz": per id, the four days "announcement_date", "closure_date",
  "ex_date", "payable_date", the cash "cash_before_tax" in ten-thousandths of the currency unit,
  and "round_lot";
- "ex_cum_factor.bcolz" and "split_factor.bcolz": per id, "start_date" as a bar time
  YYYYMMDDHHMMSS with the factor in force from then on ("ex_cum_factor", "split_factor");
- "trading_dates.bcolz": the trading days, one array;
- "yield_curve.bcolz": "date" and one column per tenor, named by moving the label's unit letter
  to the front ("1Y" under "Y1");
- "st_stock_days.bcolz", "suspended_days.bcolz": per id, days, one array with a "line_map";
- with public funds, "public_fund_dividends.bcolz" as the dividends, "non_subscribable_days.bcolz"
  and "non_redeemable_days.bcolz" as the day sets.

A ``Form`` says how the values are stored: the types of days, of start times, of prices (a float
type in currency units, or an integer type counting ten-thousandths) and of other numbers; which
columns the tables hold beyond those every read needs (or the columns of a table, given); the order
of the columns; the chunk length.
"""
import collections
import os
import pickle

import bcolz
import numpy as np

TENORS = ["0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y",
          "10Y", "15Y", "20Y", "30Y", "40Y", "50Y"]

# the day-bar table of each kind of instrument
BAR_TABLES = {"CS": "stocks.bcolz", "INDX": "indexes.bcolz", "Future": "futures.bcolz",
              "ETF": "funds.bcolz", "LOF": "funds.bcolz", "PublicFund": "public_funds.bcolz"}
PUBLIC_FUND_TABLES = ["public_funds.bcolz", "public_fund_dividends.bcolz",
                      "non_subscribable_days.bcolz", "non_redeemable_days.bcolz"]

# The columns of each day-bar table: those every read needs (the day, the close, the volume; a
# public fund's bars need no volume, but a table of one bar column reads as that column alone),
# then those a table may hold.
NEEDED_BARS = {"public_funds.bcolz": ["date", "close", "unit_net_value"]}
NEEDED_BARS.update({table: ["date", "close", "volume"] for table in
                    ("stocks.bcolz", "indexes.bcolz", "futures.bcolz", "funds.bcolz")})
MORE_BARS = {
    "stocks.bcolz": ["open", "high", "low", "limit_up", "limit_down", "total_turnover"],
    "indexes.bcolz": ["open", "high", "low", "total_turnover"],
    "futures.bcolz": ["open", "high", "low", "limit_up", "limit_down", "settlement",
                      "prev_settlement", "open_interest", "total_turnover", "basis_spread"],
    "funds.bcolz": ["open", "high", "low", "limit_up", "limit_down", "total_turnover",
                    "acc_net_value", "unit_net_value", "discount_rate"],
    "public_funds.bcolz": ["open", "high", "low", "acc_net_value", "volume"],
}
PRICE_FIELDS = {"open", "close", "high", "low", "limit_up", "limit_down", "settlement",
                "prev_settlement", "acc_net_value", "unit_net_value"}
DIVIDEND_COLUMNS = ["announcement_date", "closure_date", "ex_date", "payable_date",
                    "cash_before_tax", "round_lot"]


class Form(object):
    """How a bundle stores its values. `prices` is a float type (currency units) or an integer
    type (ten-thousandths of the unit); `lean` keeps only the columns every read needs (and the
    curve's `tenors`); `shuffle` gives each table its columns in an order of its own, the date
    among them; `chunklen` is the rows per chunk (bcolz's choice when None); `extra` adds a column
    no reader knows to the curve; `bars` gives a day-bar table its columns (table -> names),
    whatever the form keeps of the others."""

    def __init__(self, days="<u4", times="<u8", prices="<f8", numbers="<f8", lean=False,
                 shuffle=False, chunklen=None, tenors=TENORS, extra=False, bars=None):
        self.days, self.times, self.numbers = np.dtype(days), np.dtype(times), np.dtype(numbers)
        self.prices = np.dtype(prices)
        self.lean, self.shuffle, self.chunklen = lean, shuffle, chunklen
        self.tenors, self.extra, self.bars = list(tenors), extra, dict(bars or {})

    def bar_columns(self, table):
        """The columns the form keeps of the day-bar table `table`."""
        if table in self.bars:
            return list(self.bars[table])
        return NEEDED_BARS[table] + ([] if self.lean else MORE_BARS[table])

    def ordered(self, names):
        """`names` in the form's order: as given, or the last first and the rest rotated."""
        if not self.shuffle:
            return list(names)
        names = list(names)
        return names[1::2][::-1] + names[0::2]

    def price(self, values):
        values = np.asarray(values, dtype=np.float64)
        if self.prices.kind == "f":
            return values.astype(self.prices)
        return np.round(values * 10000).astype(self.prices)


def _table(path, columns, form, line_map=None):
    """The bcolz table `columns` (name -> values, in the form's order) at `path`."""
    names = form.ordered(columns)
    kwargs = {} if form.chunklen is None else {"chunklen": form.chunklen}
    table = bcolz.ctable(columns=[columns[name] for name in names], names=names, rootdir=path,
                         mode="w", **kwargs)
    if line_map is not None:
        table.attrs["line_map"] = line_map
    table.flush()


def _array(path, values, form, line_map=None):
    kwargs = {} if form.chunklen is None else {"chunklen": form.chunklen}
    array = bcolz.carray(np.asarray(values, dtype=form.days), rootdir=path, mode="w", **kwargs)
    if line_map is not None:
        array.attrs["line_map"] = line_map
    array.flush()


def _per_id(rows_of, order):
    """The rows of each id one after another, in `order`, and the line map that finds them."""
    rows, line_map = [], {}
    for order_book_id in order:
        mine = rows_of.get(order_book_id)
        if mine is None:
            continue
        line_map[order_book_id] = [len(rows), len(rows) + len(mine)]
        rows.extend(mine)
    return rows, line_map


def write_bundle(folder, description, form=Form()):
    """Writes the bundle `description` into `folder` (made) as `form` stores it; returns the
    folder's path as text. The description is a dict:

    - "days": the trading days, YYYYMMDD;
    - "instruments": the instrument records (dicts), in catalogue order;
    - "bars": id -> {field: values, one per day of "dates" (every trading day when absent)}; a field
      the form or the table does not keep is left out;
    - "dividends", "public_fund_dividends": id -> list of dicts of the six stored columns, the cash
      in currency units;
    - "ex_factors", "split_factors": id -> list of (day, factor);
    - "curve": day -> {tenor label: yield};
    - "suspended", "st_days", "non_subscribable", "non_redeemable": id -> list of days.

    The public funds' entries are written when a record is a "PublicFund".
    """
    folder = str(folder)
    os.makedirs(folder)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    records = description["instruments"]
    with open(path("instruments.pk"), "wb") as f:
        pickle.dump(records, f, protocol=2)
    days = description["days"]
    ids = [record["order_book_id"] for record in records]
    kinds = {record["order_book_id"]: record["type"] for record in records}
    public_funds = "PublicFund" in kinds.values()

    per_table = collections.defaultdict(dict)
    for order_book_id, bars in description.get("bars", {}).items():
        per_table[BAR_TABLES[kinds[order_book_id]]][order_book_id] = bars
    for table in MORE_BARS:
        if table in PUBLIC_FUND_TABLES and not public_funds:
            continue
        kept = form.bar_columns(table)
        held = per_table[table]
        columns = {name: [] for name in kept}
        line_map, start = {}, 0
        for order_book_id in ids:
            if order_book_id not in held:
                continue
            bars = held[order_book_id]
            dates = bars.get("date", days)
            line_map[order_book_id] = [start, start + len(dates)]
            start += len(dates)
            for name in kept:
                columns[name].extend(dates if name == "date" else bars[name])
        typed = {}
        for name in kept:
            if name == "date":
                typed[name] = np.asarray(columns[name], dtype=form.days)
            elif name in PRICE_FIELDS:
                typed[name] = form.price(columns[name])
            else:
                typed[name] = np.asarray(columns[name], dtype=np.float64).astype(form.numbers)
        _table(path(table), typed, form, line_map)

    dividend_tables = [("original_dividends.bcolz", "dividends")]
    if public_funds:
        dividend_tables.append(("public_fund_dividends.bcolz", "public_fund_dividends"))
    for table, key in dividend_tables:
        rows, line_map = _per_id(description.get(key, {}), ids)
        dividends = {name: np.asarray([row[name] for row in rows], dtype=form.days)
                     for name in DIVIDEND_COLUMNS[:4]}
        dividends["cash_before_tax"] = (np.asarray([row["cash_before_tax"] for row in rows],
                                                   dtype=np.float64) * 10000).round().astype(
                                                       form.numbers)
        dividends["round_lot"] = np.asarray([row["round_lot"] for row in rows],
                                            dtype=np.float64).astype(form.numbers)
        _table(path(table), dividends, form, line_map)

    for name, key in (("ex_cum_factor", "ex_factors"), ("split_factor", "split_factors")):
        rows, line_map = _per_id(description.get(key, {}), ids)
        factors = {"start_date": np.asarray([day * 1000000 for day, _ in rows], dtype=form.times),
                   name: np.asarray([factor for _, factor in rows], dtype=np.float64)}
        if form.lean and name == "split_factor":
            del factors["start_date"]  # no reader reads the split table
        _table(path(name + ".bcolz"), factors, form, line_map)

    _array(path("trading_dates.bcolz"), days, form)

    curve = description["curve"]
    curve_days = sorted(curve)
    columns = {"date": np.asarray(curve_days, dtype=form.days)}
    for label in form.tenors:
        columns[label[-1] + label[:-1]] = np.asarray(
            [curve[day].get(label, np.nan) for day in curve_days], dtype=np.float64)
    if form.extra:
        columns["source"] = np.arange(len(curve_days), dtype=np.float64)
    _table(path("yield_curve.bcolz"), columns, form)

    day_sets = [("st_stock_days", "st_days"), ("suspended_days", "suspended")]
    if public_funds:
        day_sets += [("non_subscribable_days", "non_subscribable"),
                     ("non_redeemable_days", "non_redeemable")]
    for name, key in day_sets:
        rows, line_map = _per_id(description.get(key, {}), ids)
        _array(path(name + ".bcolz"), rows, form, line_map)
    return folder
