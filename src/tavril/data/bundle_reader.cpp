// tavril.data.bundle_reader: the bundle data source, which opens every table of a bundle folder
// through its store and answers each data query from the store that holds it: instruments, day
// bars and their windows with split and dividend adjustment, calendar, dividends, factors, yield
// curves, day sets and the reference tables.
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#include "host/host.h"
#include "host/probed_global.h"
#include "host/rows.h"

namespace {
using namespace host;

// The bundle's entries, in the order construction opens them; the last four form the optional
// public-fund group.
constexpr const char *STOCKS = "stocks.bcolz";
constexpr const char *INDEXES = "indexes.bcolz";
constexpr const char *FUTURES = "futures.bcolz";
constexpr const char *FUNDS = "funds.bcolz";
constexpr const char *INSTRUMENTS = "instruments.pk";
constexpr const char *DIVIDENDS = "original_dividends.bcolz";
constexpr const char *TRADING_DATES = "trading_dates.bcolz";
constexpr const char *YIELD_CURVE = "yield_curve.bcolz";
constexpr const char *SPLIT_FACTOR = "split_factor.bcolz";
constexpr const char *EX_CUM_FACTOR = "ex_cum_factor.bcolz";
constexpr const char *ST_STOCK_DAYS = "st_stock_days.bcolz";
constexpr const char *SUSPENDED_DAYS = "suspended_days.bcolz";
constexpr const char *PUBLIC_FUNDS = "public_funds.bcolz";
constexpr const char *PUBLIC_FUND_DIVIDENDS = "public_fund_dividends.bcolz";
constexpr const char *NON_SUBSCRIBABLE_DAYS = "non_subscribable_days.bcolz";
constexpr const char *NON_REDEEMABLE_DAYS = "non_redeemable_days.bcolz";

// What the data source expects of each table: the columns its store reads, by name, and what it
// reads of each (a day, a time, a price or another number); or what it reads of an array. Each
// is read from any stored type that holds it (host/tables.h); the bundle writer chooses the types.
// A table must hold the columns that every run reads; any other column it lacks is read as absent
// (a bar without limits has NaN limits, a history of a field the bars lack is None), and its type
// is checked only where it is there.
constexpr ColumnRule day(const char *name) { return {name, Reads::day}; }
constexpr ColumnRule price(const char *name) { return {name, Reads::price}; }
constexpr ColumnRule number(const char *name) { return {name, Reads::number}; }
constexpr ColumnRule optional(ColumnRule rule) { return {rule.name, rule.kind, false}; }
// The day bars of every kind need a day, a close and a volume: each bar is filled at its close,
// and the runner reads the volume of every bar it fills (and a stock's history skips the days
// without). A day-bar table of any kind holds two bar columns or more (day_bars): one alone would
// be read as that column, not as bars.
constexpr std::array<ColumnRule, 7> DAY_BARS = {day("date"),           optional(price("open")), price("close"),
                                                optional(price("high")), optional(price("low")), number("volume"),
                                                optional(number("total_turnover"))};

// The columns of `first`, then those of `more`.
template <std::size_t N, std::size_t M>
constexpr std::array<ColumnRule, N + M> joined(const std::array<ColumnRule, N> &first, const ColumnRule (&more)[M]) {
    std::array<ColumnRule, N + M> all{};
    for (std::size_t i = 0; i < N; ++i) all[i] = first[i];
    for (std::size_t i = 0; i < M; ++i) all[N + i] = more[i];
    return all;
}
constexpr auto STOCK_BARS = joined(DAY_BARS, {optional(price("limit_up")), optional(price("limit_down"))});
constexpr auto FUTURE_BARS = joined(DAY_BARS, {optional(price("limit_up")), optional(price("limit_down")),
                                               optional(price("settlement")), optional(price("prev_settlement")),
                                               optional(number("open_interest")), optional(number("basis_spread"))});
constexpr auto FUND_BARS = joined(DAY_BARS, {optional(price("limit_up")), optional(price("limit_down")),
                                             optional(price("acc_net_value")), optional(price("unit_net_value")),
                                             optional(number("discount_rate"))});
// A public fund's bars need no volume: the runner takes a bar without one as traded.
constexpr ColumnRule PUBLIC_FUND_BARS[] = {day("date"),
                                           optional(price("open")),
                                           price("close"),
                                           optional(price("high")),
                                           optional(price("low")),
                                           optional(price("acc_net_value")),
                                           optional(price("unit_net_value")),
                                           optional(number("volume"))};
// The cash counts ten-thousandths of the currency unit, whatever its type. The store reads every
// one of the six columns.
constexpr ColumnRule DIVIDEND_ROWS[] = {day("announcement_date"), day("closure_date"),
                                        day("ex_date"),           day("payable_date"),
                                        number("cash_before_tax"), number("round_lot")};
// A tenor the table lacks is the caller's key error when it is asked for.
constexpr ColumnRule CURVE_ROWS[] = {
    day("date"),
    optional(number("S0")),  optional(number("M1")),  optional(number("M2")),  optional(number("M3")),
    optional(number("M6")),  optional(number("M9")),  optional(number("Y1")),  optional(number("Y2")),
    optional(number("Y3")),  optional(number("Y4")),  optional(number("Y5")),  optional(number("Y6")),
    optional(number("Y7")),  optional(number("Y8")),  optional(number("Y9")),  optional(number("Y10")),
    optional(number("Y15")), optional(number("Y20")), optional(number("Y30")), optional(number("Y40")),
    optional(number("Y50"))};
// No module of the engine reads the split factors: the table is opened, and its columns checked
// where they are.
constexpr ColumnRule unread(ColumnRule rule) { return {rule.name, rule.kind, false, false}; }
constexpr ColumnRule SPLIT_ROWS[] = {unread({"start_date", Reads::time}), unread(number("split_factor"))};
constexpr ColumnRule EX_CUM_ROWS[] = {{"start_date", Reads::time}, number("ex_cum_factor")};
constexpr ColumnRule DAYS[] = {{nullptr, Reads::day}};

template <std::size_t N>
constexpr TableLayout table(const ColumnRule (&columns)[N], bool line_map = true) {
    return {true, columns, N, line_map};
}
template <std::size_t N>
constexpr TableLayout table(const std::array<ColumnRule, N> &columns) {
    return {true, columns.data(), N, true};
}
template <typename Columns>
constexpr TableLayout day_bars(const Columns &columns) {
    TableLayout layout = table(columns);
    layout.bars = true;
    return layout;
}
constexpr TableLayout day_array(bool line_map) { return {false, DAYS, 1, line_map}; }

// What the data source opens each entry with: the store (a module global, looked up when the data
// source is made), the bar converter of a day-bar store, the attribute that keeps the store
// (none: a day-bar store, appended to _day_bars, in the order of INSTRUMENT_TYPE_MAP), the
// layout of its table (none: the instrument file), and whether the store keeps its table open for
// its life (the day-bar stores and the yield curve read rows as they are asked for; the others
// read their table whole and let it go as they are made).
struct StoreOfEntry {
    const char *entry;
    const char *store;
    const char *converter;
    const char *attribute;
    std::optional<TableLayout> layout;
    bool kept;
};
const StoreOfEntry STORES[] = {
    {STOCKS, "DayBarStore", "StockBarConverter", nullptr, day_bars(STOCK_BARS), true},
    {INDEXES, "DayBarStore", "IndexBarConverter", nullptr, day_bars(DAY_BARS), true},
    {FUTURES, "DayBarStore", "FutureDayBarConverter", nullptr, day_bars(FUTURE_BARS), true},
    {FUNDS, "DayBarStore", "FundDayBarConverter", nullptr, day_bars(FUND_BARS), true},
    {INSTRUMENTS, "InstrumentStore", nullptr, "_instruments", std::nullopt, false},
    {DIVIDENDS, "DividendStore", nullptr, "_dividends", table(DIVIDEND_ROWS), false},
    {TRADING_DATES, "TradingDatesStore", nullptr, "_trading_dates", day_array(false), false},
    {YIELD_CURVE, "YieldCurveStore", nullptr, "_yield_curve", table(CURVE_ROWS, false), true},
    {SPLIT_FACTOR, "SimpleFactorStore", nullptr, "_split_factor", table(SPLIT_ROWS), false},
    {EX_CUM_FACTOR, "SimpleFactorStore", nullptr, "_ex_cum_factor", table(EX_CUM_ROWS), false},
    {ST_STOCK_DAYS, "DateSet", nullptr, "_st_stock_days", day_array(true), false},
    {SUSPENDED_DAYS, "DateSet", nullptr, "_suspend_days", day_array(true), false},
    {PUBLIC_FUNDS, "DayBarStore", "PublicFundDayBarConverter", nullptr, day_bars(PUBLIC_FUND_BARS), true},
    {PUBLIC_FUND_DIVIDENDS, "DividendStore", nullptr, "_public_fund_dividends", table(DIVIDEND_ROWS), false},
    {NON_SUBSCRIBABLE_DAYS, "DateSet", nullptr, "_non_subscribable_days", day_array(true), false},
    {NON_REDEEMABLE_DAYS, "DateSet", nullptr, "_non_redeemable_days", day_array(true), false},
};
// The stores from here on are opened only when the bundle has public funds.
constexpr std::size_t PUBLIC_FUND_STORES = 12;

const char *const NO_PUBLIC_FUNDS = "the bundle has no public-fund data";

// The store kept under `name`, which a bundle without public funds lacks.
Ref public_fund_store(PyObject *self, PyObject *name) {
    if (!hasattr(self, name)) raise(PyExc_RuntimeError, NO_PUBLIC_FUNDS);
    return getattr(self, name);
}

// The functions this module binds as convert_date_to_int and as the static _are_fields_valid.
// While the module global, or the class attribute, still holds them, the bar queries do their
// work in place; a replacement is called instead, as host code would call it.
PyObject *g_convert_date_to_int = nullptr;
PyObject *g_are_fields_valid = nullptr;

// The day-bar time that a day argument stands for: convert_date_to_int(dt), as numpy's uint64
// takes it. `exact` is false when that value is no host int in range; numpy's own conversion then
// handles it (and refuses it as numpy does).
struct DayKey {
    Ref value;  // what convert_date_to_int gave; empty when the time was computed here
    bool exact = false;
    std::uint64_t time = 0;
};
DayKey day_key(NativeFn *fn, Obj dt) {
    static DictProbe probe;
    DayKey key;
    Ref convert = global(fn, ID(convert_date_to_int), probe);
    // the host's own date and datetime: (year * 10000 + month * 100 + day) * 1000000, read from
    // the object as the function reads it
    if (convert.get() == g_convert_date_to_int && (is_exact_datetime(dt) || is_exact_date(dt))) {
        const core::DateTime parts = date_parts(dt);
        key.time = static_cast<std::uint64_t>(parts.year * 10000LL + parts.month * 100LL + parts.day) * 1000000u;
        key.exact = true;
        return key;
    }
    key.value = call(convert, dt);
    if (PyLong_CheckExact(key.value.get())) {
        key.time = PyLong_AsUnsignedLongLong(key.value.get());
        if (key.time == static_cast<std::uint64_t>(-1) && PyErr_Occurred())
            PyErr_Clear();
        else
            key.exact = true;
    }
    return key;
}

// self._are_fields_valid(fields, valid_fields), done in place while neither the instance nor its
// class has replaced the static method.
bool fields_valid(NativeFn *fn, PyObject *self, Obj fields, Obj valid_fields);

// The "datetime" field of a day-bar array searched for one day key, as
//     bars["datetime"].searchsorted(np.uint64(key), side=...)
// searches it. A plain array whose times are native uint64 is read in place; anything else goes
// through numpy, with numpy's conversions and errors.
class BarTimes {
public:
    BarTimes(NativeFn *fn, Obj bars, const DayKey &key) : fn_(fn), bars_(bars), key_(key), rows_count_(len(bars)) {
        if (!key.exact || !PyObject_CheckBuffer(bars.get())) return;
        const std::shared_ptr<const RecordLayout> layout = record_fields(getattr(bars, ID(dtype)));
        const RecordField *times = find_field(*layout, ID(datetime));
        if (!times || !times->plain || times->kind != Kind::uint64) return;
        rows_.emplace(bars);
        offset_ = times->offset;
    }
    // The first row whose time is not less than the key (left) or greater than it (right), in
    // [0, len(bars)].
    Py_ssize_t search(bool right) {
        if (rows_) {
            Py_ssize_t lo = 0, hi = rows_->size();
            while (lo < hi) {
                const Py_ssize_t mid = lo + (hi - lo) / 2;
                const std::uint64_t t = rows_->get<std::uint64_t>(mid, offset_);
                if (right ? t <= key_.time : t < key_.time)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            return lo;
        }
        Ref pos = call_method_kw(column(), ID(searchsorted), {numpy_key()}, {{ID(side), right ? IDS("right") : IDS("left")}});
        const long long i = as_long(pos);
        if (i < 0 || i > rows_count_) raise(PyExc_IndexError, "sorted search gave row %lld of %zd", i, rows_count_);
        return static_cast<Py_ssize_t>(i);
    }
    // bars["datetime"][pos] == key, for a row 0 <= pos < len(bars)
    bool at(Py_ssize_t pos) {
        if (rows_) return rows_->get<std::uint64_t>(pos, offset_) == key_.time;
        return truth(check(PyObject_RichCompare(getitem_at(column(), pos).get(), numpy_key().get(), Py_EQ)));
    }

private:
    Ref column() { return getitem(bars_, ID(datetime)); }
    Ref numpy_key() {
        Ref value = key_.value ? key_.value.copy() : new_uint(key_.time);
        return call(getattr(global(fn_, ID(np)), ID(uint64)), value);
    }

    NativeFn *fn_;
    Obj bars_;
    const DayKey &key_;
    Py_ssize_t rows_count_;
    std::optional<RowsView> rows_;
    Py_ssize_t offset_ = 0;
};

// def __init__(self, path):
//     if not os.path.exists(path):
//         raise RuntimeError("bundle path {} not exist".format(os.path.abspath(path)))
//     def _p(name):
//         return os.path.join(path, name)
//     self._day_bars = [DayBarStore(_p("stocks.bcolz"), StockBarConverter), ...]
//     self._instruments = InstrumentStore(_p("instruments.pk"))
//     ... one store per entry of STORES, in its order ...
//     self.get_yield_curve = self._yield_curve.get_yield_curve
//     self.get_risk_free_rate = self._yield_curve.get_risk_free_rate
//     if os.path.exists(_p("public_funds.bcolz")):
//         self._day_bars.append(DayBarStore(_p("public_funds.bcolz"), PublicFundDayBarConverter))
//         self._public_fund_dividends = DividendStore(_p("public_fund_dividends.bcolz"))
//         self._non_subscribable_days = DateSet(_p("non_subscribable_days.bcolz"))
//         self._non_redeemable_days = DateSet(_p("non_redeemable_days.bcolz"))
// Before its store opens a table, the table is checked against its layout (check_layout): a
// table that its store would not read as written (a column it needs missing, or a column stored
// as another type or one too narrow for its values; an array in the place of a table, or the
// other way round) is refused as BundleFileError naming the file; so is one without the line map
// its store reads (or whose attributes are no JSON object), once the store fails to find it. A
// table whose chunks would have bcolz book, with those of the tables kept open before it, more
// than the project's bound on a bundle as a whole is refused naming the bundle and those tables.
Ref BaseDataSource_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0], *path = a[1];
    Ref os_path = getattr(global(fn, ID(os)), ID(path));
    if (!truth(call_method(os_path, ID(exists), path))) {
        Ref text = call_method(IDS("bundle path {} not exist"), ID(format), call_method(os_path, ID(abspath), path));
        raise_obj(call(builtin(ID(RuntimeError)), text));
    }
    auto p = [&](const char *name) { return call_method(os_path, ID(join), path, new_text(name)); };
    const bool public_funds = truth(call_method(os_path, ID(exists), p(PUBLIC_FUNDS)));
    Ref day_bars = list({});
    setattr(self, ID(_day_bars), day_bars);
    ChunkReserve reserve{Ref::borrow(path), {}};  // what bcolz books for the tables kept open
    for (std::size_t i = 0; i < std::size(STORES); ++i) {
        const StoreOfEntry &entry = STORES[i];
        if (i == PUBLIC_FUND_STORES) {
            Ref curves = getattr(self, ID(_yield_curve));
            setattr(self, ID(get_yield_curve), getattr(curves, ID(get_yield_curve)));
            setattr(self, ID(get_risk_free_rate), getattr(curves, ID(get_risk_free_rate)));
            if (!public_funds) break;
        }
        if (entry.layout) check_layout(p(entry.entry), *entry.layout, reserve, entry.entry, entry.kept);
        Ref store_type = global(fn, new_text(entry.store).get());
        Ref store;
        try {
            store = entry.converter ? call(store_type, p(entry.entry), global(fn, new_text(entry.converter).get()))
                                    : call(store_type, p(entry.entry));
        } catch (Error &) {
            // a store that reads a line map fails with KeyError when the table has none, and with
            // TypeError when its attributes are no mapping
            if (!entry.layout || !entry.layout->line_map || !(pending(PyExc_KeyError) || pending(PyExc_TypeError)))
                throw;
            Caught caught;
            check_line_map(p(entry.entry));
            caught.reraise();
        }
        if (entry.attribute)
            setattr(self, new_text(entry.attribute).get(), store);
        else
            call_method(day_bars, ID(append), store);
    }
    return none();
}

// BaseDataSource.__stores__: (entry, store, converter or None) for every entry, in the order above.
Ref stores_value() {
    Ref items = list({});
    for (const StoreOfEntry &entry : STORES)
        call_method(items, ID(append),
                    tuple({new_text(entry.entry), new_text(entry.store),
                           entry.converter ? new_text(entry.converter) : Ref::borrow(Py_None)}));
    return check(PyList_AsTuple(items.get()));
}

// BaseDataSource.__files__(path): the files that the stores read of the bundle in `path`, each
// checked as the data source checks it as it opens the bundle, its chunk files too: one list per
// entry in the order above (the public-fund group only when the bundle has it), of names relative
// to `path` joined by "/".
Ref BaseDataSource___files__(NativeFn *fn, Args &a) {
    PyObject *path = a[0];
    Ref os_path = getattr(global(fn, ID(os)), ID(path));
    auto p = [&](const char *name) { return call_method(os_path, ID(join), path, new_text(name)); };
    const bool public_funds = truth(call_method(os_path, ID(exists), p(PUBLIC_FUNDS)));
    Ref groups = new_list();
    for (std::size_t i = 0; i < std::size(STORES) && (i < PUBLIC_FUND_STORES || public_funds); ++i) {
        const StoreOfEntry &entry = STORES[i];
        Ref names = new_list();
        if (!entry.layout) list_append(names, new_text(entry.entry));
        else
            for (Ref name : iterate(table_files(p(entry.entry), *entry.layout)))
                list_append(names, check(PyUnicode_FromFormat("%s/%U", entry.entry, name.get())));
        list_append(groups, names);
    }
    return groups;
}

// def get_dividend(self, order_book_id, public_fund=False):
//     if public_fund:
//         return self._public_fund_dividends.get_dividend(order_book_id)
//     return self._dividends.get_dividend(order_book_id)
Ref BaseDataSource_get_dividend(NativeFn *, Args &a) {
    Ref store = truth(a[2]) ? public_fund_store(a[0], ID(_public_fund_dividends)) : getattr(a[0], ID(_dividends));
    return call_method(store, ID(get_dividend), a[1]);
}

// def get_trading_minutes_for(self, order_book_id, trading_dt):
//     raise NotImplementedError
Ref BaseDataSource_get_trading_minutes_for(NativeFn *, Args &) {
    PyErr_SetNone(PyExc_NotImplementedError);
    fail();
}

// def get_trading_calendar(self):
//     return self._trading_dates.get_trading_calendar()
Ref BaseDataSource_get_trading_calendar(NativeFn *, Args &a) {
    return call_method(getattr(a[0], ID(_trading_dates)), ID(get_trading_calendar));
}

// def get_all_instruments(self):
//     return self._instruments.get_all_instruments()
Ref BaseDataSource_get_all_instruments(NativeFn *, Args &a) {
    return call_method(getattr(a[0], ID(_instruments)), ID(get_all_instruments));
}

// def is_suspended(self, order_book_id, dates):
//     return self._suspend_days.contains(order_book_id, dates)
Ref BaseDataSource_is_suspended(NativeFn *, Args &a) {
    return call_method(getattr(a[0], ID(_suspend_days)), ID(contains), a[1], a[2]);
}

// def is_st_stock(self, order_book_id, dates):
//     return self._st_stock_days.contains(order_book_id, dates)
Ref BaseDataSource_is_st_stock(NativeFn *, Args &a) {
    return call_method(getattr(a[0], ID(_st_stock_days)), ID(contains), a[1], a[2]);
}

// def _index_of(self, instrument):
//     return self.INSTRUMENT_TYPE_MAP[instrument.type]
Ref BaseDataSource__index_of(NativeFn *, Args &a) {
    return getitem(getattr(a[0], ID(INSTRUMENT_TYPE_MAP)), getattr(a[1], ID(type)));
}

// self._day_bars[position] for an instrument kind, refused outside the list rather than wrapped
// or read past: a public fund's position exists only when the bundle has public funds.
Ref day_bar_store(PyObject *self, Obj position, Obj kind) {
    const long long i = as_long(position);
    Ref stores = getattr(self, ID(_day_bars));
    const Py_ssize_t n = len(stores);
    if (i < 0 || i >= n) {
        if (eq(kind, IDS("PublicFund"))) raise(PyExc_RuntimeError, NO_PUBLIC_FUNDS);
        raise(PyExc_IndexError, "no day-bar store at position %lld of %zd", i, n);
    }
    return getitem_at(stores, static_cast<Py_ssize_t>(i));
}

// @lru_cache(None)
// def _all_day_bars_of(self, instrument):
//     i = self._index_of(instrument)
//     return self._day_bars[i].get_bars(instrument.order_book_id, fields=None)
Ref BaseDataSource__all_day_bars_of(NativeFn *, Args &a) {
    PyObject *self = a[0], *instrument = a[1];
    Ref position = call_method(self, ID(_index_of), instrument);
    Ref store = day_bar_store(self, position, getattr(instrument, ID(type)));
    return call_method_kw(store, ID(get_bars), {getattr(instrument, ID(order_book_id))}, {{ID(fields), Py_None}});
}

// @lru_cache(None)
// def _filtered_day_bars(self, instrument):
//     bars = self._all_day_bars_of(instrument)
//     if bars is None:
//         return None
//     return bars[bars["volume"] > 0]
Ref BaseDataSource__filtered_day_bars(NativeFn *, Args &a) {
    Ref bars = call_method(a[0], ID(_all_day_bars_of), a[1]);
    if (bars.get() == Py_None) return bars;
    Ref traded = check(PyObject_RichCompare(getitem(bars, ID(volume)).get(), INT(0), Py_GT));
    return getitem(bars, traded);
}

// def get_bar(self, instrument, dt, frequency):
//     if frequency != "1d":
//         raise NotImplementedError
//     bars = self._all_day_bars_of(instrument)
//     if bars is None:
//         return None
//     dt = np.uint64(convert_date_to_int(dt))
//     pos = bars["datetime"].searchsorted(dt)
//     if pos >= len(bars) or bars["datetime"][pos] != dt:
//         return None
//     return bars[pos]
Ref BaseDataSource_get_bar(NativeFn *fn, Args &a) {
    if (!eq(a[3], IDS("1d"))) {
        PyErr_SetNone(PyExc_NotImplementedError);
        fail();
    }
    Ref bars = call_method(a[0], ID(_all_day_bars_of), a[1]);
    if (bars.get() == Py_None) return bars;
    const DayKey key = day_key(fn, a[2]);
    BarTimes times(fn, bars, key);
    const Py_ssize_t pos = times.search(false);
    if (pos >= len(bars) || !times.at(pos)) return none();
    return getitem_at(bars, pos);
}

// def get_settle_price(self, instrument, date):
//     bar = self.get_bar(instrument, date, "1d")
//     if bar is None:
//         return np.nan
//     return bar["settlement"]
Ref BaseDataSource_get_settle_price(NativeFn *fn, Args &a) {
    Ref bar = call_method(a[0], ID(get_bar), a[1], a[2], IDS("1d"));
    if (bar.get() == Py_None) return getattr(global(fn, ID(np)), ID(nan));
    return getitem(bar, ID(settlement));
}

// @staticmethod
// def _are_fields_valid(fields, valid_fields):
//     if fields is None:
//         return True
//     if isinstance(fields, six.string_types):
//         return fields in valid_fields
//     for field in fields:
//         if field not in valid_fields:
//             return False
//     return True
bool are_fields_valid(NativeFn *fn, Obj fields, Obj valid_fields) {
    if (fields.get() == Py_None) return true;
    if (PyUnicode_Check(fields.get()) || isinstance(fields, getattr(global(fn, ID(six)), ID(string_types))))
        return contains(valid_fields, fields);
    for (Ref field : iterate(fields))
        if (!contains(valid_fields, field)) return false;
    return true;
}
Ref BaseDataSource__are_fields_valid(NativeFn *fn, Args &a) { return boolean(are_fields_valid(fn, a[0], a[1])); }

bool fields_valid(NativeFn *fn, PyObject *self, Obj fields, Obj valid_fields) {
    PyObject *name = ID(_are_fields_valid);
    if (_PyType_Lookup(Py_TYPE(self), name) == g_are_fields_valid) {
        PyObject **dictptr = _PyObject_GetDictPtr(self);
        // Held: the look-up compares keys, and a key's __eq__ may replace the instance's dict.
        Ref dict = Ref::borrow(dictptr ? *dictptr : nullptr);
        if (!dict || !PyDict_Check(dict.get()) || !check(PyDict_Contains(dict.get(), name)))
            return are_fields_valid(fn, fields, valid_fields);
    }
    return truth(call_method(self, name, fields, valid_fields));
}

// def get_ex_cum_factor(self, order_book_id):
//     return self._ex_cum_factor.get_factors(order_book_id)
Ref BaseDataSource_get_ex_cum_factor(NativeFn *, Args &a) {
    return call_method(getattr(a[0], ID(_ex_cum_factor)), ID(get_factors), a[1]);
}

// def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
//                  include_now=False, adjust_type="pre", adjust_orig=None):
//     if frequency != "1d":
//         raise NotImplementedError
//     if skip_suspended and instrument.type == "CS":
//         bars = self._filtered_day_bars(instrument)
//     else:
//         bars = self._all_day_bars_of(instrument)
//     if bars is None or not self._are_fields_valid(fields, bars.dtype.names):
//         return None
//     dt = np.uint64(convert_date_to_int(dt))
//     i = bars["datetime"].searchsorted(dt, side="right")
//     left = i - bar_count if i >= bar_count else 0
//     bars = bars[left:i]
//     if adjust_type == "none" or instrument.type in {"Future", "INDX"}:
//         return bars if fields is None else bars[fields]
//     if isinstance(fields, six.string_types) and fields not in FIELDS_REQUIRE_ADJUSTMENT:
//         return bars[fields]
//     if adjust_orig is None:
//         adjust_orig = dt
//     return adjust_bars(bars, self.get_ex_cum_factor(instrument.order_book_id), fields,
//                        adjust_type, adjust_orig)
// The window is a view of the memoised bars; only adjustment makes a new array. `include_now`
// is taken and never read: a day window always ends with the bar of dt's day. Without a basis
// day of its own, "pre" adjustment refers the prices to that end day: a "pre" basis needs a day,
// and the defaults give none.
Ref BaseDataSource_history_bars(NativeFn *fn, Args &a) {
    PyObject *self = a[0], *instrument = a[1], *bar_count = a[2], *fields = a[4], *dt = a[5];
    PyObject *adjust_type = a[8], *adjust_orig = a[9];
    static DictProbe type_probe, adjust_probe, require_probe;
    if (!eq(a[3], IDS("1d"))) {
        PyErr_SetNone(PyExc_NotImplementedError);
        fail();
    }
    const bool skip = truth(a[6]) && eq(attr(instrument, ID(type), type_probe), IDS("CS"));
    Ref bars = call_method(self, skip ? ID(_filtered_day_bars) : ID(_all_day_bars_of), instrument);
    if (bars.get() == Py_None) return bars;
    if (!fields_valid(fn, self, fields, getattr(getattr(bars, ID(dtype)), ID(names)))) return none();

    const DayKey key = day_key(fn, dt);
    const Py_ssize_t i = BarTimes(fn, bars, key).search(true);
    // left = i - bar_count if i >= bar_count else 0, kept within [0, i]: a count below zero
    // gives an empty window, as the slice would
    Py_ssize_t left = 0;
    int overflow = 0;
    Ref count_value = check(PyNumber_Index(bar_count));
    const long long count = PyLong_AsLongLongAndOverflow(count_value.get(), &overflow);
    if (count == -1 && PyErr_Occurred()) fail();
    if (overflow < 0 || (overflow == 0 && count < 0))
        left = i;
    else if (overflow == 0 && count <= i)
        left = i - static_cast<Py_ssize_t>(count);
    Ref window = check(PySequence_GetSlice(bars.get(), left, i));

    Ref type = attr(instrument, ID(type), type_probe);
    if (eq(adjust_type, IDS("none")) || eq(type, IDS("Future")) || eq(type, IDS("INDX"))) {
        if (fields == Py_None) return window;
        return getitem(window, fields);
    }
    if (PyUnicode_Check(fields) || (fields != Py_None && isinstance(fields, getattr(global(fn, ID(six)), ID(string_types))))) {
        if (!contains(global(fn, ID(FIELDS_REQUIRE_ADJUSTMENT), require_probe), fields)) return getitem(window, fields);
    }
    Ref factors = call_method(self, ID(get_ex_cum_factor), getattr(instrument, ID(order_book_id)));
    PyObject *basis = adjust_orig == Py_None ? dt : adjust_orig;
    return call(global(fn, ID(adjust_bars), adjust_probe), window, factors, fields, adjust_type, basis);
}

// def get_yield_curve(self, start_date, end_date, tenor=None):
//     return self._yield_curve.get_yield_curve(start_date, end_date, tenor)
Ref BaseDataSource_get_yield_curve(NativeFn *, Args &a) {
    return call_method(getattr(a[0], ID(_yield_curve)), ID(get_yield_curve), a[1], a[2], a[3]);
}

// def get_risk_free_rate(self, start_date, end_date):
//     return self._yield_curve.get_risk_free_rate(start_date, end_date)
Ref BaseDataSource_get_risk_free_rate(NativeFn *, Args &a) {
    return call_method(getattr(a[0], ID(_yield_curve)), ID(get_risk_free_rate), a[1], a[2]);
}

// def current_snapshot(self, instrument, frequency, dt):
//     raise NotImplementedError
Ref BaseDataSource_current_snapshot(NativeFn *, Args &) {
    PyErr_SetNone(PyExc_NotImplementedError);
    fail();
}

// def get_split(self, order_book_id):
//     return self._split_factor.get_factors(order_book_id)
Ref BaseDataSource_get_split(NativeFn *, Args &a) {
    return call_method(getattr(a[0], ID(_split_factor)), ID(get_factors), a[1]);
}

// def available_data_range(self, frequency):
//     if frequency in ("tick", "1d"):
//         s, e = self._day_bars[self.INSTRUMENT_TYPE_MAP["INDX"]].get_date_range("000001.XSHG")
//         return convert_int_to_date(s).date(), convert_int_to_date(e).date()
//     raise NotImplementedError
Ref BaseDataSource_available_data_range(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    if (!eq(a[1], IDS("tick")) && !eq(a[1], IDS("1d"))) {
        PyErr_SetNone(PyExc_NotImplementedError);
        fail();
    }
    Ref store = day_bar_store(self, getitem(getattr(self, ID(INSTRUMENT_TYPE_MAP)), IDS("INDX")), IDS("INDX"));
    auto [first, last] = unpack_pair(call_method(store, ID(get_date_range), IDS("000001.XSHG")));
    Ref to_date = global(fn, ID(convert_int_to_date));
    return tuple({call_method(call(to_date, first), ID(date)), call_method(call(to_date, last), ID(date))});
}

// def get_margin_info(self, instrument):
//     return {
//         "margin_type": MARGIN_TYPE.BY_MONEY,
//         "long_margin_ratio": instrument.margin_rate,
//         "short_margin_ratio": instrument.margin_rate,
//     }
Ref BaseDataSource_get_margin_info(NativeFn *fn, Args &a) {
    Ref by_money = getattr(global(fn, ID(MARGIN_TYPE)), ID(BY_MONEY));
    Ref long_ratio = getattr(a[1], ID(margin_rate));
    Ref short_ratio = getattr(a[1], ID(margin_rate));
    return dict({{IDS("margin_type"), by_money}, {IDS("long_margin_ratio"), long_ratio},
                 {IDS("short_margin_ratio"), short_ratio}});
}

// def get_commission_info(self, instrument):
//     return CN_FUTURE_INFO[instrument.underlying_symbol]["speculation"]
Ref BaseDataSource_get_commission_info(NativeFn *fn, Args &a) {
    Ref specs = getitem(global(fn, ID(CN_FUTURE_INFO)), getattr(a[1], ID(underlying_symbol)));
    return getitem(specs, ID(speculation));
}

// def get_ticks(self, order_book_id, date):
//     raise NotImplementedError
Ref BaseDataSource_get_ticks(NativeFn *, Args &) {
    PyErr_SetNone(PyExc_NotImplementedError);
    fail();
}

// def fee_schedule(self, instrument, buy):
//     return FEE_SCHEDULE[instrument.fund_type]["Buy" if buy else "Sell"]
Ref BaseDataSource_fee_schedule(NativeFn *fn, Args &a) {
    Ref fees = getitem(global(fn, ID(FEE_SCHEDULE)), getattr(a[1], ID(fund_type)));
    return getitem(fees, truth(a[2]) ? IDS("Buy") : IDS("Sell"));
}

// def non_subscribable(self, order_book_id, dates):
//     return self._non_subscribable_days.contains(order_book_id, dates)
Ref BaseDataSource_non_subscribable(NativeFn *, Args &a) {
    return call_method(public_fund_store(a[0], ID(_non_subscribable_days)), ID(contains), a[1], a[2]);
}

// def non_redeemable(self, order_book_id, dates):
//     return self._non_redeemable_days.contains(order_book_id, dates)
Ref BaseDataSource_non_redeemable(NativeFn *, Args &a) {
    return call_method(public_fund_store(a[0], ID(_non_redeemable_days)), ID(contains), a[1], a[2]);
}

// Each kind's position in _day_bars; "PublicFund" has one only when the bundle has public funds.
Ref instrument_type_map() {
    struct Row {
        const char *kind;
        int position;
    };
    const Row rows[] = {{"CS", 0},     {"INDX", 1},   {"Future", 2},  {"ETF", 3},       {"LOF", 3},
                        {"FenjiA", 3}, {"FenjiB", 3}, {"FenjiMu", 3}, {"PublicFund", 4}};
    Ref map = new_dict();
    for (const Row &row : rows) setitem(map, new_text(row.kind), new_int(row.position));
    return map;
}

void build(Module &m) {
    m.add("os", import_module("os"));
    m.add("six", import_module("six"));
    m.add("np", import_module("numpy"));
    Ref base = import_from("tavril.interface", "AbstractDataSource");
    m.add("AbstractDataSource", base);
    m.add("MARGIN_TYPE", import_from("tavril.const", "MARGIN_TYPE"));
    Ref lru_cache = import_from("tavril.utils.compat", "lru_cache");
    m.add("lru_cache", lru_cache);
    Ref convert_date_to_int = import_from("tavril.utils.clock_codec", "convert_date_to_int");
    g_convert_date_to_int = convert_date_to_int.copy().release();  // kept for the process
    m.add("convert_date_to_int", convert_date_to_int);
    m.add("convert_int_to_date", import_from("tavril.utils.clock_codec", "convert_int_to_date"));
    m.add("_", import_from("tavril.utils.i18n", "gettext"));
    m.add("CN_FUTURE_INFO", import_from("tavril.data.contract_specs", "CN_FUTURE_INFO"));
    for (const char *name : {"StockBarConverter", "IndexBarConverter", "FutureDayBarConverter",
                             "FundDayBarConverter", "PublicFundDayBarConverter"})
        m.add(name, import_from("tavril.data.converter", name));
    m.add("DayBarStore", import_from("tavril.data.ohlc_table", "DayBarStore"));
    m.add("DateSet", import_from("tavril.data.day_index", "DateSet"));
    m.add("DividendStore", import_from("tavril.data.payout_table", "DividendStore"));
    m.add("InstrumentStore", import_from("tavril.data.listing_book", "InstrumentStore"));
    m.add("TradingDatesStore", import_from("tavril.data.market_calendar", "TradingDatesStore"));
    m.add("YieldCurveStore", import_from("tavril.data.term_book", "YieldCurveStore"));
    m.add("SimpleFactorStore", import_from("tavril.data.ratio_table", "SimpleFactorStore"));
    m.add("adjust_bars", import_from("tavril.data.adjust", "adjust_bars"));
    m.add("FIELDS_REQUIRE_ADJUSTMENT", import_from("tavril.data.adjust", "FIELDS_REQUIRE_ADJUSTMENT"));
    m.add("FEE_SCHEDULE", import_from("tavril.data.fee_schedule", "FEE_SCHEDULE"));

    Ref memoise = call(lru_cache, Py_None);
    ClassBuilder source(m, "BaseDataSource", {base});
    source.method("__init__", "self, path", BaseDataSource_init);
    source.method("get_dividend", "self, order_book_id, public_fund=False", BaseDataSource_get_dividend);
    source.method("get_trading_minutes_for", "self, order_book_id, trading_dt", BaseDataSource_get_trading_minutes_for);
    source.method("get_trading_calendar", "self", BaseDataSource_get_trading_calendar);
    source.method("get_all_instruments", "self", BaseDataSource_get_all_instruments);
    source.method("is_suspended", "self, order_book_id, dates", BaseDataSource_is_suspended);
    source.method("is_st_stock", "self, order_book_id, dates", BaseDataSource_is_st_stock);
    source.value("INSTRUMENT_TYPE_MAP", instrument_type_map());
    source.value("__stores__", stores_value());
    source.staticmethod("__files__", "path", BaseDataSource___files__);
    source.method("_index_of", "self, instrument", BaseDataSource__index_of);
    source.decorated("_all_day_bars_of", memoise, "self, instrument", BaseDataSource__all_day_bars_of);
    source.decorated("_filtered_day_bars", call(lru_cache, Py_None), "self, instrument",
                     BaseDataSource__filtered_day_bars);
    source.method("get_bar", "self, instrument, dt, frequency", BaseDataSource_get_bar);
    source.method("get_settle_price", "self, instrument, date", BaseDataSource_get_settle_price);
    source.staticmethod("_are_fields_valid", "fields, valid_fields", BaseDataSource__are_fields_valid);
    source.method("get_ex_cum_factor", "self, order_book_id", BaseDataSource_get_ex_cum_factor);
    source.method("history_bars",
                  "self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False, "
                  "adjust_type='pre', adjust_orig=None",
                  BaseDataSource_history_bars);
    source.method("get_yield_curve", "self, start_date, end_date, tenor=None", BaseDataSource_get_yield_curve);
    source.method("get_risk_free_rate", "self, start_date, end_date", BaseDataSource_get_risk_free_rate);
    source.method("current_snapshot", "self, instrument, frequency, dt", BaseDataSource_current_snapshot);
    source.method("get_split", "self, order_book_id", BaseDataSource_get_split);
    source.method("available_data_range", "self, frequency", BaseDataSource_available_data_range);
    source.method("get_margin_info", "self, instrument", BaseDataSource_get_margin_info);
    source.method("get_commission_info", "self, instrument", BaseDataSource_get_commission_info);
    source.method("get_ticks", "self, order_book_id, date", BaseDataSource_get_ticks);
    source.method("fee_schedule", "self, instrument, buy", BaseDataSource_fee_schedule);
    source.method("non_subscribable", "self, order_book_id, dates", BaseDataSource_non_subscribable);
    source.method("non_redeemable", "self, order_book_id, dates", BaseDataSource_non_redeemable);
    Ref cls = source.build();
    g_are_fields_valid = getitem(vars(cls), ID(_are_fields_valid)).release();  // kept for the process
    m.add("BaseDataSource", cls);
}

}  // namespace

PyMODINIT_FUNC PyInit_bundle_reader() { return host::init_module("tavril.data.bundle_reader", build); }
