// tavril.events: the event types, the event record and the synchronous event bus.
#include "host/host.h"

namespace {
using namespace host;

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

// self.__dict__ = kwargs
// self.event_type = event_type
// The event then has a real attribute dict from the start, which dispatch reads directly.
Ref Event_init(NativeFn *, Args &a) {
    setattr(a[0], IDS("__dict__"), a.varkw);
    setattr(a[0], ID(event_type), a[1]);
    return none();
}

// " ".join("{}:{}".format(k, v) for k, v in self.__dict__.items())
Ref Event_repr(NativeFn *, Args &a) {
    Ref attrs = getattr(a[0], IDS("__dict__"));
    Ref items = call_method(attrs, ID(items));
    Ref pieces = new_list();
    // The host's `for`: a __format__ below may change the list, or drop its items.
    for (Ref pair : iterate(items)) {
        Ref both = tuple_of(pair);  // unpacked as `k, v` would: any iterable of exactly two
        const Py_ssize_t size = PyTuple_GET_SIZE(both.get());
        if (size < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", size);
        if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        Ref name = format(PyTuple_GET_ITEM(both.get(), 0));
        Ref value = format(PyTuple_GET_ITEM(both.get(), 1));
        list_append(pieces, check(PyUnicode_FromFormat("%U:%U", name.get(), value.get())));
    }
    return check(PyUnicode_Join(IDS(" "), pieces.get()));
}

// ---- EventBus -------------------------------------------------------------------------------

// self._listeners = defaultdict(list)
Ref EventBus_init(NativeFn *fn, Args &a) {
    Ref table = call(global(fn, ID(defaultdict)), global(fn, ID(list)));
    setattr(a[0], ID(_listeners), table);
    return none();
}

// self._listeners[event]. The probes remember the last reads: a run has one bus whose table
// stops changing once every event type has been seen, so most dispatches skip both dict look-ups.
DictProbe bus_probe;
DictProbes<64> table_probes;

Ref listeners_of(PyObject *self, PyObject *event) {
    Ref table = attr(self, ID(_listeners), bus_probe);
    return item(table, event, table_probes.for_key(event));
}

// self._listeners[event].append(listener)
Ref EventBus_add_listener(NativeFn *, Args &a) {
    Ref listeners = listeners_of(a[0], a[1]);
    if (PyList_CheckExact(listeners.get()))
        list_append(listeners, a[2]);
    else
        call_method(listeners, ID(append), a[2]);
    return none();
}

// self._listeners[event].insert(0, listener)
Ref EventBus_prepend_listener(NativeFn *, Args &a) {
    Ref listeners = listeners_of(a[0], a[1]);
    if (PyList_CheckExact(listeners.get()))
        check(PyList_Insert(listeners.get(), 0, a[2]));
    else
        call_method(listeners, ID(insert), new_int(0), a[2]);
    return none();
}

// listener(event): true ends the walk.
bool dispatch_one(PyObject *listener, PyObject *event) {
    PyObject *stack[2] = {nullptr, event};  // the free slot spares bound methods a copy
    const size_t nargsf = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    Ref result = check(vectorcall(listener, stack + 1, nargsf, nullptr));
    return result.get() != Py_None && truth(result);
}

// event.event_type, remembered while the event's attribute dict is unchanged.
DictProbe event_probe;

// for l in self._listeners[event.event_type]:
//     if l(event):
//         break
Ref EventBus_publish_event(NativeFn *, Args &a) {
    PyObject *event = a[1];
    Ref type = attr(event, ID(event_type), event_probe);
    Ref listeners = listeners_of(a[0], type.get());
    PyObject *list = listeners.get();
    if (PyList_CheckExact(list)) {
        // Walk the live list by index, its length read before every step: a listener appended
        // during the dispatch runs in it, and a prepend shifts the current one under the cursor.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            Ref listener = Ref::borrow(PyList_GET_ITEM(list, i));  // the call may drop it from the list
            if (dispatch_one(listener.get(), event)) break;
        }
        return none();
    }
    for (Ref listener : iterate(list))
        if (dispatch_one(listener.get(), event)) break;
    return none();
}

// ---- parse_event ----------------------------------------------------------------------------

// EVENT.__members__.get(event_str.upper()): by member name only, through the enumeration bound
// in this module at the time of the call.
Ref parse_event(NativeFn *fn, Args &a) {
    Ref upper = call_method(a[0], ID(upper));
    Ref members = getattr(global(fn, ID(EVENT)), ID(__members__));
    return call_method(members, ID(get), upper, Py_None);
}

// ---- module ---------------------------------------------------------------------------------

void build(Module &m) {
    Ref Enum = import_from("enum", "Enum");
    m.add("Enum", Enum);
    m.add("defaultdict", import_from("collections", "defaultdict"));

    ClassBuilder event(m, "Event");
    event.method("__init__", "self, event_type, **kwargs", Event_init);
    event.method("__repr__", "self", Event_repr);
    m.add("Event", event.build());

    ClassBuilder bus(m, "EventBus");
    bus.method("__init__", "self", EventBus_init);
    bus.method("add_listener", "self, event, listener", EventBus_add_listener);
    bus.method("prepend_listener", "self, event, listener", EventBus_prepend_listener);
    bus.method("publish_event", "self, event", EventBus_publish_event);
    m.add("EventBus", bus.build());

    ClassBuilder events(m, "EVENT", {Enum});
    for (const auto &member : EVENT_MEMBERS) events.text(member[0], member[1]);
    m.add("EVENT", events.build());

    m.function("parse_event", "event_str", parse_event);
}

}  // namespace

PyMODINIT_FUNC PyInit_events() { return host::init_module("tavril.events", build); }
