// tavril.data.term_book: the bundle's yield curves, one row per curve day with one column per
// tenor, read as data frames between two days, and the risk-free rate for the length of a period.
#include <cmath>

#include "host/host.h"

namespace {
using namespace host;

// The table's column of a tenor label: its unit letter first ("10Y" gives "Y10").
Ref tenor_column(Obj label) {
    const Py_ssize_t n = len(label);
    return add(getitem_at(label, n - 1), slice(label, 0, n - 1));
}

// dates.searchsorted(key, side=side) as a position
Py_ssize_t search(Obj dates, Obj key, PyObject *side) {
    return static_cast<Py_ssize_t>(as_long(call_method_kw(dates, ID(searchsorted), {key}, {{ID(side), side}})));
}

// The curve days rise from row to row: every day look-up is a sorted search over them, which a
// day out of order leads astray (a query then finds no curve, or another day's). A table whose
// days repeat or run backwards is the bundle's fault, refused as BundleFileError naming the
// table, as bars that do so are.
void check_curve_days(Obj np, Obj table, Obj dates) {
    const Py_ssize_t rows = len(dates);
    if (rows < 2) return;
    Ref later = slice(dates, 1, rows), earlier = slice(dates, 0, rows - 1);
    Ref out_of_order = call(getattr(np, ID(flatnonzero)), check(PyObject_RichCompare(later.get(), earlier.get(), Py_LE)));
    if (len(out_of_order) == 0) return;
    const Py_ssize_t row = static_cast<Py_ssize_t>(as_long(getitem_at(out_of_order, 0)));
    Ref before = getitem_at(dates, row), after = getitem_at(dates, row + 1);
    Ref folder = getattr(table, ID(rootdir));
    Ref message = eq(before, after)
        ? check(PyUnicode_FromFormat("the bundle table %S cannot be used: its curve days repeat the day %S",
                                     folder.get(), after.get()))
        : check(PyUnicode_FromFormat("the bundle table %S cannot be used: its curve days run backwards from %S "
                                     "to %S", folder.get(), before.get(), after.get()));
    raise_bundle_file_error(message, folder);
}

// def __init__(self, f):
//     self._table = bcolz.open(f, mode="r")
//     self._dates = self._table.cols["date"][:]
// The days are checked to rise (check_curve_days).
Ref YieldCurveStore_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref table = open_table(global(fn, ID(bcolz)), a[1]);
    setattr(self, ID(_table), table);
    Ref dates = read_rows(getitem(getattr(table, ID(cols)), ID(date)), check(PySlice_New(nullptr, nullptr, nullptr)));
    check_curve_days(global(fn, ID(np)), table, dates);
    setattr(self, ID(_dates), dates);
    return none();
}

// def get_yield_curve(self, start_date, end_date, tenor):
//     d1 = start_date.year * 10000 + start_date.month * 100 + start_date.day
//     d2 = end_date.year * 10000 + end_date.month * 100 + end_date.day
//     s = self._dates.searchsorted(d1)
//     e = self._dates.searchsorted(d2, side="right")
//     if e < s:
//         return None
//     rows = self._table[s:e]
//     df = pd.DataFrame({name[1:] + name[0]: rows[name]
//                        for name in self._table.names if name != "date"})
//     df.index = pd.Index(pd.Timestamp(str(d)) for d in rows["date"])
//     if tenor is not None:
//         return df[tenor]
//     return df
// One frame column per table column but `date`, in stored order, each named by moving its first
// character to the end: a tenor's column shows under its label ("Y10" as "10Y"), and any other
// column too ("note" as "oten"). The move is a rotation, so two stored names never give one label.
Ref YieldCurveStore_get_yield_curve(NativeFn *fn, Args &a) {
    PyObject *self = a[0], *tenor = a[3];
    Ref d1 = day_number(a[1]);
    Ref d2 = day_number(a[2]);
    Ref dates = getattr(self, ID(_dates));
    const Py_ssize_t s = search(dates, d1, IDS("left"));
    const Py_ssize_t e = search(dates, d2, IDS("right"));
    if (e < s) return none();

    Ref pd = global(fn, ID(pd));
    Ref table = getattr(self, ID(_table));
    Ref rows = read_rows(table, check(PySlice_New(new_int(s).get(), new_int(e).get(), nullptr)));
    Ref columns = new_dict();
    for (Ref name : iterate(getattr(table, ID(names)))) {
        if (eq(name, ID(date))) continue;
        const Py_ssize_t n = len(name);
        setitem(columns, add(slice(name, 1, n), getitem_at(name, 0)), getitem(rows, name));
    }
    Ref df = call(getattr(pd, ID(DataFrame)), columns);
    Ref timestamp = getattr(pd, ID(Timestamp));
    Ref days = new_list();
    for (Ref d : iterate(getitem(rows, ID(date)))) list_append(days, call(timestamp, str(d)));
    setattr(df, ID(index), call(getattr(pd, ID(Index)), days));
    if (tenor != Py_None) return getitem(df, tenor);
    return df;
}

// def get_risk_free_rate(self, start_date, end_date):
//     tenor = rate_tenors.get_tenor_for(start_date, end_date)
//     tenor = tenor[-1] + tenor[:-1]
//     d = start_date.year * 10000 + start_date.month * 100 + start_date.day
//     pos = self._dates.searchsorted(d)
//     if pos > 0 and (pos == len(self._dates) or self._dates[pos] != d):
//         pos -= 1
//     col = self._table.cols[tenor]
//     while pos >= 0 and np.isnan(col[pos]):
//         pos -= 1
//     return col[pos]
// The yield comes as the column stores it, a numpy scalar of the column's type: each row is
// read as a one-row slice, since the table hands out single items as host floats.
// A column without any yield up to the day (or a table without rows) gives NaN, of the column's
// type when that is floating: the walk that falls off the first row would otherwise read
// col[-1], the curve's last and latest row.
Ref YieldCurveStore_get_risk_free_rate(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref tenor = call(getattr(global(fn, ID(rate_tenors)), ID(get_tenor_for)), a[1], a[2]);
    Ref name = tenor_column(tenor);
    Ref d = day_number(a[1]);
    Ref dates = getattr(self, ID(_dates));
    const Py_ssize_t rows = len(dates);
    Py_ssize_t pos = search(dates, d, IDS("left"));
    if (pos > 0 && (pos == rows || !eq(getitem(dates, new_int(pos)), d))) --pos;
    Ref col = getitem(getattr(getattr(self, ID(_table)), ID(cols)), name);
    for (; pos >= 0 && pos < rows; --pos) {
        Ref value = getitem_at(read_rows(col, check(PySlice_New(new_int(pos).get(), new_int(pos + 1).get(), nullptr))), 0);
        if (!std::isnan(as_double(value))) return value;
    }
    Ref dtype = getattr(col, ID(dtype));
    if (eq(getattr(dtype, ID(kind)), IDS("f"))) return call(getattr(dtype, ID(type)), new_float(NAN));
    return new_float(NAN);
}

void build(Module &m) {
    m.add("bcolz", import_module("bcolz"));
    m.add("pd", import_module("pandas"));
    m.add("np", import_module("numpy"));
    m.add("rate_tenors", import_module("tavril.data.rate_tenors"));
    ClassBuilder store(m, "YieldCurveStore");
    store.method("__init__", "self, f", YieldCurveStore_init);
    store.method("get_yield_curve", "self, start_date, end_date, tenor", YieldCurveStore_get_yield_curve);
    store.method("get_risk_free_rate", "self, start_date, end_date", YieldCurveStore_get_risk_free_rate);
    m.add("YieldCurveStore", store.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_term_book() { return host::init_module("tavril.data.term_book", build); }
