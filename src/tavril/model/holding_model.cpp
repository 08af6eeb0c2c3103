// tavril.model.holding_model: the map from order book id to position that an account holds, and
// the base of the runner's position kinds.
#include "host/host.h"

namespace {
using namespace host;

// `a == a` by the host's operator, whose truth is false only for NaN. Not the C API's equality
// test, which calls an object equal to itself without asking it.
bool equals_itself(Obj value) {
    Ref result = check(PyObject_RichCompare(value, value, Py_EQ));
    return truth(result);
}

// ---- Positions ------------------------------------------------------------------------------

// super(Positions, self).__init__()
// self._position_cls = position_cls
// self._cached_positions = {}
Ref Positions_init(NativeFn *fn, Args &a) {
    call_super(owner_class(fn), a[0], ID(__init__));
    setattr(a[0], ID(_position_cls), a[1]);
    setattr(a[0], ID(_cached_positions), new_dict());
    return none();
}

// A read of an id without an entry hands out a position without storing it; the side cache
// makes repeated reads of that id give the same object.
// if key not in self._cached_positions:
//     self._cached_positions[key] = self._position_cls(key)
// return self._cached_positions[key]
Ref Positions_missing(NativeFn *, Args &a) {
    Ref cache = getattr(a[0], ID(_cached_positions));
    if (!contains(cache, a[1])) {
        Ref position = call(getattr(a[0], ID(_position_cls)), a[1]);
        setitem(getattr(a[0], ID(_cached_positions)), a[1], position);
    }
    return getitem(getattr(a[0], ID(_cached_positions)), a[1]);
}

// if key not in self:
//     self[key] = self._position_cls(key)
// return self[key]
Ref Positions_get_or_create(NativeFn *, Args &a) {
    if (!contains(a[0], a[1])) {
        Ref position = call(getattr(a[0], ID(_position_cls)), a[1]);
        setitem(a[0], a[1], position);
    }
    return getitem(a[0], a[1]);
}

// ---- BasePosition ---------------------------------------------------------------------------

// self._env = Environment.get_instance()
// self._order_book_id = order_book_id
// self._instrument = self._env.get_instrument(order_book_id)
// self._last_price = self.NaN
Ref BasePosition_init(NativeFn *fn, Args &a) {
    setattr(a[0], ID(_env), run_environment(fn));
    setattr(a[0], ID(_order_book_id), a[1]);
    setattr(a[0], ID(_instrument), call_method(getattr(a[0], ID(_env)), ID(get_instrument), a[1]));
    setattr(a[0], ID(_last_price), getattr(a[0], ID(NaN)));
    return none();
}

Ref BasePosition_abstract(NativeFn *, Args &) { abstract(); }

Ref BasePosition_order_book_id(NativeFn *, Args &a) { return getattr(a[0], ID(_order_book_id)); }

// The stored price once one came; until then the environment's, asked afresh at every read.
Ref BasePosition_last_price(NativeFn *fn, Args &a) {
    Ref last_price = getattr(a[0], ID(_last_price));
    if (equals_itself(last_price)) return last_price;
    return call_method(run_environment(fn), ID(get_last_price), getattr(a[0], ID(_order_book_id)));
}

// price = Environment.get_instance().get_last_price(self._order_book_id)
// if price == price:
//     self._last_price = price
Ref BasePosition_update_last_price(NativeFn *fn, Args &a) {
    Ref price = call_method(run_environment(fn), ID(get_last_price), getattr(a[0], ID(_order_book_id)));
    if (equals_itself(price)) setattr(a[0], ID(_last_price), price);
    return none();
}

// The record is looked up afresh, and the time is trading time: a contract counts as de-listed
// from the start of its de-listing day.
// instrument = Environment.get_instance().get_instrument(self._order_book_id)
// current_date = Environment.get_instance().trading_dt
// if instrument.de_listed_date is None:
//     return False
// return True if current_date >= instrument.de_listed_date else False
Ref BasePosition_is_de_listed(NativeFn *fn, Args &a) {
    Ref instrument = call_method(run_environment(fn), ID(get_instrument), getattr(a[0], ID(_order_book_id)));
    Ref current_date = getattr(run_environment(fn), ID(trading_dt));
    if (getattr(instrument, ID(de_listed_date)).get() == Py_None) return boolean(false);
    Ref de_listed_date = getattr(instrument, ID(de_listed_date));
    return boolean(truth(check(PyObject_RichCompare(current_date.get(), de_listed_date.get(), Py_GE))));
}

// user_system_log.warn(_("[abandon] {} is no longer valid.").format(label)); return 0
Ref abandoned(NativeFn *fn, const char *label) {
    Ref warn = getattr(global(fn, ID(user_system_log)), ID(warn));
    Ref text = call(global(fn, ID(_)), IDS("[abandon] {} is no longer valid."));
    call(warn, call_method(text, ID(format), new_text(label)));
    return new_int(0);
}

Ref BasePosition_total_orders(NativeFn *fn, Args &) { return abandoned(fn, "position.total_orders"); }
Ref BasePosition_total_trades(NativeFn *fn, Args &) { return abandoned(fn, "position.total_trades"); }

// ---- module ---------------------------------------------------------------------------------

void build(Module &m) {
    Ref AbstractPosition = import_from("tavril.interface", "AbstractPosition");
    m.add("AbstractPosition", AbstractPosition);
    m.add("Environment", import_from("tavril.environment", "Environment"));
    m.add("_", import_from("tavril.utils.i18n", "gettext"));
    m.add("user_system_log", import_from("tavril.utils.logger", "user_system_log"));

    ClassBuilder positions(m, "Positions", {reinterpret_cast<PyObject *>(&PyDict_Type)});
    positions.method("__init__", "self, position_cls", Positions_init);
    positions.method("__missing__", "self, key", Positions_missing);
    positions.method("get_or_create", "self, key", Positions_get_or_create);
    m.add("Positions", positions.build());

    ClassBuilder base(m, "BasePosition", {AbstractPosition});
    base.value("__abandon_properties__", list({IDS("total_orders"), IDS("total_trades")}));
    base.value("NaN", check(PyFloat_FromString(IDS("NaN"))));
    base.method("__init__", "self, order_book_id", BasePosition_init);
    base.method("get_state", "self", BasePosition_abstract);
    base.method("set_state", "self, state", BasePosition_abstract);
    base.property("order_book_id", BasePosition_order_book_id);
    base.property("market_value", BasePosition_abstract, "[float] 当前持仓市值");
    base.property("transaction_cost", BasePosition_abstract);
    base.property("type", BasePosition_abstract);
    base.property("last_price", BasePosition_last_price);
    base.method("update_last_price", "self", BasePosition_update_last_price);
    base.method("is_de_listed", "self", BasePosition_is_de_listed, "判断合约是否已经过期");
    base.method("apply_settlement", "self", BasePosition_abstract);
    base.method("apply_trade", "self, trade", BasePosition_abstract);
    base.method("output_json", "self", BasePosition_abstract);
    base.property("total_orders", BasePosition_total_orders, "abandon");
    base.property("total_trades", BasePosition_total_trades, "abandon");
    m.add("BasePosition", base.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_holding_model() { return host::init_module("tavril.model.holding_model", build); }
