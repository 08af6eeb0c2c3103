// tavril.model.ledger_model: the base of the runner's account kinds: cash, frozen cash, the
// position map and the fees, read through properties; the operations every kind supplies.
#include "host/descriptor_probe.h"
#include "host/host.h"

namespace {
using namespace host;

// The set that __init__.__defaults__ shows for backward_trade_set. It is never stored: an
// account built without a set of its own gets a new one, so that trades recorded by one
// account cannot show up in another.
PyObject *g_default_trade_set;

// self._positions = positions
// self._frozen_cash = 0
// self._total_cash = total_cash
// self._backward_trade_set = backward_trade_set
// self._transaction_cost = 0
// if register_event:
//     self.register_event()
Ref BaseAccount_init(NativeFn *, Args &a) {
    PyObject *self = a[0];
    setattr(self, ID(_positions), a[2]);
    setattr(self, ID(_frozen_cash), new_int(0));
    setattr(self, ID(_total_cash), a[1]);
    if (a[3] == g_default_trade_set)
        setattr(self, ID(_backward_trade_set), check(PySet_New(nullptr)));
    else
        setattr(self, ID(_backward_trade_set), a[3]);
    setattr(self, ID(_transaction_cost), new_int(0));
    if (truth(a[4])) call_method(self, ID(register_event));
    return none();
}

Ref BaseAccount_abstract(NativeFn *, Args &) { abstract(); }

Ref BaseAccount_positions(NativeFn *, Args &a) { return getattr(a[0], ID(_positions)); }

Ref BaseAccount_frozen_cash(NativeFn *, Args &a) { return getattr(a[0], ID(_frozen_cash)); }

// self._total_cash - self._frozen_cash
Ref BaseAccount_cash(NativeFn *, Args &a) {
    Ref total_cash = getattr(a[0], ID(_total_cash));
    Ref frozen_cash = getattr(a[0], ID(_frozen_cash));
    return check(PyNumber_Subtract(total_cash.get(), frozen_cash.get()));
}

// A run's positions are of one or two kinds, whose market_value is a property.
DescriptorProbe market_value_probe;

// sum(position.market_value for position in six.itervalues(self._positions))
// Added up as the host's sum adds: from the integer 0, item by item, and a run of exact floats
// in a C double, which gives the same result as adding them one by one.
Ref BaseAccount_market_value(NativeFn *, Args &a) {
    Ref values = call_method(getattr(a[0], ID(_positions)), ID(values));
    Ref total = new_int(0);
    bool in_double = false;
    double running = 0.0;
    for (Ref position : iterate(values)) {
        Ref value = data_attr(position, ID(market_value), market_value_probe);
        if (in_double && PyFloat_CheckExact(value.get())) {
            running += PyFloat_AS_DOUBLE(value.get());
            continue;
        }
        if (in_double) total = new_float(running);
        total = check(PyNumber_Add(total.get(), value.get()));
        in_double = PyFloat_CheckExact(total.get());
        if (in_double) running = PyFloat_AS_DOUBLE(total.get());
    }
    if (in_double) total = new_float(running);
    return total;
}

Ref BaseAccount_transaction_cost(NativeFn *, Args &a) { return getattr(a[0], ID(_transaction_cost)); }

// user_system_log.warn(_("[abandon] {} is no longer used.").format(label))
void warn_abandoned(NativeFn *fn, const char *label) {
    Ref warn = getattr(global(fn, ID(user_system_log)), ID(warn));
    Ref text = call(global(fn, ID(_)), IDS("[abandon] {} is no longer used."));
    call(warn, call_method(text, ID(format), new_text(label)));
}

Ref abandoned(NativeFn *fn, const char *label) {
    warn_abandoned(fn, label);
    return new_int(0);
}

Ref BaseAccount_portfolio_value(NativeFn *fn, Args &a) {
    warn_abandoned(fn, "account.portfolio_value");
    return getattr(a[0], ID(total_value));
}

Ref BaseAccount_starting_cash(NativeFn *fn, Args &) { return abandoned(fn, "account.starting_cash"); }
Ref BaseAccount_daily_returns(NativeFn *fn, Args &) { return abandoned(fn, "account.daily_returns"); }
Ref BaseAccount_total_returns(NativeFn *fn, Args &) { return abandoned(fn, "account.total_returns"); }
Ref BaseAccount_pnl(NativeFn *fn, Args &) { return abandoned(fn, "account.pnl"); }

const char FAST_FORWARD_DOC[] =
    "将账户信息同步到最新状态\n"
    "\n"
    ":param orders: 订单列表，主要用于计算 frozen_cash；为 None 时不计算 frozen_cash\n"
    ":param trades: 成交列表，据此把当前持仓推进为最新持仓";
const char ABANDONED_DOC[] = "[已弃用] 请改用 total_value";

void build(Module &m) {
    m.add("six", import_module("six"));
    Ref AbstractAccount = import_from("tavril.interface", "AbstractAccount");
    m.add("AbstractAccount", AbstractAccount);
    Ref property_repr = import_from("tavril.utils.repr", "property_repr");
    m.add("property_repr", property_repr);
    m.add("_", import_from("tavril.utils.i18n", "gettext"));
    m.add("user_system_log", import_from("tavril.utils.logger", "user_system_log"));

    // Made once with the class, as a `def` line's defaults are.
    Ref trade_set = check(PySet_New(nullptr));
    Ref trades = new_list();
    g_default_trade_set = Ref::borrow(trade_set.get()).release();  // kept for the process

    ClassBuilder cls(m, "BaseAccount", {AbstractAccount});
    cls.value("__abandon_properties__",
              list({IDS("portfolio_value"), IDS("starting_cash"), IDS("daily_returns"),
                    IDS("total_returns"), IDS("pnl")}));
    cls.value("AGGRESSIVE_UPDATE_LAST_PRICE", Py_False);
    cls.value("__repr__", property_repr);
    cls.method("__init__", "self, total_cash, positions, backward_trade_set=?, register_event=True",
               BaseAccount_init, nullptr, {trade_set.get()});
    cls.method("register_event", "self", BaseAccount_abstract, "注册事件");
    cls.method("fast_forward", "self, orders, trades=?", BaseAccount_abstract, FAST_FORWARD_DOC,
               {trades.get()});
    cls.property("type", BaseAccount_abstract, "[enum] 账户类型");
    cls.property("total_value", BaseAccount_abstract, "[float] 总权益");
    cls.method("get_state", "self", BaseAccount_abstract);
    cls.method("set_state", "self, state", BaseAccount_abstract);
    cls.property("positions", BaseAccount_positions, "[dict] 持仓");
    cls.property("frozen_cash", BaseAccount_frozen_cash, "[float] 冻结资金");
    cls.property("cash", BaseAccount_cash, "[float] 可用资金");
    cls.property("market_value", BaseAccount_market_value, "[float] 市值");
    cls.property("transaction_cost", BaseAccount_transaction_cost, "[float] 总费用");
    cls.property("portfolio_value", BaseAccount_portfolio_value, ABANDONED_DOC);
    cls.property("starting_cash", BaseAccount_starting_cash, ABANDONED_DOC);
    cls.property("daily_returns", BaseAccount_daily_returns, ABANDONED_DOC);
    cls.property("total_returns", BaseAccount_total_returns, ABANDONED_DOC);
    cls.property("pnl", BaseAccount_pnl, ABANDONED_DOC);
    m.add("BaseAccount", cls.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_ledger_model() { return host::init_module("tavril.model.ledger_model", build); }
