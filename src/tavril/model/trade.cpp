// tavril.model.trade: the record of one fill, made once by its factory and only read afterwards.
#include "host/class_method.h"
#include "host/getter.h"
#include "host/host.h"
#include "host/probed_global.h"

namespace {
using namespace host;

// ---- Trade ----------------------------------------------------------------------------------

// next(it), as the builtin takes it: TypeError for a non-iterator, StopIteration when spent.
Ref next_of(Obj it) {
    if (!PyIter_Check(it.get()))
        raise(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.get())->tp_name);
    Ref item = next(it);
    if (!item) {
        PyErr_SetNone(PyExc_StopIteration);
        fail();
    }
    return item;
}

// @classmethod
// def trade_id_gen(cls):
//     try:
//         return next(cls._trade_id_gen)
//     except Exception:
//         cls._trade_id_gen = id_gen()
//         return next(cls._trade_id_gen)
// The iterator lives on the class it was drawn through, made at the first draw and replaced
// when it fails.
Ref Trade_trade_id_gen(NativeFn *fn, Args &a) {
    PyObject *cls = a[0];
    try {
        return next_of(getattr(cls, ID(_trade_id_gen)));
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        setattr(cls, ID(_trade_id_gen), call(global(fn, ID(id_gen))));
        return next_of(getattr(cls, ID(_trade_id_gen)));
    }
}

// def __init__(self):
//     self._calendar_dt = None
//     ...  (every field None, in this order)
Ref Trade_init(NativeFn *, Args &a) {
    PyObject *self = a[0];
    setattr(self, ID(_calendar_dt), Py_None);
    setattr(self, ID(_trading_dt), Py_None);
    setattr(self, ID(_price), Py_None);
    setattr(self, ID(_amount), Py_None);
    setattr(self, ID(_order_id), Py_None);
    setattr(self, ID(_commission), Py_None);
    setattr(self, ID(_tax), Py_None);
    setattr(self, ID(_trade_id), Py_None);
    setattr(self, ID(_close_today_amount), Py_None);
    setattr(self, ID(_side), Py_None);
    setattr(self, ID(_position_effect), Py_None);
    setattr(self, ID(_order_book_id), Py_None);
    setattr(self, ID(_frozen_price), Py_None);
    return none();
}

// @classmethod
// def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id,
//                     commission=0., tax=0., trade_id=None, close_today_amount=0, frozen_price=0):
//     env = Environment.get_instance()
//     trade = cls()
//     trade._calendar_dt = env.calendar_dt
//     trade._trading_dt = env.trading_dt
//     trade._price = price
//     trade._amount = amount
//     trade._order_id = order_id
//     trade._commission = commission
//     trade._tax = tax
//     trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
//     trade._close_today_amount = close_today_amount
//     trade._side = side
//     trade._position_effect = position_effect
//     trade._order_book_id = order_book_id
//     trade._frozen_price = frozen_price
//     return trade
DictProbe environment_probe;

Ref Trade_from_create(NativeFn *fn, Args &a) {
    PyObject *cls = a[0], *order_id = a[1], *price = a[2], *amount = a[3], *side = a[4],
             *position_effect = a[5], *order_book_id = a[6], *commission = a[7], *tax = a[8],
             *trade_id = a[9], *close_today_amount = a[10], *frozen_price = a[11];
    Ref env = call_class_method(global(fn, ID(Environment), environment_probe), ID(get_instance));
    Ref trade = call(cls);
    setattr(trade, ID(_calendar_dt), getattr(env, ID(calendar_dt)));
    setattr(trade, ID(_trading_dt), getattr(env, ID(trading_dt)));
    setattr(trade, ID(_price), price);
    setattr(trade, ID(_amount), amount);
    setattr(trade, ID(_order_id), order_id);
    setattr(trade, ID(_commission), commission);
    setattr(trade, ID(_tax), tax);
    setattr(trade, ID(_trade_id),
            trade_id != Py_None ? Ref::borrow(trade_id) : call_method(trade, ID(trade_id_gen)));
    setattr(trade, ID(_close_today_amount), close_today_amount);
    setattr(trade, ID(_side), side);
    setattr(trade, ID(_position_effect), position_effect);
    setattr(trade, ID(_order_book_id), order_book_id);
    setattr(trade, ID(_frozen_price), frozen_price);
    return trade;
}

// @property
// def <property>(self):
//     return self.<field>
// One body for the plain properties: each getter carries its field's name as its closure state.
// Records are built alike: the probes remember where their attribute dicts hold each field.
DictProbes<32> field_probes;

Ref Trade_field(NativeFn *fn, PyObject *self) {
    PyObject *field = data(fn);
    return attr(self, field, field_probes.for_key(field));
}

// Each plain property and the field it returns, in the class's order; transaction_cost, which
// adds two fields, stands between tax and side.
const char *const PLAIN_BEFORE_COST[][2] = {
    {"order_book_id", "_order_book_id"}, {"trading_datetime", "_trading_dt"},
    {"datetime", "_calendar_dt"},        {"order_id", "_order_id"},
    {"last_price", "_price"},            {"last_quantity", "_amount"},
    {"commission", "_commission"},       {"tax", "_tax"},
};
const char *const PLAIN_AFTER_COST[][2] = {
    {"side", "_side"},
    {"position_effect", "_position_effect"},
    {"exec_id", "_trade_id"},
    {"frozen_price", "_frozen_price"},
    {"close_today_amount", "_close_today_amount"},
};

// @property
// def transaction_cost(self):
//     tax, commission = self._tax, self._commission
//     if tax is None and commission is None:
//         return None
//     return tax + commission
// None only on a record with neither fee, as a blank one is: its text form has to show. A record
// with one fee alone cannot be added up, and says so.
Ref Trade_transaction_cost(NativeFn *, PyObject *self) {
    Ref tax = getattr(self, ID(_tax));
    Ref commission = getattr(self, ID(_commission));
    if (tax.get() == Py_None && commission.get() == Py_None) return none();
    return check(PyNumber_Add(tax.get(), commission.get()));
}

// def __simple_object__(self):
//     return properties(self)
Ref Trade_simple_object(NativeFn *fn, Args &a) { return call(global(fn, ID(properties)), a[0]); }

// def output_json(self):
//     raise NotImplementedError
Ref Trade_output_json(NativeFn *, Args &) {
    PyErr_SetNone(PyExc_NotImplementedError);
    fail();
}

// ---- module ---------------------------------------------------------------------------------

template <std::size_t N>
void field_properties(ClassBuilder &trade, const char *const (&rows)[N][2]) {
    for (const auto &row : rows) {
        Ref getter = getter_function<Trade_field>(trade, row[0]);
        set_data(getter, intern(row[1]));
        trade.value(row[0], make_property(getter, nullptr));
    }
}

void build(Module &m) {
    m.add("id_gen", import_from("tavril.utils", "id_gen"));
    Ref property_repr = import_from("tavril.utils.repr", "property_repr");
    m.add("property_repr", property_repr);
    m.add("properties", import_from("tavril.utils.repr", "properties"));
    m.add("Environment", import_from("tavril.environment", "Environment"));

    ClassBuilder trade(m, "Trade");
    trade.value("__repr__", property_repr);
    trade.classmethod("trade_id_gen", "cls", Trade_trade_id_gen);
    trade.method("__init__", "self", Trade_init);
    trade.classmethod("__from_create__",
                      "cls, order_id, price, amount, side, position_effect, order_book_id, "
                      "commission=0.0, tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0",
                      Trade_from_create);
    field_properties(trade, PLAIN_BEFORE_COST);
    getter_property<Trade_transaction_cost>(trade, "transaction_cost");
    field_properties(trade, PLAIN_AFTER_COST);
    trade.method("__simple_object__", "self", Trade_simple_object);
    trade.method("output_json", "self", Trade_output_json);
    m.add("Trade", trade.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_trade() { return host::init_module("tavril.model.trade", build); }
