// tavril.core.subscription_set: the strategy's subscribed universe of order book ids, which drops
// de-listed instruments after each trading day and announces every change on the event bus.
#include "host/host.h"

namespace {
using namespace host;

// event_bus.publish_event(Event(EVENT.POST_UNIVERSE_CHANGED, universe=ids))
void announce(NativeFn *fn, Obj event_bus, Obj ids) {
    Ref event_type = getattr(global(fn, ID(EVENT)), ID(POST_UNIVERSE_CHANGED));
    Ref event = call_kw(global(fn, ID(Event)), {event_type}, {{ID(universe), ids}});
    call_method(event_bus, ID(publish_event), event);
}

// def __init__(self):
//     self._set = set()
//     Environment.get_instance().event_bus.prepend_listener(EVENT.AFTER_TRADING,
//                                                           self._clear_de_listed)
Ref StrategyUniverse_init(NativeFn *fn, Args &a) {
    setattr(a[0], ID(_set), check(PySet_New(nullptr)));
    Ref event_bus = getattr(run_environment(fn), ID(event_bus));
    Ref after_trading = getattr(global(fn, ID(EVENT)), ID(AFTER_TRADING));
    call_method(event_bus, ID(prepend_listener), after_trading, getattr(a[0], ID(_clear_de_listed)));
    return none();
}

// def get_state(self):
//     return json.dumps(sorted(self._set)).encode("utf-8")
// The fixed order keeps an unchanged universe from being stored again.
Ref StrategyUniverse_get_state(NativeFn *fn, Args &a) {
    Ref ids = call(global(fn, ID(sorted)), getattr(a[0], ID(_set)));
    Ref text = call_method(global(fn, ID(json)), ID(dumps), ids);
    return call_method(text, ID(encode), IDS("utf-8"));
}

// def set_state(self, state):
//     self.update(json.loads(state.decode("utf-8")))
Ref StrategyUniverse_set_state(NativeFn *fn, Args &a) {
    Ref text = call_method(a[1], ID(decode), IDS("utf-8"));
    call_method(a[0], ID(update), call_method(global(fn, ID(json)), ID(loads), text));
    return none();
}

// def update(self, universe):
//     if isinstance(universe, six.string_types):
//         universe = [universe]
//     elif isinstance(universe, Instrument):
//         universe = [universe.order_book_id]
//     new_set = set(universe)
//     if new_set != self._set:
//         self._set = new_set
//         Environment.get_instance().event_bus.publish_event(
//             Event(EVENT.POST_UNIVERSE_CHANGED, universe=self._set))
Ref StrategyUniverse_update(NativeFn *fn, Args &a) {
    Ref items = Ref::borrow(a[1]);
    if (isinstance(items, getattr(global(fn, ID(six)), ID(string_types))))
        items = list({items});
    else if (isinstance(items, global(fn, ID(Instrument))))
        items = list({getattr(items, ID(order_book_id))});
    Ref new_set = check(PySet_New(items.get()));
    if (!compare(new_set, getattr(a[0], ID(_set)), Py_NE)) return none();
    setattr(a[0], ID(_set), new_set);
    announce(fn, getattr(run_environment(fn), ID(event_bus)), new_set);
    return none();
}

// def get(self):
//     return set(self._set)
Ref StrategyUniverse_get(NativeFn *, Args &a) { return check(PySet_New(getattr(a[0], ID(_set)).get())); }

// def _clear_de_listed(self, event):
//     env = Environment.get_instance()
//     to_delete = set()
//     for order_book_id in self._set:
//         instrument = env.data_proxy.instruments(order_book_id)
//         if instrument is None:
//             system_log.warn("...", order_book_id)
//             continue
//         if instrument.de_listed_date <= env.trading_dt:
//             to_delete.add(order_book_id)
//     if to_delete:
//         self._set -= to_delete
//         env.event_bus.publish_event(Event(EVENT.POST_UNIVERSE_CHANGED, universe=self._set))
// An id the data proxy does not know has no de-listing date: it stays, with a warning, and the
// sweep goes on, so that the listeners after this first one still run.
Ref StrategyUniverse_clear_de_listed(NativeFn *fn, Args &a) {
    Ref env = run_environment(fn);
    Ref to_delete = check(PySet_New(nullptr));
    for (Ref order_book_id : iterate(getattr(a[0], ID(_set)))) {
        Ref instrument = call_method(getattr(env, ID(data_proxy)), ID(instruments), order_book_id);
        if (instrument.get() == Py_None) {
            call_method(global(fn, ID(system_log)), ID(warn),
                        IDS("universe keeps {}: the data proxy knows no such instrument"),
                        order_book_id);
            continue;
        }
        Ref de_listed = getattr(instrument, ID(de_listed_date));
        if (compare(de_listed, getattr(env, ID(trading_dt)), Py_LE))
            check(PySet_Add(to_delete.get(), order_book_id.get()));
    }
    if (PySet_GET_SIZE(to_delete.get()) == 0) return none();
    Ref remaining = check(PyNumber_InPlaceSubtract(getattr(a[0], ID(_set)).get(), to_delete.get()));
    setattr(a[0], ID(_set), remaining);
    announce(fn, getattr(env, ID(event_bus)), getattr(a[0], ID(_set)));
    return none();
}

void build(Module &m) {
    m.add("six", import_module("six"));
    m.add("json", import_module("json"));
    m.add("EVENT", import_from("tavril.events", "EVENT"));
    m.add("Event", import_from("tavril.events", "Event"));
    m.add("Environment", import_from("tavril.environment", "Environment"));
    m.add("Instrument", import_from("tavril.model.instrument", "Instrument"));
    m.add("system_log", import_from("tavril.utils.logger", "system_log"));

    ClassBuilder universe(m, "StrategyUniverse");
    universe.method("__init__", "self", StrategyUniverse_init);
    universe.method("get_state", "self", StrategyUniverse_get_state);
    universe.method("set_state", "self, state", StrategyUniverse_set_state);
    universe.method("update", "self, universe", StrategyUniverse_update);
    universe.method("get", "self", StrategyUniverse_get);
    universe.method("_clear_de_listed", "self, event", StrategyUniverse_clear_de_listed);
    m.add("StrategyUniverse", universe.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_subscription_set() {
    return host::init_module("tavril.core.subscription_set", build);
}
