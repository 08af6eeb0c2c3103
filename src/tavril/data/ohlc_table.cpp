// tavril.data.ohlc_table: one day-bar table of the bundle, handing out one instrument's bars at a
// time as a structured array whose first field is the bar time.
#include <cstdint>

#include "host/host.h"
#include "host/rows.h"

namespace {
using namespace host;

// table[start:end] as a slice object
Ref row_slice(RowSpan span) { return check(PySlice_New(new_int(span.start).get(), new_int(span.end).get(), nullptr)); }

// def __init__(self, main, converter):
//     self._table = bcolz.open(main, mode="r")
//     self._index = self._table.attrs["line_map"]
//     self._converter = converter
Ref DayBarStore_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref table = open_table(global(fn, ID(bcolz)), a[1]);
    setattr(self, ID(_table), table);
    setattr(self, ID(_index), getitem(getattr(table, ID(attrs)), ID(line_map)));
    setattr(self, ID(_converter), a[2]);
    return none();
}

// @staticmethod
// def _remove_(l, v):
//     try:
//         l.remove(v)
//     except ValueError:
//         pass
Ref DayBarStore__remove_(NativeFn *, Args &a) {
    try {
        call_method(a[0], ID(remove), a[1]);
    } catch (Error &) {
        if (!pending(PyExc_ValueError)) throw;
        Caught caught;
    }
    return none();
}

// result["datetime"] = dates.astype(np.uint64); result["datetime"] *= 1000000
// Integer days are written straight into the field, with numpy's wrapping uint64 arithmetic;
// days of any other type go through numpy.
void fill_bar_times(Obj np, Obj result, Obj dates) {
    Kind kind;
    const RecordField *field = nullptr;
    const std::shared_ptr<const RecordLayout> fields = record_fields(getattr(result, ID(dtype)));
    if (plain_kind(dates, kind) && kind != Kind::float32 && kind != Kind::float64 && kind != Kind::boolean)
        field = find_field(*fields, ID(datetime));
    if (field && field->plain && field->kind == Kind::uint64) {
        RowsView out(result, true);
        const RowsView days(dates);
        check_row_size(days, kind);
        if (days.size() != out.size()) raise(PyExc_ValueError, "%zd days for %zd bars", days.size(), out.size());
        for (Py_ssize_t i = 0; i < days.size(); ++i) {
            std::uint64_t day;
            switch (kind) {
                case Kind::int8: day = static_cast<std::uint64_t>(days.get<std::int8_t>(i, 0)); break;
                case Kind::uint8: day = days.get<std::uint8_t>(i, 0); break;
                case Kind::int16: day = static_cast<std::uint64_t>(days.get<std::int16_t>(i, 0)); break;
                case Kind::uint16: day = days.get<std::uint16_t>(i, 0); break;
                case Kind::int32: day = static_cast<std::uint64_t>(days.get<std::int32_t>(i, 0)); break;
                case Kind::uint32: day = days.get<std::uint32_t>(i, 0); break;
                case Kind::int64: day = static_cast<std::uint64_t>(days.get<std::int64_t>(i, 0)); break;
                default: day = days.get<std::uint64_t>(i, 0); break;
            }
            out.set<std::uint64_t>(i, field->offset, day * 1000000u);
        }
        return;
    }
    setitem(result, ID(datetime), call_method(dates, ID(astype), getattr(np, ID(uint64))));
    Ref times = getitem(result, ID(datetime));
    times = check(PyNumber_InPlaceMultiply(times.get(), INT(1000000)));
    setitem(result, ID(datetime), times);
}

// The bar times of one instrument rise from row to row: bars that repeat a day or run backwards
// are the bundle's fault, refused as BundleFileError naming the table and the instrument, as a
// trading calendar that does so is refused.
void check_bar_order(Obj table, Obj order_book_id, Obj result) {
    const std::shared_ptr<const RecordLayout> fields = record_fields(getattr(result, ID(dtype)));
    const RecordField *field = find_field(*fields, ID(datetime));
    if (!field || !field->plain || field->kind != Kind::uint64) return;
    const RowsView bars(result);
    for (Py_ssize_t i = 1; i < bars.size(); ++i) {
        const std::uint64_t before = bars.get<std::uint64_t>(i - 1, field->offset);
        const std::uint64_t after = bars.get<std::uint64_t>(i, field->offset);
        if (after > before) continue;
        Ref folder = getattr(table, ID(rootdir));
        Ref message = after == before
            ? check(PyUnicode_FromFormat("the bundle table %S cannot be used: the bars of %S repeat the day %llu",
                                         folder.get(), order_book_id.get(),
                                         static_cast<unsigned long long>(after / 1000000u)))
            : check(PyUnicode_FromFormat("the bundle table %S cannot be used: the bars of %S run backwards from "
                                         "%llu to %llu", folder.get(), order_book_id.get(),
                                         static_cast<unsigned long long>(before / 1000000u),
                                         static_cast<unsigned long long>(after / 1000000u)));
        raise_bundle_file_error(message, folder);
    }
}

// Every column of the table but "date", in stored order: the table's first column is its date,
// found by name wherever the table lists it.
Ref bar_columns(Obj table) {
    Ref columns = new_list();
    for (Ref name : iterate(getattr(table, ID(names))))
        if (!eq(name, ID(date))) list_append(columns, name);
    return columns;
}

// def get_bars(self, order_book_id, fields=None):
//     try:
//         s, e = self._index[order_book_id]
//     except KeyError:
//         six.print_(gettext("No data for {}").format(order_book_id))
//         return
//     if fields is None:
//         fields = self._table.names[1:]
//     if len(fields) == 1:
//         return self._converter.convert(fields[0], self._table.cols[fields[0]][s:e])
//     self._remove_(fields, "datetime")
//     dtype = [("datetime", np.uint64)] + [
//         (f, self._converter.field_type(f, self._table.cols[f].dtype)) for f in fields]
//     result = np.empty(shape=(e - s,), dtype=dtype)
//     for f in fields:
//         result[f] = self._converter.convert(f, self._table.cols[f][s:e])
//     result["datetime"] = self._table.cols["date"][s:e].astype(np.uint64)
//     result["datetime"] *= 1000000
//     return result
// The rows s to e are checked against the table: a run outside it is an IndexError, never a
// silently shortened slice. Without fields, the bar columns are every column but "date", found by
// name (names[1:] of a table that lists "date" first).
Ref DayBarStore_get_bars(NativeFn *fn, Args &a) {
    PyObject *self = a[0], *order_book_id = a[1];
    std::pair<Ref, Ref> entry;
    try {
        entry = unpack_pair(getitem(getattr(self, ID(_index)), order_book_id));
    } catch (Error &) {
        if (!pending(PyExc_KeyError)) throw;
        Caught caught;
        Ref text = call_method(call(global(fn, ID(gettext)), IDS("No data for {}")), ID(format), order_book_id);
        call(getattr(global(fn, ID(six)), ID(print_)), text);
        return none();
    }
    Ref table = getattr(self, ID(_table));
    const RowSpan span = row_span(entry.first, entry.second, len(table), order_book_id);
    Ref rows = row_slice(span);
    Ref cols = getattr(table, ID(cols));
    Ref converter = getattr(self, ID(_converter));

    Ref fields = a[2] == Py_None ? bar_columns(table) : Ref::borrow(a[2]);
    if (len(fields) == 1) {
        Ref name = getitem_at(fields, 0);
        return call_method(converter, ID(convert), name, read_rows(getitem(cols, name), rows));
    }
    call_method(self, ID(_remove_), fields, ID(datetime));

    Ref np = global(fn, ID(np));
    Ref dtype = list({tuple({ID(datetime), getattr(np, ID(uint64))})});
    for (Ref name : iterate(fields)) {
        Ref stored = getattr(getitem(cols, name), ID(dtype));
        list_append(dtype, tuple({name, call_method(converter, ID(field_type), name, stored)}));
    }
    Ref result = call_kw(getattr(np, ID(empty)), {}, {{ID(shape), tuple({new_int(span.end - span.start)})},
                                                      {ID(dtype), dtype}});
    for (Ref name : iterate(fields))
        setitem(result, name, call_method(converter, ID(convert), name, read_rows(getitem(cols, name), rows)));
    fill_bar_times(np, result, read_rows(getitem(cols, ID(date)), rows));
    check_bar_order(table, order_book_id, result);
    return result;
}

// def get_date_range(self, order_book_id):
//     s, e = self._index[order_book_id]
//     return self._table.cols["date"][s], self._table.cols["date"][e - 1]
// An empty run has no first or last day: IndexError, rather than the day of a neighbouring
// instrument (or, at the start of the table, of the last row).
Ref DayBarStore_get_date_range(NativeFn *, Args &a) {
    PyObject *self = a[0], *order_book_id = a[1];
    auto [start, end] = unpack_pair(getitem(getattr(self, ID(_index)), order_book_id));
    Ref table = getattr(self, ID(_table));
    const RowSpan span = row_span(start, end, len(table), order_book_id);
    if (span.start == span.end) raise(PyExc_IndexError, "%R has no rows in the table", order_book_id);
    Ref dates = getitem(getattr(table, ID(cols)), ID(date));
    return tuple({read_rows(dates, new_int(span.start)), read_rows(dates, new_int(span.end - 1))});
}

void build(Module &m) {
    m.add("bcolz", import_module("bcolz"));
    m.add("np", import_module("numpy"));
    m.add("six", import_module("six"));
    m.add("gettext", import_from("tavril.utils.i18n", "gettext"));
    ClassBuilder store(m, "DayBarStore");
    store.method("__init__", "self, main, converter", DayBarStore_init);
    store.staticmethod("_remove_", "l, v", DayBarStore__remove_);
    store.method("get_bars", "self, order_book_id, fields=None", DayBarStore_get_bars);
    store.method("get_date_range", "self, order_book_id", DayBarStore_get_date_range);
    m.add("DayBarStore", store.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_ohlc_table() { return host::init_module("tavril.data.ohlc_table", build); }
