// tavril.utils.state_keeper: the driver that saves the run's persistable objects through a persist
// provider, only when their state changed, and gives them their stored states back on resume;
// and the proxy that bundles the runner's core objects into one such object.
#include "host/host.h"

namespace {
using namespace host;

// ---- CoreObjectsPersistProxy --------------------------------------------------------------------

// def __init__(self, scheduler):
//     self._objects = {"scheduler": scheduler}
Ref CoreObjectsPersistProxy_init(NativeFn *, Args &a) {
    setattr(a[0], ID(_objects), dict({{ID(scheduler), a[1]}}));
    return none();
}

// def get_state(self):
//     result = {}
//     for key, obj in six.iteritems(self._objects):
//         state = obj.get_state()
//         if state is not None:
//             result[key] = state
//     return jsonpickle.dumps(result).encode("utf-8")
Ref CoreObjectsPersistProxy_get_state(NativeFn *fn, Args &a) {
    Ref result = new_dict();
    for (Ref pair : iterate(call_method(getattr(a[0], ID(_objects)), ID(items)))) {
        auto [key, obj] = unpack_pair(pair);
        Ref state = call_method(obj, ID(get_state));
        if (state.get() != Py_None) setitem(result, key, state);
    }
    Ref text = call_method(global(fn, ID(jsonpickle)), ID(dumps), result);
    return call_method(text, ID(encode), IDS("utf-8"));
}

// def set_state(self, state):
//     for key, value in six.iteritems(jsonpickle.loads(state.decode("utf-8"))):
//         try:
//             self._objects[key].set_state(value)
//         except KeyError:
//             system_log.warn("core object state for {} ignored".format(key))
Ref CoreObjectsPersistProxy_set_state(NativeFn *fn, Args &a) {
    Ref text = call_method(a[1], ID(decode), IDS("utf-8"));
    Ref document = call_method(global(fn, ID(jsonpickle)), ID(loads), text);
    for (Ref pair : iterate(call_method(document, ID(items)))) {
        auto [key, value] = unpack_pair(pair);
        try {
            call_method(getitem(getattr(a[0], ID(_objects)), key), ID(set_state), value);
        } catch (Error &) {
            if (!pending(PyExc_KeyError)) throw;
            Caught caught;
            Ref message = call_method(IDS("core object state for {} ignored"), ID(format), key);
            call_method(global(fn, ID(system_log)), ID(warn), message);
        }
    }
    return none();
}

// ---- PersistHelper ------------------------------------------------------------------------------

// def __init__(self, persist_provider, event_bus, persist_mode):
//     self._objects = OrderedDict()
//     self._last_state = {}
//     self._persist_provider = persist_provider
//     if persist_mode == PERSIST_MODE.REAL_TIME:
//         for event in (EVENT.POST_BEFORE_TRADING, EVENT.POST_AFTER_TRADING, EVENT.POST_BAR,
//                       EVENT.DO_PERSIST, EVENT.POST_SETTLEMENT):
//             event_bus.add_listener(event, self.persist)
Ref PersistHelper_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    setattr(self, ID(_objects), call(global(fn, ID(OrderedDict))));
    setattr(self, ID(_last_state), new_dict());
    setattr(self, ID(_persist_provider), a[1]);
    Ref real_time = getattr(global(fn, ID(PERSIST_MODE)), ID(REAL_TIME));
    if (!truth(check(PyObject_RichCompare(a[3], real_time.get(), Py_EQ)))) return none();
    Ref events = global(fn, ID(EVENT));
    for (PyObject *name : {ID(POST_BEFORE_TRADING), ID(POST_AFTER_TRADING), ID(POST_BAR),
                           ID(DO_PERSIST), ID(POST_SETTLEMENT)}) {
        call_method(a[2], ID(add_listener), getattr(events, name), getattr(self, ID(persist)));
    }
    return none();
}

// One key's step of persist, inside its guard: the digest to record once the store has gone
// through, or an empty Ref when there is nothing to store.
//     state = obj.get_state()
//     if not state:
//         continue
//     md5 = hashlib.md5(state).hexdigest()
//     if self._last_state.get(key) == md5:
//         continue
//     self._persist_provider.store(key, state)
Ref store_if_changed(NativeFn *fn, PyObject *self, PyObject *key, PyObject *obj) {
    Ref state = call_method(obj, ID(get_state));
    if (!truth(state)) return Ref();
    Ref digest = call_method(call_method(global(fn, ID(hashlib)), ID(md5), state), ID(hexdigest));
    Ref last = call_method(getattr(self, ID(_last_state)), ID(get), key);
    if (eq(last, digest)) return Ref();
    call_method(getattr(self, ID(_persist_provider)), ID(store), key, state);
    return digest;
}

// def persist(self, *args):
//     for key, obj in six.iteritems(self._objects):
//         try:
//             <store_if_changed>
//         except Exception:
//             system_log.exception("PersistHelper.persist fail")
//         else:
//             self._last_state[key] = md5
// A key that fails keeps the digest of its last good store, so the next call tries it again.
Ref PersistHelper_persist(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    for (Ref pair : iterate(call_method(getattr(self, ID(_objects)), ID(items)))) {
        auto [key, obj] = unpack_pair(pair);
        pair.reset();
        Ref digest;
        try {
            digest = store_if_changed(fn, self, key.get(), obj.get());
        } catch (Error &) {
            if (!pending(PyExc_Exception)) throw;
            Caught caught;
            call_method(global(fn, ID(system_log)), ID(exception), IDS("PersistHelper.persist fail"));
            continue;
        }
        if (digest) setitem(getattr(self, ID(_last_state)), key, digest);
    }
    return none();
}

// def register(self, key, obj):
//     if key in self._objects:
//         raise RuntimeError("duplicated persist key found: {}".format(key))
//     self._objects[key] = obj
Ref PersistHelper_register(NativeFn *, Args &a) {
    Ref objects = getattr(a[0], ID(_objects));
    if (contains(objects, a[1])) {
        Ref message = call_method(IDS("duplicated persist key found: {}"), ID(format), a[1]);
        raise_obj(call(PyExc_RuntimeError, message));
    }
    setitem(objects, a[1], a[2]);
    return none();
}

// def restore(self):
//     for key, obj in six.iteritems(self._objects):
//         state = self._persist_provider.load(key)
//         system_log.debug("restore {} with state = {}", key, state)
//         if state:
//             obj.set_state(state)
// Nothing is guarded: the first failure ends the restore.
Ref PersistHelper_restore(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    for (Ref pair : iterate(call_method(getattr(self, ID(_objects)), ID(items)))) {
        auto [key, obj] = unpack_pair(pair);
        Ref state = call_method(getattr(self, ID(_persist_provider)), ID(load), key);
        call_method(global(fn, ID(system_log)), ID(debug), IDS("restore {} with state = {}"), key, state);
        if (truth(state)) call_method(obj, ID(set_state), state);
    }
    return none();
}

// ---- module -------------------------------------------------------------------------------------

void build(Module &m) {
    m.add("six", import_module("six"));
    m.add("hashlib", import_module("hashlib"));
    m.add("OrderedDict", import_from("collections", "OrderedDict"));
    m.add("jsonpickle", import_module("jsonpickle"));
    m.add("EVENT", import_from("tavril.events", "EVENT"));
    m.add("PERSIST_MODE", import_from("tavril.const", "PERSIST_MODE"));
    m.add("system_log", import_from("tavril.utils.logger", "system_log"));

    ClassBuilder proxy(m, "CoreObjectsPersistProxy");
    proxy.method("__init__", "self, scheduler", CoreObjectsPersistProxy_init);
    proxy.method("get_state", "self", CoreObjectsPersistProxy_get_state);
    proxy.method("set_state", "self, state", CoreObjectsPersistProxy_set_state);
    m.add("CoreObjectsPersistProxy", proxy.build());

    ClassBuilder helper(m, "PersistHelper");
    helper.method("__init__", "self, persist_provider, event_bus, persist_mode", PersistHelper_init);
    helper.method("persist", "self, *args", PersistHelper_persist);
    helper.method("register", "self, key, obj", PersistHelper_register);
    helper.method("restore", "self", PersistHelper_restore);
    m.add("PersistHelper", helper.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_state_keeper() { return host::init_module("tavril.utils.state_keeper", build); }
