// tavril.model.tick: the order-book tick, a read-only view over one snapshot record of one
// instrument, read anew at every access.
#include "host/getter.h"
#include "host/host.h"
#include "host/probed_global.h"

namespace {
using namespace host;

// ---- Tick -----------------------------------------------------------------------------------

// def __init__(self, order_book_id, tick):
//     self._order_book_id = order_book_id
//     self._tick = tick
Ref Tick_init(NativeFn *, Args &a) {
    setattr(a[0], ID(_order_book_id), a[1]);
    setattr(a[0], ID(_tick), a[2]);
    return none();
}

// Ticks are built alike: the probe remembers where their attribute dicts hold the record.
DictProbe record_probe;

// self._tick[key]: an exact dict is read directly, any other record through its own subscription.
Ref record_value(PyObject *self, PyObject *key) {
    Ref record = attr(self, ID(_tick), record_probe);
    if (!PyDict_CheckExact(record.get())) return getitem(record, key);
    PyObject *value = PyDict_GetItemWithError(record.get(), key);
    if (!value) {
        if (PyErr_Occurred()) fail();
        raise_key_error(key);
    }
    return Ref::borrow(value);
}

// @property
// def order_book_id(self):
//     return self._order_book_id
Ref Tick_order_book_id(NativeFn *, PyObject *self) { return getattr(self, ID(_order_book_id)); }

// @property
// def datetime(self):
//     return convert_date_time_ms_int_to_datetime(self._tick["date"], self._tick["time"])
DictProbe codec_probe;

Ref Tick_datetime(NativeFn *fn, PyObject *self) {
    Ref date = record_value(self, ID(date));
    Ref time = record_value(self, ID(time));
    return call(global(fn, ID(convert_date_time_ms_int_to_datetime), codec_probe), date, time);
}

// @property
// def <key>(self):
//     return self._tick["<key>"]
// One body for the value properties: each getter carries its key as its closure state.
Ref Tick_value(NativeFn *fn, PyObject *self) { return record_value(self, data(fn)); }

// The record keys read as properties of the same name, in the class's order.
const char *const VALUE_KEYS[] = {
    "open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest",
    "prev_settlement",
    "b1", "b2", "b3", "b4", "b5", "b1_v", "b2_v", "b3_v", "b4_v", "b5_v",
    "a1", "a2", "a3", "a4", "a5", "a1_v", "a2_v", "a3_v", "a4_v", "a5_v",
    "limit_up", "limit_down",
};

// def __repr__(self):
//     items = [(name, getattr(self, name)) for name in dir(self) if not name.startswith("_")]
//     return "Tick({0})".format(", ".join("{0}: {1}".format(k, v) for k, v in items))
Ref Tick_repr(NativeFn *, Args &a) {
    PyObject *self = a[0];
    Ref names = check(PyObject_Dir(self));
    Ref items = new_list();
    for (Ref name : iterate(names)) {
        const bool private_name =
            PyUnicode_Check(name.get())
                ? PyUnicode_GET_LENGTH(name.get()) > 0 && PyUnicode_READ_CHAR(name.get(), 0) == '_'
                : truth(call_method(name, ID(startswith), IDS("_")));
        if (private_name) continue;
        Ref value = getattr(self, name);
        list_append(items, tuple({name, value}));
    }
    Ref pieces = new_list();
    for (Ref item : iterate(items)) {
        Ref name = format(PyTuple_GET_ITEM(item.get(), 0));
        Ref value = format(PyTuple_GET_ITEM(item.get(), 1));
        list_append(pieces, check(PyUnicode_FromFormat("%U: %U", name.get(), value.get())));
    }
    Ref joined = check(PyUnicode_Join(IDS(", "), pieces.get()));
    return check(PyUnicode_FromFormat("Tick(%U)", joined.get()));
}

// def __getitem__(self, key):
//     return getattr(self, key)
Ref Tick_getitem(NativeFn *, Args &a) { return getattr(a[0], a[1]); }

// ---- module ---------------------------------------------------------------------------------

void build(Module &m) {
    m.add("convert_date_time_ms_int_to_datetime",
          import_from("tavril.utils.clock_codec", "convert_date_time_ms_int_to_datetime"));

    ClassBuilder tick(m, "Tick");
    tick.method("__init__", "self, order_book_id, tick", Tick_init);
    getter_property<Tick_order_book_id>(tick, "order_book_id");
    getter_property<Tick_datetime>(tick, "datetime");
    for (const char *key : VALUE_KEYS) {
        Ref getter = getter_function<Tick_value>(tick, key);
        set_data(getter, intern(key));  // interned, as the record's own keys mostly are
        tick.value(key, make_property(getter, nullptr));
    }
    tick.method("__repr__", "self", Tick_repr);
    tick.method("__getitem__", "self, key", Tick_getitem);
    m.add("Tick", tick.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_tick() { return host::init_module("tavril.model.tick", build); }
