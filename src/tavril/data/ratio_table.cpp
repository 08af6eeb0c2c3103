// tavril.data.ratio_table: one per-instrument factor table of the bundle (split factors or
// cumulative ex-rights factors), held whole in memory, handing out one instrument's rows.
#include "host/host.h"
#include "host/rows.h"

namespace {
using namespace host;

// def __init__(self, f):
//     table = bcolz.open(f, mode="r")
//     self._index = table.attrs["line_map"]
//     self._table = table[:]
Ref SimpleFactorStore_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref table = open_table(global(fn, ID(bcolz)), a[1]);
    setattr(self, ID(_index), getitem(getattr(table, ID(attrs)), ID(line_map)));
    setattr(self, ID(_table), read_rows(table, check(PySlice_New(nullptr, nullptr, nullptr))));
    return none();
}

// def get_factors(self, order_book_id):
//     try:
//         s, e = self._index[order_book_id]
//     except KeyError:
//         return None
//     return self._table[s:e]
// A run outside the table is an IndexError rather than a shortened slice.
Ref SimpleFactorStore_get_factors(NativeFn *, Args &a) {
    return rows_of_key(getattr(a[0], ID(_index)), getattr(a[0], ID(_table)), a[1]);
}

void build(Module &m) {
    m.add("bcolz", import_module("bcolz"));
    ClassBuilder store(m, "SimpleFactorStore");
    store.method("__init__", "self, f", SimpleFactorStore_init);
    store.method("get_factors", "self, order_book_id", SimpleFactorStore_get_factors);
    m.add("SimpleFactorStore", store.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_ratio_table() { return host::init_module("tavril.data.ratio_table", build); }
