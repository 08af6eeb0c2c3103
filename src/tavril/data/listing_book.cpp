// tavril.data.listing_book: the bundle's instrument file, a pickled list of plain dicts, read once
// into one list of instrument records that every holder shares.
#include "host/host.h"

namespace {
using namespace host;

// class PlainUnpickler(pickle.Unpickler):
//     def find_class(self, module, name):
//         raise pickle.UnpicklingError(...)
// The file is outside input: a stream that names a class or function would run it while loading,
// so no name is ever resolved and such a stream is refused.
Ref PlainUnpickler_find_class(NativeFn *fn, Args &a) {
    Ref error = getattr(global(fn, ID(pickle)), ID(UnpicklingError));
    Ref text = check(PyUnicode_FromFormat("the instrument file holds plain values only; it names %S.%S", a[1], a[2]));
    raise_obj(call(error, text));
}

// def __init__(self, f):
//     with open(f, "rb") as stream:
//         items = PlainUnpickler(stream).load()
//     self._instruments = [Instrument(i) for i in items]
Ref InstrumentStore_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref stream = call(builtin(ID(open)), a[1], IDS("rb"));
    Ref items;
    try {
        items = call_method(call(global(fn, ID(PlainUnpickler)), stream), ID(load));
    } catch (Error &) {
        Caught caught;
        call_method(stream, ID(close));
        caught.reraise();
    }
    call_method(stream, ID(close));

    Ref instrument = global(fn, ID(Instrument));
    Ref instruments = new_list();
    for (Ref item : iterate(items)) list_append(instruments, call(instrument, item));
    setattr(self, ID(_instruments), instruments);
    return none();
}

// def get_all_instruments(self):
//     return self._instruments
Ref InstrumentStore_get_all_instruments(NativeFn *, Args &a) { return getattr(a[0], ID(_instruments)); }

void build(Module &m) {
    Ref pickle = import_module("pickle");
    m.add("pickle", pickle);
    m.add("Instrument", import_from("tavril.model.instrument", "Instrument"));
    ClassBuilder unpickler(m, "PlainUnpickler", {getattr(pickle, ID(Unpickler))});
    unpickler.method("find_class", "self, module, name", PlainUnpickler_find_class);
    m.add("PlainUnpickler", unpickler.build());
    ClassBuilder store(m, "InstrumentStore");
    store.method("__init__", "self, f", InstrumentStore_init);
    store.method("get_all_instruments", "self", InstrumentStore_get_all_instruments);
    m.add("InstrumentStore", store.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_listing_book() { return host::init_module("tavril.data.listing_book", build); }
