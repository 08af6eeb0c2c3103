// tavril.core.run_view: the context object a strategy's callbacks receive, and the record of the
// run's settings it hands out; the context saves and restores the strategy's public attributes.
#include "host/host.h"

namespace {
using namespace host;

// ---- RunInfo ------------------------------------------------------------------------------------

// accounts.get(DEFAULT_ACCOUNT_TYPE.<kind>.name, 0)
Ref starting_cash(NativeFn *fn, Obj accounts, PyObject *kind) {
    // The key is the member's name as text, such as "STOCK", not the enumeration member or its
    // number.
    Ref name = getattr(getattr(global(fn, ID(DEFAULT_ACCOUNT_TYPE)), kind), ID(name));
    // An account kind the configuration leaves out counts as 0 cash instead of raising an error.
    return call_method(accounts, ID(get), name, INT(0));
}

// def __init__(self, config):
//     base = config.base
//     self._start_date = base.start_date
//     ...
Ref RunInfo_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    // The settings are copied once from config.base, so rebinding one of them in the configuration
    // later does not change a record already made. A setting missing from base raises here, at
    // construction, and not when the property is read.
    Ref base = getattr(a[1], ID(base));
    setattr(self, ID(_start_date), getattr(base, ID(start_date)));
    setattr(self, ID(_end_date), getattr(base, ID(end_date)));
    setattr(self, ID(_frequency), getattr(base, ID(frequency)));
    // With accounts of {"STOCK": 100000} this stores 100000, and the next line stores 0 for the
    // futures account.
    setattr(self, ID(_stock_starting_cash), starting_cash(fn, getattr(base, ID(accounts)), ID(STOCK)));
    setattr(self, ID(_future_starting_cash), starting_cash(fn, getattr(base, ID(accounts)), ID(FUTURE)));
    setattr(self, ID(_benchmark), getattr(base, ID(benchmark)));
    setattr(self, ID(_margin_multiplier), getattr(base, ID(margin_multiplier)));
    setattr(self, ID(_run_type), getattr(base, ID(run_type)));
    return none();
}

// The getters from here to run_type only hand back what RunInfo_init stored; none of them goes
// back to the configuration.
Ref RunInfo_start_date(NativeFn *, Args &a) { return getattr(a[0], ID(_start_date)); }
Ref RunInfo_end_date(NativeFn *, Args &a) { return getattr(a[0], ID(_end_date)); }
Ref RunInfo_frequency(NativeFn *, Args &a) { return getattr(a[0], ID(_frequency)); }
Ref RunInfo_stock_starting_cash(NativeFn *, Args &a) { return getattr(a[0], ID(_stock_starting_cash)); }
Ref RunInfo_future_starting_cash(NativeFn *, Args &a) { return getattr(a[0], ID(_future_starting_cash)); }
Ref RunInfo_benchmark(NativeFn *, Args &a) { return getattr(a[0], ID(_benchmark)); }
Ref RunInfo_margin_multiplier(NativeFn *, Args &a) { return getattr(a[0], ID(_margin_multiplier)); }
Ref RunInfo_run_type(NativeFn *, Args &a) { return getattr(a[0], ID(_run_type)); }

// ---- StrategyContext ----------------------------------------------------------------------------

// name.startswith("_"), for whatever the instance dict holds as a name
bool is_private(PyObject *name) {
    // The shortcut for ordinary str names avoids a Python method call. The length test comes first
    // because an empty name has no first character to read; it counts as public, just as
    // "".startswith("_") is false.
    if (PyUnicode_CheckExact(name))
        return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
    // A str subclass may define its own startswith, so it is asked. A name of a type without that
    // method raises, and the error leaves the function.
    return truth(call_method(name, ID(startswith), IDS("_")));
}

// def __repr__(self):
//     items = ("%s = %r" % (k, v) for k, v in self.__dict__.items()
//              if not callable(v) and not k.startswith("_"))
//     return "Context({%s})" % (", ".join(items),)
Ref StrategyContext_repr(NativeFn *, Args &a) {
    // Only the instance dict is walked, so class properties such as portfolio or universe never
    // show up in the text.
    Ref entries = new_list();
    for (Ref pair : iterate(call_method(getattr(a[0], ID(__dict__)), ID(items)))) {
        auto [key, value] = unpack_pair(pair);
        // Functions and other callables stored on the context are left out, as are underscore
        // names. With n = 3, _x = 1 and a lambda set, the result is Context({n = 3}).
        if (PyCallable_Check(value.get()) || is_private(key.get())) continue;
        Ref name = str(key);
        Ref text = repr(value);
        list_append(entries, check(PyUnicode_FromFormat("%U = %U", name.get(), text.get())));
    }
    // With no entries the join gives an empty text, and the result is Context({}).
    Ref joined = check(PyUnicode_Join(IDS(", "), entries.get()));
    return check(PyUnicode_FromFormat("Context({%U})", joined.get()));
}

// def __init__(self):
//     self._config = None
Ref StrategyContext_init(NativeFn *, Args &a) {
    // The leading underscore keeps this attribute out of both the repr and the saved state.
    setattr(a[0], ID(_config), Py_None);
    return none();
}

// Inside `except Exception:`: hands `message` and `key` to user_system_log.warn with the error
// handled. Anything outside the Exception family goes on.
void warn_user(NativeFn *fn, PyObject *message, PyObject *key) {
    // KeyboardInterrupt and SystemExit are not in the Exception family, so they pass through: the
    // Python error is left set and the C++ exception carries it on to the caller.
    if (!pending(PyExc_Exception)) throw Error{};
    // Must come before the logging call, since Python code should not be run while an error is
    // still pending. If the logger itself raises, that new error leaves this function.
    Caught caught;
    call_method(global(fn, ID(user_system_log)), ID(warn), message, key);
}

// def get_state(self):
//     dict_data = {}
//     for key, value in six.iteritems(self.__dict__):
//         if key.startswith("_"):
//             continue
//         try:
//             dict_data[key] = pickle.dumps(value)
//         except Exception:
//             user_system_log.warn("context.{} can not pickle", key)
//     return pickle.dumps(dict_data)
Ref StrategyContext_get_state(NativeFn *fn, Args &a) {
    // Looked up once before the loop, outside the try, so a failure to find pickle.dumps is raised
    // and not reported as an attribute that cannot be pickled.
    Ref dumps = getattr(global(fn, ID(pickle)), ID(dumps));
    Ref dict_data = new_dict();
    for (Ref pair : iterate(call_method(getattr(a[0], ID(__dict__)), ID(items)))) {
        auto [key, value] = unpack_pair(pair);
        pair.reset();  // let the items iterator reuse its pair
        // This test stands outside the try: an error from it ends the whole save, where a pickling
        // error costs one attribute.
        if (is_private(key.get())) continue;
        // Each value is pickled on its own, so one that cannot be, such as an open file, is
        // skipped with a warning and the others are still saved. The price is that an object held
        // by two attributes is restored as two separate copies.
        try {
            setitem(dict_data, key, call(dumps, value));
        } catch (Error &) {
            warn_user(fn, IDS("context.{} can not pickle"), key.get());
        }
    }
    // The result is pickled twice over: an outer dictionary from name to bytes, whose bytes are
    // the pickled values. StrategyContext_set_state undoes the layers in the same order, so the
    // two must change together.
    return call(dumps, dict_data);
}

// def set_state(self, state):
//     dict_data = pickle.loads(state)
//     for key, value in six.iteritems(dict_data):
//         try:
//             self.__dict__[key] = pickle.loads(value)
//             system_log.debug("restore context.{} {}", key, type(self.__dict__[key]))
//         except Exception:
//             user_system_log.warn("context.{} can not restore", key)
Ref StrategyContext_set_state(NativeFn *fn, Args &a) {
    Ref loads = getattr(global(fn, ID(pickle)), ID(loads));
    // The outer layer is loaded outside the try, so a state that cannot be read at all raises to
    // the caller before any attribute is touched.
    Ref dict_data = call(loads, a[1]);
    for (Ref pair : iterate(call_method(dict_data, ID(items)))) {
        auto [key, value] = unpack_pair(pair);
        pair.reset();
        // Each attribute is restored by itself: one whose class can no longer be imported, for
        // example, gives a warning and the loop goes on. Attributes the state does not mention
        // keep their present values.
        try {
            // Written straight into the instance dict, the same place get_state read from, so no
            // attribute setter runs.
            setitem(getattr(a[0], ID(__dict__)), key, call(loads, value));
            Ref restored = getitem(getattr(a[0], ID(__dict__)), key);
            // This call is inside the try as well, so an Exception from the logger is reported as
            // a failed restore although the value has already been stored.
            call_method(global(fn, ID(system_log)), ID(debug), IDS("restore context.{} {}"), key,
                        type_of(restored));
        } catch (Error &) {
            warn_user(fn, IDS("context.{} can not restore"), key.get());
        }
    }
    return none();
}

// Environment.get_instance().get_universe()
Ref StrategyContext_universe(NativeFn *fn, Args &) {
    // The environment is asked on every read, here and in the properties below, so the context
    // keeps no copy that could go stale.
    return call_method(run_environment(fn), ID(get_universe));
}

// Environment.get_instance().calendar_dt
Ref StrategyContext_now(NativeFn *fn, Args &) { return getattr(run_environment(fn), ID(calendar_dt)); }

// RunInfo(Environment.get_instance().config)
Ref StrategyContext_run_info(NativeFn *fn, Args &) {
    // Every read builds a new RunInfo from the current configuration; two reads give two separate
    // objects.
    Ref config = getattr(run_environment(fn), ID(config));
    return call(global(fn, ID(RunInfo)), config);
}

// Environment.get_instance().portfolio
Ref StrategyContext_portfolio(NativeFn *fn, Args &) { return getattr(run_environment(fn), ID(portfolio)); }

// self.portfolio.accounts[DEFAULT_ACCOUNT_TYPE.<kind>.name]
Ref account(NativeFn *fn, PyObject *self, PyObject *kind) {
    // Goes through the context's own portfolio property by name, so the stock and future accounts
    // come from the same portfolio the strategy sees.
    Ref accounts = getattr(getattr(self, ID(portfolio)), ID(accounts));
    Ref name = getattr(getattr(global(fn, ID(DEFAULT_ACCOUNT_TYPE)), kind), ID(name));
    // There is no default here, unlike in starting_cash: asking for an account the run does not
    // have raises an error.
    return getitem(accounts, name);
}

Ref StrategyContext_stock_account(NativeFn *fn, Args &a) { return account(fn, a[0], ID(STOCK)); }
Ref StrategyContext_future_account(NativeFn *fn, Args &a) { return account(fn, a[0], ID(FUTURE)); }

// Environment.get_instance().config
Ref StrategyContext_config(NativeFn *fn, Args &) { return getattr(run_environment(fn), ID(config)); }

// raise NotImplementedError
Ref not_implemented_here(NativeFn *, Args &) {
    // Sets the Python exception without a message, then leaves through fail(). Since it is not an
    // AttributeError, hasattr on such a property raises too and does not return False.
    PyErr_SetNone(PyExc_NotImplementedError);
    fail();
}

// user_system_log.warn(_("[abandon] {} is no longer used.").format(old_name)); return self.<now>
Ref abandoned(NativeFn *fn, PyObject *self, PyObject *old_name, PyObject *now) {
    // The template is translated before the name is put in, because the message catalogue is
    // searched by the unformatted text.
    Ref text = call(global(fn, ID(_)), IDS("[abandon] {} is no longer used."));
    Ref message = call_method(text, ID(format), old_name);
    call_method(global(fn, ID(user_system_log)), ID(warn), message);
    // The old name still works: after the warning it gives what the new property gives. The
    // warning is repeated on every read, as nothing records that it was already shown.
    return getattr(self, now);
}

// Reading context.stock_portfolio warns with that name and then returns context.stock_account.
Ref StrategyContext_stock_portfolio(NativeFn *fn, Args &a) {
    return abandoned(fn, a[0], IDS("context.stock_portfolio"), ID(stock_account));
}

Ref StrategyContext_future_portfolio(NativeFn *fn, Args &a) {
    return abandoned(fn, a[0], IDS("context.future_portfolio"), ID(future_account));
}

// ---- documentation texts ----------------------------------------------------------------------

const char *const kUniverseDoc =
    "\n        list[`str`]\n"
    "\n"
    "        在运行 :func:`update_universe`, :func:`subscribe` 或者 :func:`unsubscribe` "
    "的时候，合约池会被更新。\n"
    "\n"
    "        需要注意，合约池内合约的交易时间（包含股票的策略默认会在股票交易时段触发）"
    "是handle_bar被触发的依据。\n"
    "        ";

// The rows of equals signs set the column widths of a reStructuredText table, so the cells have to
// stay lined up with them.
const char *const kPortfolioDoc =
    "\n        [:class:`~Portfolio`] 投资组合\n"
    "\n"
    "        =========================   =========================   "
    "===========================================\n"
    "        属性                          类型                          注释\n"
    "        =========================   =========================   "
    "===========================================\n"
    "        accounts                    dict                        账户字典\n"
    "        start_date                  datetime.datetime           "
    "策略投资组合的回测/实时模拟交易的开始日期\n"
    "        units                       float                       份额\n"
    "        unit_net_value              float                       净值\n"
    "        daily_pnl                   float                       当日盈亏，当日盈亏的加总\n"
    "        daily_returns               float                       投资组合每日收益率\n"
    "        total_returns               float                       投资组合总收益率\n"
    "        annualized_returns          float                       投资组合的年化收益率\n"
    "        total_value                 float                       投资组合总权益\n"
    "        positions                   dict                        "
    "一个包含所有仓位的字典，以order_book_id作为键，position对象作为值\n"
    "        cash                        float                       总的可用资金\n"
    "        market_value                float                       "
    "投资组合当前的市场价值，为子组合市场价值的加总\n"
    "        =========================   =========================   "
    "===========================================\n"
    "\n"
    "        ";

// ---- module -------------------------------------------------------------------------------------

void build(Module &m) {
    // The names added here are module globals that the functions above look up each time they run,
    // so a name must match the one passed to global(), and replacing a global takes effect on the
    // next call.
    m.add("six", import_module("six"));
    m.add("pickle", import_module("pickle"));
    m.add("DEFAULT_ACCOUNT_TYPE", import_from("tavril.const", "DEFAULT_ACCOUNT_TYPE"));
    m.add("Environment", import_from("tavril.environment", "Environment"));
    m.add("user_system_log", import_from("tavril.utils.logger", "user_system_log"));
    m.add("system_log", import_from("tavril.utils.logger", "system_log"));
    // Bound under the bare underscore, which is the name abandoned() looks up to translate its
    // message.
    m.add("_", import_from("tavril.utils.i18n", "gettext"));
    Ref property_repr = import_from("tavril.utils.repr", "property_repr");
    m.add("property_repr", property_repr);

    ClassBuilder run_info(m, "RunInfo");
    run_info.doc("\n    策略运行信息\n    ");
    // The repr is an existing Python function placed in the class as a value, shared with the
    // module global of the same name.
    run_info.value("__repr__", property_repr);
    run_info.method("__init__", "self, config", RunInfo_init);
    run_info.property("start_date", RunInfo_start_date, "\n        [datetime.date] 策略的开始日期\n        ");
    run_info.property("end_date", RunInfo_end_date, "\n        [datetime.date] 策略的结束日期\n        ");
    run_info.property("frequency", RunInfo_frequency,
                      "\n        [str] 策略频率，'1d'或'1m'\n        ");
    run_info.property("stock_starting_cash", RunInfo_stock_starting_cash,
                      "\n        [float] 股票账户初始资金\n        ");
    run_info.property("future_starting_cash", RunInfo_future_starting_cash,
                      "\n        [float] 期货账户初始资金\n        ");
    run_info.property("benchmark", RunInfo_benchmark, "\n        [str] 基准合约代码\n        ");
    run_info.property("margin_multiplier", RunInfo_margin_multiplier,
                      "\n        [float] 保证金倍率\n        ");
    run_info.property("run_type", RunInfo_run_type, "\n        [str] 运行类型\n        ");
    // StrategyContext_run_info finds the class through this module global, so it has to be
    // published under exactly this name.
    m.add("RunInfo", run_info.build());

    ClassBuilder context(m, "StrategyContext");
    context.method("__repr__", "self", StrategyContext_repr);
    context.method("__init__", "self", StrategyContext_init);
    context.method("get_state", "self", StrategyContext_get_state);
    context.method("set_state", "self, state", StrategyContext_set_state);
    context.property("universe", StrategyContext_universe, kUniverseDoc);
    context.property("now", StrategyContext_now, "\n        [datetime.datetime] 当前 Bar 所对应的时间\n        ");
    context.property("run_info", StrategyContext_run_info, "\n        [:class:`~RunInfo`] 运行信息\n        ");
    context.property("portfolio", StrategyContext_portfolio, kPortfolioDoc);
    context.property("stock_account", StrategyContext_stock_account);
    context.property("future_account", StrategyContext_future_account);
    context.property("config", StrategyContext_config);
    // These four names exist on the context but raise NotImplementedError when read. The benchmark
    // setting can be read through run_info.
    context.property("slippage", not_implemented_here);
    context.property("benchmark", not_implemented_here);
    context.property("margin_rate", not_implemented_here);
    context.property("commission", not_implemented_here);
    // The retired names stay as properties so that strategies using them keep running, with a
    // warning.
    context.property("stock_portfolio", StrategyContext_stock_portfolio);
    context.property("future_portfolio", StrategyContext_future_portfolio);
    m.add("StrategyContext", context.build());
}

}  // namespace

// Python finds the entry point by the last part of the module name, so the suffix after PyInit_
// must stay run_view.
PyMODINIT_FUNC PyInit_run_view() { return host::init_module("tavril.core.run_view", build); }
