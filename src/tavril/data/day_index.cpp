// tavril.data.day_index: a day set of the bundle (suspended days, special-treatment days, days
// without fund subscriptions or redemptions), telling which given days are in an instrument's list.
#include "host/host.h"
#include "host/rows.h"

namespace {
using namespace host;

// def __init__(self, f):
//     dates = bcolz.open(f, mode="r")
//     self._index = dates.attrs["line_map"]
//     self._dates = dates[:]
Ref DateSet_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref dates = open_table(global(fn, ID(bcolz)), a[1]);
    setattr(self, ID(_index), getitem(getattr(dates, ID(attrs)), ID(line_map)));
    setattr(self, ID(_dates), read_rows(dates, check(PySlice_New(nullptr, nullptr, nullptr))));
    return none();
}

// @lru_cache(None)
// def _get_set(self, s, e):
//     return set(self._dates[s:e].tolist())
// Rows outside the array are an IndexError rather than a shortened slice.
Ref DateSet__get_set(NativeFn *, Args &a) {
    Ref dates = getattr(a[0], ID(_dates));
    const RowSpan span = row_span(a[1], a[2], len(dates));
    Ref days = call_method(check(PySequence_GetSlice(dates.get(), span.start, span.end)), ID(tolist));
    return check(PySet_New(days.get()));
}

// The id's entry of the row map, start and end as stored, or nullopt when the map has none. A
// run outside the stored days is refused here, where the id is known (IndexError naming it).
std::optional<std::pair<Ref, Ref>> day_run(PyObject *self, Obj order_book_id) {
    std::optional<std::pair<Ref, Ref>> entry = row_map_entry(getattr(self, ID(_index)), order_book_id);
    if (entry) row_span(entry->first, entry->second, len(getattr(self, ID(_dates))), order_book_id);
    return entry;
}

// def get_days(self, order_book_id):
//     try:
//         s, e = self._index[order_book_id]
//     except KeyError:
//         return []
//     return self._get_set(s, e)
Ref DateSet_get_days(NativeFn *, Args &a) {
    std::optional<std::pair<Ref, Ref>> entry = day_run(a[0], a[1]);
    if (!entry) return new_list();
    return call_method(a[0], ID(_get_set), entry->first, entry->second);
}

// The integer types whose values are day numbers or bar times, as the module's `np` has them.
struct IntegerTypes {
    Ref int64, uint64;
};

// def _to_dt_int(d):
//     if isinstance(d, (int, np.int64, np.uint64)):
//         if d > 100000000:
//             return int(d // 1000000)
//         return int(d)
//     return d.year * 10000 + d.month * 100 + d.day
Ref to_dt_int(Obj d, const IntegerTypes &types) {
    if (PyLong_CheckExact(d.get())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(d, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return new_int(v > 100000000 ? v / 1000000 : v);
        PyErr_Clear();
    }
    if (PyLong_Check(d.get()) || isinstance(d, types.int64) || isinstance(d, types.uint64)) {
        if (compare(d, INT(100000000), Py_GT)) return to_int(floor_divide(d, INT(1000000)));
        return to_int(d);
    }
    Ref day = add(multiply(getattr(d, ID(year)), INT(10000)), multiply(getattr(d, ID(month)), INT(100)));
    return add(day, getattr(d, ID(day)));
}

// def contains(self, order_book_id, dates):
//     try:
//         s, e = self._index[order_book_id]
//     except KeyError:
//         return [False] * len(dates)
//     date_set = self._get_set(s, e)
//     def _to_dt_int(d): ...
//     return [_to_dt_int(d) in date_set for d in dates]
Ref DateSet_contains(NativeFn *fn, Args &a) {
    PyObject *dates = a[2];
    std::optional<std::pair<Ref, Ref>> entry = day_run(a[0], a[1]);
    if (!entry) {
        const Py_ssize_t n = len(dates);
        Ref out = new_list(n);
        for (Py_ssize_t i = 0; i < n; ++i) list_set(out, i, boolean(false));
        return out;
    }
    Ref date_set = call_method(a[0], ID(_get_set), entry->first, entry->second);
    Ref np = global(fn, ID(np));
    const IntegerTypes types{getattr(np, ID(int64)), getattr(np, ID(uint64))};
    Ref out = new_list();
    for (Ref d : iterate(dates)) list_append(out, boolean(contains(date_set, to_dt_int(d, types))));
    return out;
}

void build(Module &m) {
    m.add("bcolz", import_module("bcolz"));
    m.add("np", import_module("numpy"));
    Ref lru_cache = import_from("tavril.utils.compat", "lru_cache");
    m.add("lru_cache", lru_cache);
    ClassBuilder set(m, "DateSet");
    set.method("__init__", "self, f", DateSet_init);
    set.decorated("_get_set", call(lru_cache, Py_None), "self, s, e", DateSet__get_set);
    set.method("get_days", "self, order_book_id", DateSet_get_days);
    set.method("contains", "self, order_book_id, dates", DateSet_contains);
    m.add("DateSet", set.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_day_index() { return host::init_module("tavril.data.day_index", build); }
