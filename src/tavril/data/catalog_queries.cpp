// tavril.data.catalog_queries: look-ups over the instrument catalogue (by id or symbol, by sector
// and industry, by kind and listing day, futures contracts of a product), mixed into the runner's
// data proxy.
#include "host/host.h"

namespace {
using namespace host;

// text.endswith(suffix), with the host's method for anything but an exact text
bool ends_with(Obj text, PyObject *suffix) {
    if (PyUnicode_CheckExact(text.get())) return check(static_cast<int>(PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1))) == 1;
    return truth(call_method(text, ID(endswith), suffix));
}

// record.name == value
bool attr_equals(Obj record, PyObject *name, Obj value, DictProbe &probe) { return eq(attr(record, name, probe), value); }

// def __init__(self, instruments):
//     self._instruments = {i.order_book_id: i for i in instruments}
//     self._sym_id_map = {i.symbol: k for k, i in self._instruments.items() if not k.endswith("INDX")}
//     try:
//         for o in ("000300.XSHG", "000905.XSHG"):
//             self._sym_id_map[self._instruments[o].symbol] = o
//         self._sym_id_map[self._instruments["SSE180.INDX"].symbol] = "000010.XSHG"
//     except KeyError:
//         pass
// The well-known indexes take their symbols back from the stocks and funds that share them.
Ref InstrumentMixin_init(NativeFn *, Args &a) {
    PyObject *self = a[0];
    static DictProbe id_probe, symbol_probe;
    Ref by_id = new_dict();
    for (Ref record : iterate(a[1])) setitem(by_id, attr(record, ID(order_book_id), id_probe), record);
    setattr(self, ID(_instruments), by_id);

    Ref by_symbol = new_dict();
    for (Ref pair : iterate(call_method(by_id, ID(items)))) {
        Ref id = getitem_at(pair, 0);
        if (!ends_with(id, IDS("INDX"))) setitem(by_symbol, attr(getitem_at(pair, 1), ID(symbol), symbol_probe), id);
    }
    setattr(self, ID(_sym_id_map), by_symbol);

    try {
        Ref instruments = getattr(self, ID(_instruments));
        for (PyObject *index : {IDS("000300.XSHG"), IDS("000905.XSHG")})
            setitem(getattr(self, ID(_sym_id_map)), getattr(getitem(instruments, index), ID(symbol)), index);
        setitem(getattr(self, ID(_sym_id_map)), getattr(getitem(instruments, IDS("SSE180.INDX")), ID(symbol)),
                IDS("000010.XSHG"));
    } catch (Error &) {
        if (!pending(PyExc_KeyError)) throw;
        Caught caught;
    }
    return none();
}

// [v.order_book_id for v in self._instruments.values() if v.type == "CS" and v.<code_name> == code]
Ref stocks_with(PyObject *self, PyObject *code_name, PyObject *code, DictProbe &code_probe) {
    static DictProbe type_probe, id_probe;
    Ref out = new_list();
    for (Ref record : iterate(call_method(getattr(self, ID(_instruments)), ID(values)))) {
        if (attr_equals(record, ID(type), IDS("CS"), type_probe) && attr_equals(record, code_name, code, code_probe))
            list_append(out, attr(record, ID(order_book_id), id_probe));
    }
    return out;
}

// def sector(self, code):
//     return [v.order_book_id for v in self._instruments.values()
//             if v.type == "CS" and v.sector_code == code]
Ref InstrumentMixin_sector(NativeFn *, Args &a) {
    static DictProbe probe;
    return stocks_with(a[0], ID(sector_code), a[1], probe);
}

// def industry(self, code):
//     return [v.order_book_id for v in self._instruments.values()
//             if v.type == "CS" and v.industry_code == code]
Ref InstrumentMixin_industry(NativeFn *, Args &a) {
    static DictProbe probe;
    return stocks_with(a[0], ID(industry_code), a[1], probe);
}

// def all_instruments(self, types, dt=None):
//     return [i for i in self._instruments.values()
//             if ((dt is None or i.listed_date.date() <= dt.date() <= i.de_listed_date.date()) and
//                 (types is None or i.type in types))]
Ref InstrumentMixin_all_instruments(NativeFn *, Args &a) {
    PyObject *types = a[1], *dt = a[2];
    static DictProbe listed_probe, de_listed_probe, type_probe;
    Ref out = new_list();
    for (Ref record : iterate(call_method(getattr(a[0], ID(_instruments)), ID(values)))) {
        if (dt != Py_None) {
            Ref day = call_method(dt, ID(date));
            if (!compare(call_method(attr(record, ID(listed_date), listed_probe), ID(date)), day, Py_LE)) continue;
            if (!compare(day, call_method(attr(record, ID(de_listed_date), de_listed_probe), ID(date)), Py_LE)) continue;
        }
        if (types != Py_None && !contains(types, attr(record, ID(type), type_probe))) continue;
        list_append(out, record);
    }
    return out;
}

// def _instrument(self, sym_or_id):
//     try:
//         return self._instruments[sym_or_id]
//     except KeyError:
//         try:
//             return self._instruments[self._sym_id_map[sym_or_id]]
//         except KeyError:
//             return None
Ref InstrumentMixin__instrument(NativeFn *, Args &a) {
    PyObject *self = a[0], *key = a[1];
    static DictProbe instruments_probe, symbols_probe;
    Ref instruments = attr(self, ID(_instruments), instruments_probe);
    try {
        return getitem(instruments, key);
    } catch (Error &) {
        if (!pending(PyExc_KeyError)) throw;
        Caught caught;
        try {
            Ref id = getitem(attr(self, ID(_sym_id_map), symbols_probe), key);
            return getitem(attr(self, ID(_instruments), instruments_probe), id);
        } catch (Error &) {
            if (!pending(PyExc_KeyError)) throw;
            Caught missing;
            return none();
        }
    }
}

// def instruments(self, sym_or_ids):
//     if isinstance(sym_or_ids, six.string_types):
//         return self._instrument(sym_or_ids)
//     return [i for i in (self._instrument(s) for s in sym_or_ids) if i is not None]
Ref InstrumentMixin_instruments(NativeFn *, Args &a) {
    PyObject *self = a[0], *sym_or_ids = a[1];
    if (PyUnicode_Check(sym_or_ids)) return call_method(self, ID(_instrument), sym_or_ids);
    Ref out = new_list();
    for (Ref each : iterate(sym_or_ids)) {
        Ref found = call_method(self, ID(_instrument), each);
        if (found.get() != Py_None) list_append(out, found);
    }
    return out;
}

// def get_future_contracts(self, underlying, date):
//     date = date.replace(hour=0, minute=0, second=0, microsecond=0)
//     futures = [v for o, v in self._instruments.items()
//                if v.type == "Future" and v.underlying_symbol == underlying and
//                not o.endswith("88") and not o.endswith("99")]
//     if not futures:
//         return []
//     return sorted(i.order_book_id for i in futures if i.listed_date <= date <= i.de_listed_date)
// The fraction of a second is cleared with the rest of the time of day, so that any time on a
// contract's de-listing day still finds it.
Ref InstrumentMixin_get_future_contracts(NativeFn *, Args &a) {
    static DictProbe type_probe, underlying_probe, listed_probe, de_listed_probe, id_probe;
    Ref day = call_method_kw(a[2], ID(replace), {},
                             {{ID(hour), INT(0)}, {ID(minute), INT(0)}, {ID(second), INT(0)}, {ID(microsecond), INT(0)}});
    Ref futures = new_list();
    for (Ref pair : iterate(call_method(getattr(a[0], ID(_instruments)), ID(items)))) {
        Ref id = getitem_at(pair, 0), record = getitem_at(pair, 1);
        if (attr_equals(record, ID(type), IDS("Future"), type_probe) &&
            attr_equals(record, ID(underlying_symbol), a[1], underlying_probe) && !ends_with(id, IDS("88")) &&
            !ends_with(id, IDS("99")))
            list_append(futures, record);
    }
    Ref out = new_list();
    for (Ref record : iterate(futures)) {
        if (compare(attr(record, ID(listed_date), listed_probe), day, Py_LE) &&
            compare(day, attr(record, ID(de_listed_date), de_listed_probe), Py_LE))
            list_append(out, attr(record, ID(order_book_id), id_probe));
    }
    check(PyList_Sort(out.get()));
    return out;
}

void build(Module &m) {
    ClassBuilder mixin(m, "InstrumentMixin");
    mixin.method("__init__", "self, instruments", InstrumentMixin_init);
    mixin.method("sector", "self, code", InstrumentMixin_sector);
    mixin.method("industry", "self, code", InstrumentMixin_industry);
    mixin.method("all_instruments", "self, types, dt=None", InstrumentMixin_all_instruments);
    mixin.method("_instrument", "self, sym_or_id", InstrumentMixin__instrument);
    mixin.method("instruments", "self, sym_or_ids", InstrumentMixin_instruments);
    mixin.method("get_future_contracts", "self, underlying, date", InstrumentMixin_get_future_contracts);
    m.add("InstrumentMixin", mixin.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_catalog_queries() {
    return host::init_module("tavril.data.catalog_queries", build);
}
