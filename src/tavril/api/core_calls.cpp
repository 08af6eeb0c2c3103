// tavril.api.core_calls: the functions a strategy calls from its callbacks, each published in the
// public name list behind its phase guard and argument rules, and the error classifier that marks
// an interpreted API function's failures as the strategy's or the engine's.
#include <unordered_set>
#include <vector>

#include "host/host.h"
#include "host/probed_global.h"

namespace {
using namespace host;

// The API bodies look the run environment up at every call: Environment.get_instance().
DictProbe environment_probe;

Ref environment(NativeFn *fn) {
    return call_method(global(fn, ID(Environment), environment_probe), ID(get_instance));
}

// raise TVInvalidArgument(_("unsupported order_book_id type"))
[[noreturn]] void raise_unsupported_id(NativeFn *fn) {
    Ref text = call(global(fn, ID(_)), IDS("unsupported order_book_id type"));
    raise_obj(call(global(fn, ID(TVInvalidArgument)), text));
}

// ---- registration and error classification -----------------------------------------------------

// The classifier around an interpreted API function F, over the closure F:
//     def deco(*args, **kwargs):
//         try:
//             return func(*args, **kwargs.copy())
//         except TVInvalidArgument:
//             raise
//         except Exception as e:
//             if isinstance(e, TypeError):
//                 exc_info = sys.exc_info()
//                 try:
//                     inspect.getcallargs(unwrapper(func), *args, **kwargs)
//                 except TypeError:
//                     t, v, tb = exc_info
//                     raise patch_user_exc(v.with_traceback(tb))
//             if getattr(e, EXC_EXT_NAME, EXC_TYPE.NOTSET) == EXC_TYPE.NOTSET:
//                 patch_system_exc(e)
//             raise
// A TypeError counts as the strategy's only when the call's arguments do not fit F's own
// parameters; one raised inside a body that was called correctly is the engine's.
// Raises e, marked as the strategy's, when the call's arguments do not fit the parameters of
// the function body under F; returns when they fit.
void refuse_misfit_call(NativeFn *fn, PyObject *func, PyObject *e, PyObject *const *args,
                        size_t nargsf, PyObject *kwnames) {
    Ref traceback(PyException_GetTraceback(e));
    if (!traceback) traceback = none();
    try {
        Ref body = call(global(fn, ID(unwrapper)), func);
        Ref getcallargs = getattr(global(fn, ID(inspect)), ID(getcallargs));
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        Ref positional = new_tuple(nargs + 1);
        tuple_set(positional, 0, std::move(body));
        for (Py_ssize_t i = 0; i < nargs; ++i) tuple_set(positional, i + 1, Ref::borrow(args[i]));
        Ref keywords;
        if (kwnames) {
            keywords = new_dict();
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                setitem(keywords, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
        }
        call_args(getcallargs, positional.get(), keywords.get());
    } catch (Error &) {
        if (!pending(PyExc_TypeError)) throw;
        Caught binding;
        Ref with_traceback = call_method(e, ID(with_traceback), traceback);
        raise_obj(call(global(fn, ID(patch_user_exc)), with_traceback));
    }
}

PyObject *deco_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    NativeFn *fn = as_native(self);
    Ref func = Ref::borrow(data(fn));
    PyObject *result = vectorcall(func.get(), args, nargsf, kwnames);
    if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;  // BaseException: as is
    return guard([&]() -> Ref {
        Caught caught;  // e, handled while it is classified
        PyObject *e = caught.get();
        if (isinstance(e, global(fn, ID(TVInvalidArgument)))) caught.reraise();
        if (PyObject_TypeCheck(e, reinterpret_cast<PyTypeObject *>(PyExc_TypeError)))
            refuse_misfit_call(fn, func.get(), e, args, nargsf, kwnames);
        Ref notset = getattr(global(fn, ID(EXC_TYPE)), ID(NOTSET));
        Ref mark = getattr(e, global(fn, ID(EXC_EXT_NAME)), notset);
        if (eq(mark, notset)) call(global(fn, ID(patch_system_exc)), e);
        caught.reraise();
    });
}

// def api_exc_patch(func):
//     if isinstance(func, FunctionType):
//         @wraps(func)
//         def deco(*args, **kwargs): ...
//         return deco
//     return func
Ref api_exc_patch(NativeFn *fn, Args &a) {
    if (!isinstance(a[0], global(fn, ID(FunctionType)))) return Ref::borrow(a[0]);
    Ref deco = new_local_raw_function(fn, "deco", "api_exc_patch.<locals>.deco", deco_call,
                                      "(*args, **kwargs)", a[0]);
    return call(call(global(fn, ID(wraps)), a[0]), deco);
}

// def decorate_api_exc(func):
//     f = func
//     while f is not None:
//         if getattr(f, "_tv_exception_checked", False):
//             return func
//         f = getattr(f, "__wrapped__", None)
//     return api_exc_patch(func)
// A chain that comes back to a link already met has had every link checked: it ends there. A
// chain of ever new links (a __wrapped__ computed on each read) is refused once it is longer than
// the recursion limit.
Ref decorate_api_exc(NativeFn *fn, Args &a) {
    std::vector<Ref> links;  // held, so that no address is reused while the walk goes on
    std::unordered_set<PyObject *> met{a[0]};
    const int limit = Py_GetRecursionLimit();
    Ref link = Ref::borrow(a[0]);
    while (true) {
        if (truth(getattr(link, ID(_tv_exception_checked), Py_False))) return Ref::borrow(a[0]);
        Ref inner = getattr(link, ID(__wrapped__), Py_None);
        if (inner.get() == Py_None || !met.insert(inner.get()).second) break;
        if (static_cast<int>(links.size()) >= limit)
            raise(PyExc_ValueError, "the wrapper chain of %R does not end", a[0]);
        links.push_back(inner.copy());
        link = std::move(inner);
    }
    return call(global(fn, ID(api_exc_patch)), a[0]);
}

// def register_api(name, func):
//     globals()[name] = func
//     __all__.append(name)
Ref register_api(NativeFn *fn, Args &a) {
    setitem(fn->globals, a[0], a[1]);
    call_method(global(fn, IDS("__all__")), ID(append), a[0]);
    return none();
}

// def export_as_api(func):
//     __all__.append(func.__name__)
//     if isinstance(func, FunctionType):
//         func = decorate_api_exc(func)
//     globals()[func.__name__] = func
//     return func
Ref export_as_api(NativeFn *fn, Args &a) {
    call_method(global(fn, IDS("__all__")), ID(append), getattr(a[0], ID(__name__)));
    Ref func = Ref::borrow(a[0]);
    if (isinstance(func, global(fn, ID(FunctionType))))
        func = call(global(fn, ID(decorate_api_exc)), func);
    setitem(fn->globals, getattr(func, ID(__name__)), func);
    return func;
}

// ---- argument helpers ------------------------------------------------------------------------

// def assure_order_book_id(id_or_ins):
//     if isinstance(id_or_ins, Instrument):
//         return id_or_ins.order_book_id
//     elif isinstance(id_or_ins, six.string_types):
//         return Environment.get_instance().data_proxy.instruments(id_or_ins).order_book_id
//     raise TVInvalidArgument(_("unsupported order_book_id type"))
Ref assure_order_book_id(NativeFn *fn, Args &a) {
    PyObject *value = a[0];
    if (isinstance(value, global(fn, ID(Instrument)))) return getattr(value, ID(order_book_id));
    if (PyUnicode_Check(value)) {
        Ref proxy = getattr(environment(fn), ID(data_proxy));
        return getattr(call_method(proxy, ID(instruments), value), ID(order_book_id));
    }
    raise_unsupported_id(fn);
}

// def cal_style(price, style):
//     if price is None and style is None:
//         return MarketOrder()
//     if style is not None:
//         if not isinstance(style, OrderStyle):
//             raise RuntimeError
//         return style
//     if isinstance(price, OrderStyle):
//         return price
//     return LimitOrder(price)
Ref cal_style(NativeFn *fn, Args &a) {
    PyObject *price = a[0], *style = a[1];
    if (price == Py_None && style == Py_None) return call(global(fn, ID(MarketOrder)));
    if (style != Py_None) {
        if (!isinstance(style, global(fn, ID(OrderStyle)))) {
            PyErr_SetNone(PyExc_RuntimeError);
            fail();
        }
        return Ref::borrow(style);
    }
    if (isinstance(price, global(fn, ID(OrderStyle)))) return Ref::borrow(price);
    return call(global(fn, ID(LimitOrder)), price);
}

// ---- order query and cancellation ---------------------------------------------------------------

// def get_order(order): return order
Ref get_order(NativeFn *, Args &a) { return Ref::borrow(a[0]); }

// def get_open_orders(): return Environment.get_instance().broker.get_open_orders()
Ref get_open_orders(NativeFn *fn, Args &) {
    return call_method(getattr(environment(fn), ID(broker)), ID(get_open_orders));
}

// def cancel_order(order):
//     if order is None:
//         raise patch_user_exc(KeyError(_("Cancel order fail: invalid order id")))
//     env = Environment.get_instance()
//     if env.can_cancel_order(order):
//         env.broker.cancel_order(order)
//     return order
Ref cancel_order(NativeFn *fn, Args &a) {
    PyObject *order = a[0];
    if (order == Py_None) {
        Ref text = call(global(fn, ID(_)), IDS("Cancel order fail: invalid order id"));
        raise_obj(call(global(fn, ID(patch_user_exc)), call(PyExc_KeyError, text)));
    }
    Ref env = environment(fn);
    if (truth(call_method(env, ID(can_cancel_order), order)))
        call_method(getattr(env, ID(broker)), ID(cancel_order), order);
    return Ref::borrow(order);
}

// ---- universe ----------------------------------------------------------------------------------

// def update_universe(id_or_symbols):
//     if isinstance(id_or_symbols, (six.string_types, Instrument)):
//         id_or_symbols = [id_or_symbols]
//     order_book_ids = set(assure_order_book_id(i) for i in id_or_symbols)
//     if order_book_ids != Environment.get_instance().get_universe():
//         Environment.get_instance().update_universe(order_book_ids)
Ref update_universe(NativeFn *fn, Args &a) {
    Ref items = Ref::borrow(a[0]);
    if (PyUnicode_Check(items.get()) || isinstance(items, global(fn, ID(Instrument))))
        items = list({items});
    Ref order_book_ids = check(PySet_New(nullptr));
    for (Ref item : iterate(items))
        check(PySet_Add(order_book_ids.get(), call(global(fn, ID(assure_order_book_id)), item).get()));
    Ref universe = call_method(environment(fn), ID(get_universe));
    if (compare(order_book_ids, universe, Py_NE))
        call_method(environment(fn), ID(update_universe), order_book_ids);
    return none();
}

// subscribe and unsubscribe: the working copy of the universe gains (`add`) or loses (`discard`)
// the ids named; it goes back to the environment only once every item has resolved.
//     current_universe = Environment.get_instance().get_universe()
//     if isinstance(id_or_symbols, six.string_types):
//         current_universe.add(instruments(id_or_symbols).order_book_id)
//     elif isinstance(id_or_symbols, Instrument):
//         current_universe.add(id_or_symbols.order_book_id)
//     elif isinstance(id_or_symbols, Iterable):
//         for item in id_or_symbols:
//             current_universe.add(assure_order_book_id(item))
//     else:
//         raise TVInvalidArgument(_("unsupported order_book_id type"))
Ref changed_universe(NativeFn *fn, PyObject *id_or_symbols, PyObject *change) {
    Ref current = call_method(environment(fn), ID(get_universe));
    if (PyUnicode_Check(id_or_symbols)) {
        Ref instrument = call(global(fn, ID(instruments)), id_or_symbols);
        call_method(current, change, getattr(instrument, ID(order_book_id)));
    } else if (isinstance(id_or_symbols, global(fn, ID(Instrument)))) {
        call_method(current, change, getattr(id_or_symbols, ID(order_book_id)));
    } else if (isinstance(id_or_symbols, global(fn, ID(Iterable)))) {
        for (Ref item : iterate(id_or_symbols))
            call_method(current, change, call(global(fn, ID(assure_order_book_id)), item));
    } else {
        raise_unsupported_id(fn);
    }
    return current;
}

// def subscribe(id_or_symbols):
//     <the working copy, with the ids added>
//     verify_that("id_or_symbols")._are_valid_instruments("subscribe", id_or_symbols)
//     Environment.get_instance().update_universe(current_universe)
Ref subscribe(NativeFn *fn, Args &a) {
    Ref current = changed_universe(fn, a[0], ID(add));
    Ref rule = call(global(fn, ID(verify_that)), IDS("id_or_symbols"));
    call_method(rule, ID(_are_valid_instruments), IDS("subscribe"), a[0]);
    call_method(environment(fn), ID(update_universe), current);
    return none();
}

// def unsubscribe(id_or_symbols):
//     <the working copy, with the ids discarded>
//     Environment.get_instance().update_universe(current_universe)
Ref unsubscribe(NativeFn *fn, Args &a) {
    Ref current = changed_universe(fn, a[0], ID(discard));
    call_method(environment(fn), ID(update_universe), current);
    return none();
}

// get_yield_curve, history_bars, all_instruments, instruments, sector and industry follow here,
// in this order.

// ---- trading calendar ----------------------------------------------------------------------------

// def get_trading_dates(start_date, end_date):
//     return Environment.get_instance().data_proxy.get_trading_dates(start_date, end_date)
Ref get_trading_dates(NativeFn *fn, Args &a) {
    Ref proxy = getattr(environment(fn), ID(data_proxy));
    return call_method(proxy, ID(get_trading_dates), a[0], a[1]);
}

// def get_previous_trading_date(date, n=1):
//     return Environment.get_instance().data_proxy.get_previous_trading_date(date, n)
Ref get_previous_trading_date(NativeFn *fn, Args &a) {
    Ref proxy = getattr(environment(fn), ID(data_proxy));
    return call_method(proxy, ID(get_previous_trading_date), a[0], a[1]);
}

// def get_next_trading_date(date, n=1):
//     return Environment.get_instance().data_proxy.get_next_trading_date(date, n)
Ref get_next_trading_date(NativeFn *fn, Args &a) {
    Ref proxy = getattr(environment(fn), ID(data_proxy));
    return call_method(proxy, ID(get_next_trading_date), a[0], a[1]);
}

// def to_date(date):
//     if isinstance(date, six.string_types):
//         return parse(date).date()
//     elif isinstance(date, datetime.date):
//         try:
//             return date.date()
//         except AttributeError:
//             return date
//     raise TVInvalidArgument("unknown date value: {}".format(date))
Ref to_date(NativeFn *fn, Args &a) {
    PyObject *value = a[0];
    if (PyUnicode_Check(value)) return call_method(call(global(fn, ID(parse)), value), ID(date));
    if (isinstance(value, getattr(global(fn, ID(datetime)), ID(date)))) {
        try {
            return call_method(value, ID(date));
        } catch (Error &) {
            if (!pending(PyExc_AttributeError)) throw;
            Caught caught;
            return Ref::borrow(value);
        }
    }
    Ref text = call_method(IDS("unknown date value: {}"), ID(format), value);
    raise_obj(call(global(fn, ID(TVInvalidArgument)), text));
}

// get_dividend follows here.

// ---- plot ------------------------------------------------------------------------------------------

// def plot(series_name, value):
//     Environment.get_instance().add_plot(series_name, value)
Ref plot(NativeFn *fn, Args &a) {
    call_method(environment(fn), ID(add_plot), a[0], a[1]);
    return none();
}

// current_snapshot follows here.

// ---- documentation texts --------------------------------------------------------------------------

const char kGetOpenOrdersDoc[] =
    "\n"
    "    获取当日未成交订单数据\n"
    "\n"
    "    :return: List[:class:`~Order` object]\n"
    "    ";

const char kCancelOrderDoc[] =
    "\n"
    "    撤单\n"
    "\n"
    "    :param order: 需要撤销的order对象\n"
    "    :type order: :class:`~Order` object\n"
    "    ";

#define UNIVERSE_FIELDS                                                                        \
    "    :param id_or_symbols: 标的物\n"                                                        \
    "    :type id_or_symbols: :class:`~Instrument` object | `str` | List[:class:`~Instrument`] " \
    "| List[`str`]\n"                                                                          \
    "    "

const char kUpdateUniverseDoc[] =
    "\n"
    "    该方法用于更新现在关注的证券的集合（e.g.：股票池）。PS：会在下一个bar事件触发时候产生（新的关注的股"
    "票池更新）效果。并且update_universe会是覆盖（overwrite）的操作而不是在已有的股票池的基础上进行增量添加"
    "。比如已有的股票池为['000001.XSHE', '000024.XSHE']然后调用了update_universe(['000030.XSHE'])之后"
    "，股票池就会变成000030.XSHE一个股票了，随后的数据更新也只会跟踪000030.XSHE这一个股票了。\n"
    "\n" UNIVERSE_FIELDS;

const char kSubscribeDoc[] =
    "\n"
    "    订阅合约行情。该操作会导致合约池内合约的增加，从而影响handle_bar中处理bar数据的数量。\n"
    "\n"
    "    需要注意，用户在初次编写策略时候需要首先订阅合约行情，否则handle_bar不会被触发。\n"
    "\n" UNIVERSE_FIELDS;

const char kUnsubscribeDoc[] =
    "\n"
    "    取消订阅合约行情。取消订阅会导致合约池内合约的减少，如果当前合约池中没有任何合约，则策略直接退出。\n"
    "\n" UNIVERSE_FIELDS;

#define DATE_TYPES "`str` | `date` | `datetime` | `pandas.Timestamp`"

const char kGetTradingDatesDoc[] =
    "\n"
    "    获取某个国家市场的交易日列表（起止日期加入判断）。目前仅支持中国市场。\n"
    "\n"
    "    :param start_date: 开始日期\n"
    "    :type start_date: " DATE_TYPES "\n"
    "\n"
    "    :param end_date: 结束如期\n"
    "    :type end_date: " DATE_TYPES "\n"
    "\n"
    "    :return: list[`datetime.date`]\n"
    "\n"
    "    :example:\n"
    "\n"
    "    ..  code-block:: python3\n"
    "        :linenos:\n"
    "\n"
    "        [In]get_trading_dates(start_date='2016-05-05', end_date='20160505')\n"
    "        [Out]\n"
    "        [datetime.date(2016, 5, 5)]\n"
    "    ";

// The n-th trading day before or after a day: the description, the call and the answer of the
// example.
#define NEIGHBOUR_DAY_DOC(description, call, answer)    \
    "\n"                                                \
    "    " description "\n"                             \
    "\n"                                                \
    "    :param date: 指定日期\n"                        \
    "    :type date: " DATE_TYPES "\n"                  \
    "\n"                                                \
    "    :param n:\n"                                   \
    "\n"                                                \
    "    :return: `datetime.date`\n"                    \
    "\n"                                                \
    "    :example:\n"                                   \
    "\n"                                                \
    "    ..  code-block:: python3\n"                    \
    "        :linenos:\n"                               \
    "\n"                                                \
    "        [In]" call "\n"                            \
    "        [Out]\n"                                   \
    "        " answer "\n"                              \
    "    "

const char kGetPreviousTradingDateDoc[] =
    NEIGHBOUR_DAY_DOC("获取指定日期的之前的第 n 个交易日。", "get_previous_trading_date(date='2016-05-02')",
                      "datetime.date(2016, 4, 29)");

const char kGetNextTradingDateDoc[] =
    NEIGHBOUR_DAY_DOC("获取指定日期之后的第 n 个交易日", "get_next_trading_date(date='2016-05-01')",
                      "datetime.date(2016, 5, 3)");

const char kPlotDoc[] =
    "\n"
    "    Add a point to custom series.\n"
    "    :param str series_name: the name of custom series\n"
    "    :param float value: the value of the series in this time\n"
    "    :return: None\n"
    "    ";

// ---- module ------------------------------------------------------------------------------------

// The phases in which strategy code runs, and those of them after initialisation.
#define AFTER_INIT "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING", "SCHEDULED"
#define EVERY_STRATEGY_PHASE "ON_INIT", AFTER_INIT

using Names = std::initializer_list<const char *>;

// verify_that(name), as the module's global names it.
Ref verify_that(Module &m, const char *name) {
    return call(getattr(m.get(), ID(verify_that)), new_text(name));
}
// rule.check(*args, ignore_none=...)
Ref ignoring_none(Obj rule, PyObject *check, bool ignore_none, Positional args = {}) {
    return call_method_kw(rule, check, args, {{ID(ignore_none), ignore_none ? Py_True : Py_False}});
}

// @export_as_api
// @ExecutionContext.enforce_phase(*phases)
// @apply_rules(*rules)               (left out for a function without rules)
// def name(params): ...
void define_api(Module &m, const char *name, const char *params, Body body, const char *doc,
                Names phases, std::initializer_list<Obj> rules = {}, Defaults defaults = {}) {
    Ref phase_enum = getattr(m.get(), ID(EXECUTION_PHASE));
    Ref phase_values = new_tuple(static_cast<Py_ssize_t>(phases.size()));
    Py_ssize_t i = 0;
    for (const char *phase : phases) tuple_set(phase_values, i++, getattr(phase_enum, intern(phase)));
    Ref guard_decorator = call_args(getattr(getattr(m.get(), ID(ExecutionContext)), ID(enforce_phase)),
                                    phase_values.get(), nullptr);
    Ref func = new_function(m, name, params, body, doc, defaults);
    if (rules.size()) {
        Ref rule_values = new_tuple(static_cast<Py_ssize_t>(rules.size()));
        i = 0;
        for (Obj rule : rules) tuple_set(rule_values, i++, Ref::borrow(rule));
        func = call(call_args(getattr(m.get(), ID(apply_rules)), rule_values.get(), nullptr), func);
    }
    call(getattr(m.get(), ID(export_as_api)), call(guard_decorator, func));
}

void build(Module &m) {
    m.add("datetime", import_module("datetime"));
    m.add("inspect", import_module("inspect"));
    m.add("sys", import_module("sys"));
    m.add("Iterable", import_from("collections.abc", "Iterable"));
    m.add("wraps", import_from("functools", "wraps"));
    m.add("FunctionType", import_from("types", "FunctionType"));
    m.add("pd", import_module("pandas"));
    m.add("six", import_module("six"));
    m.add("parse", import_from("dateutil.parser", "parse"));
    m.add("ExecutionContext", import_from("tavril.phase_guard", "ExecutionContext"));
    m.add("_", import_from("tavril.utils.i18n", "gettext"));
    for (const char *name : {"EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT",
                             "ORDER_TYPE", "MATCHING_TYPE", "RUN_TYPE"})
        m.add(name, import_from("tavril.const", name));
    m.add("EVENT", import_from("tavril.events", "EVENT"));
    for (const char *name : {"SectorCodeItem", "IndustryCodeItem", "Instrument"})
        m.add(name, import_from("tavril.model.instrument", name));
    m.add("sector_code", import_from("tavril.model.instrument", "SectorCode"));
    m.add("industry_code", import_from("tavril.model.instrument", "IndustryCode"));
    m.add("names", import_module("tavril.api.names"));
    m.add("Environment", import_from("tavril.environment", "Environment"));
    for (const char *name : {"to_industry_code", "to_sector_name", "unwrapper"})
        m.add(name, import_from("tavril.utils", name));
    for (const char *name : {"patch_user_exc", "patch_system_exc", "EXC_EXT_NAME", "TVInvalidArgument"})
        m.add(name, import_from("tavril.utils.exception", name));
    m.add("logger", import_from("tavril.utils.logger", "user_log"));
    m.add("apply_rules", import_from("tavril.utils.param_rules", "apply_rules"));
    m.add("verify_that", import_from("tavril.utils.param_rules", "verify_that"));
    for (const char *name : {"MarketOrder", "LimitOrder", "OrderStyle"})
        m.add(name, import_from("tavril.model.order", name));

    Ref all = new_list();
    for (const char *name : {"logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder",
                             "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE",
                             "MATCHING_TYPE", "EVENT"})
        list_append(all, new_text(name));
    m.add("__all__", all);

    m.function("decorate_api_exc", "func", decorate_api_exc);
    m.function("api_exc_patch", "func", api_exc_patch);
    m.function("register_api", "name, func", register_api);
    m.function("export_as_api", "func", export_as_api);
    m.function("assure_order_book_id", "id_or_ins", assure_order_book_id);
    m.function("cal_style", "price, style", cal_style);

    define_api(m, "get_order", "order", get_order, nullptr, {AFTER_INIT});
    define_api(m, "get_open_orders", "", get_open_orders, kGetOpenOrdersDoc, {AFTER_INIT});
    define_api(m, "cancel_order", "order", cancel_order, kCancelOrderDoc, {"GLOBAL", AFTER_INIT});

    Ref instruments_rule[3];
    for (Ref &rule : instruments_rule)
        rule = call_method(verify_that(m, "id_or_symbols"), ID(are_valid_instruments));
    define_api(m, "update_universe", "id_or_symbols", update_universe, kUpdateUniverseDoc,
               {EVERY_STRATEGY_PHASE}, {instruments_rule[0]});
    define_api(m, "subscribe", "id_or_symbols", subscribe, kSubscribeDoc, {EVERY_STRATEGY_PHASE},
               {instruments_rule[1]});
    define_api(m, "unsubscribe", "id_or_symbols", unsubscribe, kUnsubscribeDoc,
               {EVERY_STRATEGY_PHASE}, {instruments_rule[2]});

    // get_yield_curve, history_bars, all_instruments, instruments, sector and industry are
    // defined here, in this order.

    define_api(m, "get_trading_dates", "start_date, end_date", get_trading_dates,
               kGetTradingDatesDoc, {EVERY_STRATEGY_PHASE},
               {ignoring_none(verify_that(m, "start_date"), ID(is_valid_date), false),
                ignoring_none(verify_that(m, "end_date"), ID(is_valid_date), false)});
    PyObject *int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    define_api(m, "get_previous_trading_date", "date, n=1", get_previous_trading_date,
               kGetPreviousTradingDateDoc, {EVERY_STRATEGY_PHASE},
               {ignoring_none(verify_that(m, "date"), ID(is_valid_date), false),
                call_method(call_method(verify_that(m, "n"), ID(is_instance_of), int_type),
                            ID(is_greater_or_equal_than), INT(1))});
    define_api(m, "get_next_trading_date", "date, n=1", get_next_trading_date,
               kGetNextTradingDateDoc, {EVERY_STRATEGY_PHASE},
               {ignoring_none(verify_that(m, "date"), ID(is_valid_date), false),
                call_method(call_method(verify_that(m, "n"), ID(is_instance_of), int_type),
                            ID(is_greater_or_equal_than), INT(1))});

    m.function("to_date", "date", to_date);

    // get_dividend is defined here.

    define_api(m, "plot", "series_name, value", plot, kPlotDoc, {"ON_BAR", "ON_TICK", "SCHEDULED"},
               {call_method(verify_that(m, "series_name"), ID(is_instance_of),
                            reinterpret_cast<PyObject *>(&PyUnicode_Type)),
                call_method(verify_that(m, "value"), ID(is_number))});

    // current_snapshot is defined here.
}

}  // namespace

PyMODINIT_FUNC PyInit_core_calls() { return host::init_module("tavril.api.core_calls", build); }
