// tavril.events: the event types, the event record and the synchronous event bus.
#include <Python.h>

#include "host/access.h"
#include "host/classes.h"
#include "host/errors.h"
#include "host/module.h"

namespace tavril_events {
using host::Args;
using host::NativeFn;
using host::Ref;

PyObject *s_event_type, *s_listeners, *s_defaultdict, *s_list, *s_append, *s_insert, *s_upper,
    *s_EVENT, *s_members, *s_get, *s_dict, *s_space;

const char *const EVENT_MEMBERS[][2] = {
    {"POST_SYSTEM_INIT", "post_system_init"},
    {"PRE_SYSTEM_RESTORED", "pre_system_restored"},
    {"POST_SYSTEM_RESTORED", "post_system_restored"},
    {"SPLIT_AND_DIVIDEND", "split_and_dividend"},
    {"POST_USER_INIT", "post_user_init"},
    {"POST_UNIVERSE_CHANGED", "post_universe_changed"},
    {"PRE_BEFORE_TRADING", "pre_before_trading"},
    {"BEFORE_TRADING", "before_trading"},
    {"POST_BEFORE_TRADING", "post_before_trading"},
    {"PRE_OPEN_AUCTION", "pre_open_auction"},
    {"OPEN_AUCTION", "auction"},
    {"POST_OPEN_AUCTION", "post_open_auction"},
    {"PRE_BAR", "pre_bar"},
    {"BAR", "bar"},
    {"POST_BAR", "post_bar"},
    {"PRE_TICK", "pre_tick"},
    {"TICK", "tick"},
    {"POST_TICK", "post_tick"},
    {"PRE_SCHEDULED", "pre_scheduled"},
    {"POST_SCHEDULED", "post_scheduled"},
    {"PRE_AFTER_TRADING", "pre_after_trading"},
    {"AFTER_TRADING", "after_trading"},
    {"POST_AFTER_TRADING", "post_after_trading"},
    {"PRE_SETTLEMENT", "pre_settlement"},
    {"SETTLEMENT", "settlement"},
    {"POST_SETTLEMENT", "post_settlement"},
    {"ORDER_PENDING_NEW", "order_pending_new"},
    {"ORDER_CREATION_PASS", "order_creation_pass"},
    {"ORDER_CREATION_REJECT", "order_creation_reject"},
    {"ORDER_PENDING_CANCEL", "order_pending_cancel"},
    {"ORDER_CANCELLATION_PASS", "order_cancellation_pass"},
    {"ORDER_CANCELLATION_REJECT", "order_cancellation_reject"},
    {"ORDER_UNSOLICITED_UPDATE", "order_unsolicited_update"},
    {"TRADE", "trade"},
    {"ON_LINE_PROFILER_RESULT", "on_line_profiler_result"},
    {"DO_PERSIST", "do_persist"},
    {"STRATEGY_HOLD_SET", "strategy_hold_set"},
    {"STRATEGY_HOLD_CANCELLED", "strategy_hold_canceled"},
    {"PRE_STRATEGY_RUN", "pre_strategy_run"},
    {"POST_STRATEGY_RUN", "post_strategy_run"},
};

// ---- Event ----------------------------------------------------------------------------------

// self.__dict__ = kwargs, then self.event_type: the keywords in the caller's order, then the
// type. The event then has a real attribute dict from the start, which dispatch reads directly.
PyObject *Event_init(NativeFn *, Args &a) {
    PyObject *self = a[0];
    if (PyObject_SetAttr(self, s_dict, a.varkw.get()) < 0 ||
        PyObject_SetAttr(self, s_event_type, a[1]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// "name:value" per attribute, in the order of self.__dict__.items(), joined by single spaces.
PyObject *Event_repr(NativeFn *, Args &a) {
    Ref attrs{PyObject_GetAttr(a[0], s_dict)};
    Ref items{attrs ? PyMapping_Items(attrs.get()) : nullptr};
    Ref empty{items ? PyUnicode_New(0, 0) : nullptr};
    if (!empty) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    Ref pieces{PyList_New(n)};
    if (!pieces) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // unpacked as `for name, value in ...` would: any iterable of exactly two
        Ref pair{PySequence_Tuple(PyList_GET_ITEM(items.get(), i))};
        if (!pair) return nullptr;
        const Py_ssize_t size = PyTuple_GET_SIZE(pair.get());
        if (size != 2) {
            if (size < 2)
                return PyErr_Format(PyExc_ValueError,
                                    "not enough values to unpack (expected 2, got %zd)", size);
            return PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        Ref name{PyObject_Format(PyTuple_GET_ITEM(pair.get(), 0), empty.get())};
        Ref value{name ? PyObject_Format(PyTuple_GET_ITEM(pair.get(), 1), empty.get()) : nullptr};
        if (!value) return nullptr;
        PyObject *piece = PyUnicode_FromFormat("%U:%U", name.get(), value.get());
        if (!piece) return nullptr;
        PyList_SET_ITEM(pieces.get(), i, piece);
    }
    return PyUnicode_Join(s_space, pieces.get());
}

// ---- EventBus -------------------------------------------------------------------------------

PyObject *EventBus_init(NativeFn *fn, Args &a) {
    Ref factory{host::global(fn, s_defaultdict)};
    Ref list_type{factory ? host::global(fn, s_list) : nullptr};
    Ref table{list_type ? PyObject_CallOneArg(factory.get(), list_type.get()) : nullptr};
    if (!table || PyObject_SetAttr(a[0], s_listeners, table.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// self._listeners[event]. The probes remember the last reads: a run has one bus whose table
// stops changing once every event type has been seen, so most dispatches skip both dict look-ups.
host::DictProbe bus_probe;
host::DictProbes<64> table_probes;

PyObject *listeners_of(PyObject *self, PyObject *event) {
    Ref table{host::attr(self, s_listeners, bus_probe)};
    return table ? host::item(table.get(), event, table_probes.for_key(event)) : nullptr;
}

PyObject *EventBus_add_listener(NativeFn *, Args &a) {
    Ref listeners{listeners_of(a[0], a[1])};
    if (!listeners) return nullptr;
    if (PyList_CheckExact(listeners.get())) {
        if (PyList_Append(listeners.get(), a[2]) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Ref done{PyObject_CallMethodOneArg(listeners.get(), s_append, a[2])};
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject *EventBus_prepend_listener(NativeFn *, Args &a) {
    Ref listeners{listeners_of(a[0], a[1])};
    if (!listeners) return nullptr;
    if (PyList_CheckExact(listeners.get())) {
        if (PyList_Insert(listeners.get(), 0, a[2]) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Ref zero{PyLong_FromLong(0)};
    Ref done{zero ? PyObject_CallMethodObjArgs(listeners.get(), s_insert, zero.get(), a[2], nullptr)
                  : nullptr};
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// Calls one listener; 1 ends the walk, 0 goes on, -1 is an error.
int dispatch_one(PyObject *listener, PyObject *event) {
    PyObject *stack[2] = {nullptr, event};  // the free slot spares bound methods a copy
    const size_t nargsf = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    Ref result{PyFunction_Check(listener)
                   ? _PyFunction_Vectorcall(listener, stack + 1, nargsf, nullptr)
                   : PyObject_Vectorcall(listener, stack + 1, nargsf, nullptr)};
    if (!result) return -1;
    if (result.get() == Py_None) return 0;
    return PyObject_IsTrue(result.get());
}

// event.event_type, remembered while the event's attribute dict is unchanged.
host::DictProbe event_probe;

PyObject *EventBus_publish_event(NativeFn *, Args &a) {
    PyObject *event = a[1];
    Ref type{host::attr(event, s_event_type, event_probe)};
    Ref listeners{type ? listeners_of(a[0], type.get()) : nullptr};
    if (!listeners) return nullptr;
    PyObject *list = listeners.get();
    if (PyList_CheckExact(list)) {
        // Walk the live list by index, its length read before every step: a listener appended
        // during the dispatch runs in it, and a prepend shifts the current one under the cursor.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            Ref listener{Py_NewRef(PyList_GET_ITEM(list, i))};  // the call may drop it from the list
            int stop = dispatch_one(listener.get(), event);
            if (stop < 0) return nullptr;
            if (stop) break;
        }
        Py_RETURN_NONE;
    }
    Ref it{PyObject_GetIter(list)};
    if (!it) return nullptr;
    while (PyObject *next = PyIter_Next(it.get())) {
        Ref listener{next};
        int stop = dispatch_one(listener.get(), event);
        if (stop < 0) return nullptr;
        if (stop) break;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// ---- parse_event ----------------------------------------------------------------------------

// By member name only, through the enumeration bound in this module at the time of the call.
PyObject *parse_event(NativeFn *fn, Args &a) {
    Ref upper{PyObject_CallMethodNoArgs(a[0], s_upper)};
    Ref events{upper ? host::global(fn, s_EVENT) : nullptr};
    Ref members{events ? PyObject_GetAttr(events.get(), s_members) : nullptr};
    if (!members) return nullptr;
    return PyObject_CallMethodObjArgs(members.get(), s_get, upper.get(), Py_None, nullptr);
}

// ---- module ---------------------------------------------------------------------------------

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tavril.events", nullptr, -1, nullptr};

bool intern_names() {
    struct {
        PyObject **slot;
        const char *text;
    } names[] = {{&s_event_type, "event_type"}, {&s_listeners, "_listeners"},
                 {&s_defaultdict, "defaultdict"}, {&s_list, "list"},
                 {&s_append, "append"},         {&s_insert, "insert"},
                 {&s_upper, "upper"},           {&s_EVENT, "EVENT"},
                 {&s_members, "__members__"},   {&s_get, "get"},
                 {&s_dict, "__dict__"},
                 {&s_space, " "}};
    for (auto &n : names)
        if (!(*n.slot = host::intern(n.text))) return false;
    return true;
}

PyObject *init() {
    static const host::Params self_only{{"self"}};
    static const host::Params event_params{{"self", "event_type"}, {}, {}, "kwargs"};
    static const host::Params bus_event{{"self", "event"}};
    static const host::Params bus_event_listener{{"self", "event", "listener"}};
    static const host::Params event_str{{"event_str"}};
    if (!intern_names()) return nullptr;

    Ref module{PyModule_Create(&module_def)};
    if (!module) return nullptr;
    PyObject *m = module.get();
    Ref Enum{host::import_from("enum", "Enum")};
    if (!host::bind(m, "Enum", Enum ? Py_NewRef(Enum.get()) : nullptr) ||
        !host::bind(m, "defaultdict", host::import_from("collections", "defaultdict")))
        return nullptr;

    PyObject *event_cls = host::ClassBuilder(m, "Event")
                              .method("__init__", event_params, Event_init)
                              .method("__repr__", self_only, Event_repr)
                              .build();
    if (!host::bind(m, "Event", event_cls)) return nullptr;

    PyObject *bus_cls = host::ClassBuilder(m, "EventBus")
                            .method("__init__", self_only, EventBus_init)
                            .method("add_listener", bus_event_listener, EventBus_add_listener)
                            .method("prepend_listener", bus_event_listener,
                                    EventBus_prepend_listener)
                            .method("publish_event", bus_event, EventBus_publish_event)
                            .build();
    if (!host::bind(m, "EventBus", bus_cls)) return nullptr;

    host::ClassBuilder events(m, "EVENT", {Enum.get()});
    for (const auto &member : EVENT_MEMBERS) events.text(member[0], member[1]);
    if (!host::bind(m, "EVENT", events.build())) return nullptr;

    host::FunctionInfo parse_info{"parse_event"};
    if (!host::bind(m, "parse_event", host::new_function(m, parse_info, event_str, parse_event)))
        return nullptr;
    return module.release();
}

}  // namespace tavril_events

PyMODINIT_FUNC PyInit_events() { return tavril_events::init(); }
