// tavril.data.payout_table: one per-instrument dividend table of the bundle, loaded whole under
// the engine's own field names and types, handing out one instrument's dividend records.
#include "host/host.h"
#include "host/rows.h"

namespace {
using namespace host;

// The record layout: field, type, stored column.
struct DividendField {
    const char *name, *type, *stored;
};
const DividendField LAYOUT[] = {
    {"announcement_date", "<u4", "announcement_date"},
    {"book_closure_date", "<u4", "closure_date"},
    {"ex_dividend_date", "<u4", "ex_date"},
    {"payable_date", "<u4", "payable_date"},
    {"dividend_cash_before_tax", "<f8", "cash_before_tax"},
    {"round_lot", "<u4", "round_lot"},
};
// Stored cash amounts count ten-thousandths of the cash unit.
constexpr double CASH_SCALE = 10000.0;

// def __init__(self, f):
//     table = bcolz.open(f, mode="r")
//     self._index = table.attrs["line_map"]
//     self._table = np.empty((len(table),), dtype=np.dtype([
//         ("announcement_date", "<u4"), ("book_closure_date", "<u4"), ("ex_dividend_date", "<u4"),
//         ("payable_date", "<u4"), ("dividend_cash_before_tax", np.float64), ("round_lot", "<u4")]))
//     self._table["announcement_date"][:] = table.cols["announcement_date"][:]
//     self._table["book_closure_date"][:] = table.cols["closure_date"][:]
//     self._table["ex_dividend_date"][:] = table.cols["ex_date"][:]
//     self._table["payable_date"][:] = table.cols["payable_date"][:]
//     self._table["dividend_cash_before_tax"] = table.cols["cash_before_tax"][:] / 10000.0
//     self._table["round_lot"][:] = table.cols["round_lot"][:]
Ref DividendStore_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref np = global(fn, ID(np));
    Ref table = open_table(global(fn, ID(bcolz)), a[1]);
    setattr(self, ID(_index), getitem(getattr(table, ID(attrs)), ID(line_map)));
    Ref layout = new_list();
    for (const DividendField &field : LAYOUT) list_append(layout, tuple({new_text(field.name), new_text(field.type)}));
    Ref records = call_kw(getattr(np, ID(empty)), {tuple({new_int(len(table))})},
                          {{ID(dtype), call(getattr(np, ID(dtype)), layout)}});
    setattr(self, ID(_table), records);
    Ref cols = getattr(table, ID(cols));
    Ref all = check(PySlice_New(nullptr, nullptr, nullptr));
    for (const DividendField &field : LAYOUT) {
        Ref stored = read_rows(getitem(cols, new_text(field.stored)), all);
        if (field.type[1] == 'f') stored = check(PyNumber_TrueDivide(stored.get(), new_float(CASH_SCALE).get()));
        setitem(getitem(records, new_text(field.name)), all, stored);
    }
    return none();
}

// def get_dividend(self, order_book_id):
//     try:
//         s, e = self._index[order_book_id]
//     except KeyError:
//         return None
//     return self._table[s:e]
// A run outside the table is an IndexError rather than a shortened slice.
Ref DividendStore_get_dividend(NativeFn *, Args &a) {
    return rows_of_key(getattr(a[0], ID(_index)), getattr(a[0], ID(_table)), a[1]);
}

void build(Module &m) {
    m.add("bcolz", import_module("bcolz"));
    m.add("np", import_module("numpy"));
    ClassBuilder store(m, "DividendStore");
    store.method("__init__", "self, f", DividendStore_init);
    store.method("get_dividend", "self, order_book_id", DividendStore_get_dividend);
    m.add("DividendStore", store.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_payout_table() { return host::init_module("tavril.data.payout_table", build); }
