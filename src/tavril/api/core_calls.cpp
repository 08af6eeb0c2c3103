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

// The module globals and environment fields that bar history and its neighbours read at every
// call, each remembered where it was found last (tests replace the globals; a run keeps one
// environment).
DictProbe g_instrument, g_assure_order_book_id, g_execution_context, g_execution_phase;
DictProbe env_calendar_dt, env_trading_dt, env_data_proxy, env_config, config_base, base_frequency;

Ref data_proxy_of(Obj env) { return attr(env, ID(data_proxy), env_data_proxy); }
Ref trading_dt_of(Obj env) { return attr(env, ID(trading_dt), env_trading_dt); }
// env.config.base.frequency
Ref run_frequency_of(Obj env) {
    Ref base = attr(attr(env, ID(config), env_config), ID(base), config_base);
    return attr(base, ID(frequency), base_frequency);
}

// raise TVInvalidArgument(message)
[[noreturn]] void invalid_argument(NativeFn *fn, Obj message) {
    raise_obj(call(global(fn, ID(TVInvalidArgument)), message));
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
    if (isinstance(value, global(fn, ID(Instrument), g_instrument)))
        return getattr(value, ID(order_book_id));
    if (PyUnicode_Check(value)) {
        Ref proxy = data_proxy_of(environment(fn));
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

// ---- yield curve -------------------------------------------------------------------------------

// def get_yield_curve(date=None, tenor=None):
//     env = Environment.get_instance()
//     trading_date = env.trading_dt.date()
//     yesterday = env.data_proxy.get_previous_trading_date(trading_date)
//     if date is None:
//         date = yesterday
//     else:
//         date = pd.Timestamp(date)
//         if day_of(date) > day_of(yesterday):
//             raise TVInvalidArgument('get_yield_curve: {} >= now({})'.format(date, yesterday))
//     return env.data_proxy.get_yield_curve(start_date=date, end_date=date, tenor=tenor)
// The refusal compares days with days: a pandas Timestamp and a plain date do not compare at all
// (TypeError), and a time of day given with the previous trading day must not refuse it.
Ref get_yield_curve(NativeFn *fn, Args &a) {
    Ref env = environment(fn);
    Ref trading_date = call_method(trading_dt_of(env), ID(date));
    Ref data_proxy = data_proxy_of(env);
    Ref yesterday = call_method(data_proxy, ID(get_previous_trading_date), trading_date);
    Ref date;
    if (a[0] == Py_None) {
        date = yesterday.copy();
    } else {
        date = call(getattr(global(fn, ID(pd)), ID(Timestamp)), a[0]);
        if (date_to_int(date) > date_to_int(yesterday)) {
            Ref message = call_method(IDS("get_yield_curve: {} >= now({})"), ID(format), date, yesterday);
            invalid_argument(fn, message);
        }
    }
    return call_method_kw(data_proxy, ID(get_yield_curve), {},
                          {{ID(start_date), date}, {ID(end_date), date}, {ID(tenor), a[1]}});
}

// ---- bar history -------------------------------------------------------------------------------

// The keyword names of the data proxy call, in the order they are passed.
PyObject *history_bars_kwnames() {
    static KeptObject names;  // making the tuple may start a collection, whose finalisers may call here
    return names.get([] { return check(PyTuple_Pack(4, ID(skip_suspended), ID(include_now), ID(adjust_type),
                                                    ID(adjust_orig))); });
}

// text == literal for an exact text, as the host compares them; anything else through __eq__.
bool text_is(PyObject *value, PyObject *literal) {
    if (value == literal) return true;
    if (PyUnicode_CheckExact(value)) return PyUnicode_Compare(value, literal) == 0;
    return eq(value, literal);
}

// frequency[-1] == 'm'
bool ends_with_minute(PyObject *frequency) {
    if (PyUnicode_CheckExact(frequency)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(frequency);
        if (n > 0) return PyUnicode_READ_CHAR(frequency, n - 1) == 'm';
    }
    return eq(getitem_at(frequency, -1), IDS("m"));
}

// def history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True,
//                  include_now=False, adjust_type='pre'):
//     order_book_id = assure_order_book_id(order_book_id)
//     env = Environment.get_instance()
//     dt = env.calendar_dt
//     if frequency[-1] == 'm' and env.config.base.frequency == '1d':
//         raise TVInvalidArgument('can not get minute history in day back test')
//     if adjust_type not in ('pre', 'post', 'none'):
//         raise RuntimeError('invalid adjust_type')
//     if frequency == '1d':
//         sys_frequency = env.config.base.frequency
//         if ((sys_frequency in ('1m', 'tick') and not include_now) or
//                 ExecutionContext.phase() == EXECUTION_PHASE.BEFORE_TRADING):
//             dt = env.data_proxy.get_previous_trading_date(env.trading_dt.date())
//             include_now = False
//         if sys_frequency == '1d':
//             include_now = False
//     if fields is None:
//         fields = ['datetime', 'open', 'high', 'low', 'close', 'volume']
//     return env.data_proxy.history_bars(order_book_id, bar_count, frequency, fields, dt,
//                                        skip_suspended=skip_suspended, include_now=include_now,
//                                        adjust_type=adjust_type, adjust_orig=env.trading_dt)
Ref history_bars(NativeFn *fn, Args &a) {
    PyObject *frequency = a[2], *adjust_type = a[6];
    Ref order_book_id = call(global(fn, ID(assure_order_book_id), g_assure_order_book_id), a[0]);
    Ref env = environment(fn);
    Ref dt = attr(env, ID(calendar_dt), env_calendar_dt);
    Ref sys_frequency;  // the run frequency, read once when first needed
    if (ends_with_minute(frequency)) {
        sys_frequency = run_frequency_of(env);
        if (text_is(sys_frequency.get(), IDS("1d")))
            invalid_argument(fn, IDS("can not get minute history in day back test"));
    }
    if (!text_is(adjust_type, IDS("pre")) && !text_is(adjust_type, IDS("post")) &&
        !text_is(adjust_type, IDS("none")))
        raise(PyExc_RuntimeError, "invalid adjust_type");
    Ref include_now = Ref::borrow(a[5]);
    if (text_is(frequency, IDS("1d"))) {
        if (!sys_frequency) sys_frequency = run_frequency_of(env);
        const bool minute_run =
            text_is(sys_frequency.get(), IDS("1m")) || text_is(sys_frequency.get(), IDS("tick"));
        bool previous_day = minute_run && !truth(include_now);
        if (!previous_day) {
            Ref phase = call_method(global(fn, ID(ExecutionContext), g_execution_context), ID(phase));
            Ref before_trading =
                class_attr(global(fn, ID(EXECUTION_PHASE), g_execution_phase), ID(BEFORE_TRADING));
            previous_day = phase.get() == before_trading.get() || eq(phase, before_trading);
        }
        if (previous_day) {
            Ref trading_date = call_method(trading_dt_of(env), ID(date));
            dt = call_method(data_proxy_of(env), ID(get_previous_trading_date), trading_date);
            include_now = boolean(false);
        }
        if (text_is(sys_frequency.get(), IDS("1d"))) include_now = boolean(false);
    }
    Ref fields = Ref::borrow(a[3]);
    if (fields.get() == Py_None)
        fields = list({ID(datetime), ID(open), ID(high), ID(low), ID(close), ID(volume)});
    Ref data_proxy = data_proxy_of(env);
    Ref adjust_orig = trading_dt_of(env);
    PyObject *stack[] = {data_proxy.get(), order_book_id.get(), a[1],          frequency,
                         fields.get(),     dt.get(),            a[4],          include_now.get(),
                         adjust_type,      adjust_orig.get()};
    return check(PyObject_VectorcallMethod(ID(history_bars), stack,
                                           6 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           history_bars_kwnames()));
}

// ---- instrument look-ups -----------------------------------------------------------------------

// The texts of the "Fund" group word: six types, "SF" among them.
const char *const fund_types[] = {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"};

// def all_instruments(type=None, date=None):
//     env = Environment.get_instance()
//     if date is None:
//         dt = env.trading_dt
//     else:
//         dt = pd.Timestamp(date).to_pydatetime()
//         dt = min(env.trading_dt, dt)
//     if type is not None:
//         if isinstance(type, six.string_types):
//             type = [type]
//         types = set()
//         for t in type:
//             if t == 'Stock':
//                 types.add('CS')
//             elif t == 'Fund':
//                 types.update(['ETF', 'LOF', 'SF', 'FenjiA', 'FenjiB', 'FenjiMu'])
//             else:
//                 types.add(t)
//     else:
//         types = None
//     result = env.data_proxy.all_instruments(types, dt)
//     result = [i for i in result
//               if i.type != 'CS' or not env.data_proxy.is_suspended(i.order_book_id, dt)]
//     if types is not None and len(types) == 1:
//         return pd.DataFrame([i.__dict__ for i in result])
//     return pd.DataFrame(
//         [[i.order_book_id, i.symbol, i.type, i.listed_date, i.de_listed_date] for i in result],
//         columns=['order_book_id', 'symbol', 'type', 'listed_date', 'de_listed_date'])
Ref all_instruments(NativeFn *fn, Args &a) {
    PyObject *type = a[0], *date = a[1];
    Ref env = environment(fn);
    Ref dt;
    if (date == Py_None) {
        dt = trading_dt_of(env);
    } else {
        Ref timestamp = call(getattr(global(fn, ID(pd)), ID(Timestamp)), date);
        dt = call_method(timestamp, ID(to_pydatetime));
        Ref trading_dt = trading_dt_of(env);
        if (compare(trading_dt, dt, Py_LT)) dt = std::move(trading_dt);
    }
    Ref types;
    if (type != Py_None) {
        Ref given = PyUnicode_Check(type) ? list({type}) : Ref::borrow(type);
        types = check(PySet_New(nullptr));
        for (Ref t : iterate(given)) {
            if (eq(t, IDS("Stock"))) {
                check(PySet_Add(types.get(), IDS("CS")));
            } else if (eq(t, IDS("Fund"))) {
                for (const char *fund_type : fund_types) check(PySet_Add(types.get(), new_text(fund_type).get()));
            } else {
                check(PySet_Add(types.get(), t.get()));
            }
        }
    }
    Ref data_proxy = data_proxy_of(env);
    Ref found = call_method(data_proxy, ID(all_instruments), types ? types.get() : Py_None, dt);
    Ref listed = new_list();
    for (Ref instrument : iterate(found)) {
        if (!compare(getattr(instrument, ID(type)), IDS("CS"), Py_NE) &&
            truth(call_method(data_proxy, ID(is_suspended), getattr(instrument, ID(order_book_id)), dt)))
            continue;
        list_append(listed, instrument);
    }
    Ref data_frame = getattr(global(fn, ID(pd)), ID(DataFrame));
    if (types && PySet_GET_SIZE(types.get()) == 1) {
        Ref records = new_list();
        for (Ref instrument : iterate(listed)) list_append(records, getattr(instrument, ID(__dict__)));
        return call(data_frame, records);
    }
    PyObject *const columns[] = {ID(order_book_id), ID(symbol), ID(type), ID(listed_date),
                                 ID(de_listed_date)};
    Ref rows = new_list();
    for (Ref instrument : iterate(listed)) {
        Ref row = new_list(5);
        for (Py_ssize_t i = 0; i < 5; ++i) list_set(row, i, getattr(instrument, columns[i]));
        list_append(rows, row);
    }
    Ref names = list({columns[0], columns[1], columns[2], columns[3], columns[4]});
    return call_kw(data_frame, {rows}, {{ID(columns), names}});
}

// def instruments(id_or_symbols):
//     return Environment.get_instance().data_proxy.instruments(id_or_symbols)
Ref instruments(NativeFn *fn, Args &a) {
    return call_method(data_proxy_of(environment(fn)), ID(instruments), a[0]);
}

// def sector(code):
//     if isinstance(code, six.string_types):
//         code = to_sector_name(code)
//     else:
//         code = code.name
//     return Environment.get_instance().data_proxy.sector(code)
Ref sector(NativeFn *fn, Args &a) {
    Ref key = PyUnicode_Check(a[0]) ? call(global(fn, ID(to_sector_name)), a[0])
                                    : getattr(a[0], ID(name));
    return call_method(data_proxy_of(environment(fn)), ID(sector), key);
}

// def industry(code):
//     if isinstance(code, six.string_types):
//         code = to_industry_code(code)
//     else:
//         code = code.code
//     return Environment.get_instance().data_proxy.industry(code)
Ref industry(NativeFn *fn, Args &a) {
    Ref key = PyUnicode_Check(a[0]) ? call(global(fn, ID(to_industry_code)), a[0])
                                    : getattr(a[0], ID(code));
    return call_method(data_proxy_of(environment(fn)), ID(industry), key);
}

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

// ---- dividends ---------------------------------------------------------------------------------

// def get_dividend(order_book_id, start_date, *args, **kwargs):
//     env = Environment.get_instance()
//     dt = env.trading_dt.date() - datetime.timedelta(days=1)
//     start_date = to_date(start_date)
//     if start_date > dt:
//         raise TVInvalidArgument(
//             _('in get_dividend, start_date {} is later than the previous test day {}').format(
//                 start_date, dt))
//     order_book_id = assure_order_book_id(order_book_id)
//     df = env.data_proxy.get_dividend(order_book_id)
//     if df is None:
//         return None
//     sd = start_date.year * 10000 + start_date.month * 100 + start_date.day
//     ed = dt.year * 10000 + dt.month * 100 + dt.day
//     return df[(df['announcement_date'] >= sd) & (df['announcement_date'] <= ed)]
Ref get_dividend(NativeFn *fn, Args &a) {
    Ref env = environment(fn);
    Ref one_day = call_kw(getattr(global(fn, ID(datetime)), ID(timedelta)), {}, {{ID(days), INT(1)}});
    Ref dt = subtract(call_method(trading_dt_of(env), ID(date)), one_day);
    Ref start_date = call(global(fn, ID(to_date)), a[1]);
    if (compare(start_date, dt, Py_GT)) {
        Ref text = call(global(fn, ID(_)),
                        IDS("in get_dividend, start_date {} is later than the previous test day {}"));
        invalid_argument(fn, call_method(text, ID(format), start_date, dt));
    }
    Ref order_book_id = call(global(fn, ID(assure_order_book_id), g_assure_order_book_id), a[0]);
    Ref df = call_method(data_proxy_of(env), ID(get_dividend), order_book_id);
    if (df.get() == Py_None) return df;
    Ref sd = new_int(date_to_int(start_date));
    Ref ed = new_int(date_to_int(dt));
    Ref from_start = check(PyObject_RichCompare(getitem(df, ID(announcement_date)).get(), sd.get(), Py_GE));
    Ref to_end = check(PyObject_RichCompare(getitem(df, ID(announcement_date)).get(), ed.get(), Py_LE));
    return getitem(df, check(PyNumber_And(from_start.get(), to_end.get())));
}

// ---- plot ------------------------------------------------------------------------------------------

// def plot(series_name, value):
//     Environment.get_instance().add_plot(series_name, value)
Ref plot(NativeFn *fn, Args &a) {
    call_method(environment(fn), ID(add_plot), a[0], a[1]);
    return none();
}

// ---- snapshot -----------------------------------------------------------------------------------

// def current_snapshot(id_or_symbol):
//     env = Environment.get_instance()
//     frequency = env.config.base.frequency
//     order_book_id = assure_order_book_id(id_or_symbol)
//     return env.data_proxy.current_snapshot(order_book_id, frequency, env.calendar_dt)
Ref current_snapshot(NativeFn *fn, Args &a) {
    Ref env = environment(fn);
    Ref frequency = run_frequency_of(env);
    Ref order_book_id = call(global(fn, ID(assure_order_book_id), g_assure_order_book_id), a[0]);
    Ref calendar_dt = attr(env, ID(calendar_dt), env_calendar_dt);
    return call_method(data_proxy_of(env), ID(current_snapshot), order_book_id, frequency, calendar_dt);
}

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

const char kGetYieldCurveDoc[] = R"DOC(
    获取某个国家市场指定日期的收益率曲线水平。

    数据为2002年至今的中国国债收益率曲线。

    :param date: 查询日期，默认为策略当前日期前一天
    :type date: `str` | `date` | `datetime` | `pandas.Timestamp`

    :param str tenor: 标准期限，'0S' - 隔夜，'1M' - 1个月，'1Y' - 1年，默认为全部期限

    :return: `pandas.DataFrame` - 查询时间段内无风险收益率曲线

    :example:

    ..  code-block:: python3
        :linenos:

        [In]
        get_yield_curve('20130104')

        [Out]
                        0S      1M      2M      3M      6M      9M      1Y      2Y  \
        2013-01-04  0.0196  0.0253  0.0288  0.0279  0.0280  0.0283  0.0292  0.0310

                        3Y      4Y   5Y      6Y      7Y      8Y      9Y     10Y
        2013-01-04  0.0314  0.0318  0.0342  0.0350  0.0353  0.0357  0.0361  0.0365
    )DOC";

const char kHistoryBarsDoc[] = R"DOC(
    获取指定合约的历史行情，同时支持日以及分钟历史数据。不能在init中调用。 注意，该API会自动跳过停牌数据。

    日回测获取分钟历史数据：不支持

    日回测获取日历史数据

    =========================   ===================================================
    调用时间                      返回数据
    =========================   ===================================================
    T日before_trading            T-1日day bar
    T日handle_bar                T日day bar
    =========================   ===================================================

    分钟回测获取日历史数据

    =========================   ===================================================
    调用时间                      返回数据
    =========================   ===================================================
    T日before_trading            T-1日day bar
    T日handle_bar                T-1日day bar
    =========================   ===================================================

    分钟回测获取分钟历史数据

    =========================   ===================================================
    调用时间                      返回数据
    =========================   ===================================================
    T日before_trading            T-1日最后一个minute bar
    T日handle_bar                T日当前minute bar
    =========================   ===================================================

    :param order_book_id: 合约代码
    :type order_book_id: `str`

    :param int bar_count: 获取的历史数据数量，必填项
    :param str frequency: 获取数据的频率，'1d' 为日线，'1m' 为分钟线，必填项
    :param str fields: 返回数据字段，默认为 datetime, open, high, low, close, volume。可选字段见下表

    =========================   ===================================================
    fields                      字段名
    =========================   ===================================================
    datetime                    时间戳
    open                        开盘价
    high                        最高价
    low                         最低价
    close                       收盘价
    volume                      成交量
    total_turnover              成交额
    open_interest               持仓量（期货专用）
    basis_spread                期现差（股指期货专用）
    settlement                  结算价（期货日线专用）
    prev_settlement             昨日结算价（期货日线专用）
    =========================   ===================================================

    :param bool skip_suspended: 是否跳过停牌数据，默认为 True
    :param bool include_now: 是否包含当前未完成的数据，默认为 False
    :param str adjust_type: 复权方式，'pre' 前复权（默认），'none' 不复权，'post' 后复权

    :return: `numpy.ndarray`，可直接交给 talib 等技术分析库计算

    :example:

    获取最近5天的日线收盘价序列（策略当前日期为20160706）:

    ..  code-block:: python3
        :linenos:

        [In]
        logger.info(history_bars('000002.XSHE', 5, '1d', 'close'))
        [Out]
        [ 8.69  8.7   8.71  8.81  8.81]
    )DOC";

const char kAllInstrumentsDoc[] = R"DOC(
    获取某个国家市场的所有合约信息。使用者可以通过这一方法很快地对合约信息有一个快速了解，目前仅支持中国市场。

    :param str type: 需要查询合约类型，例如：type='CS'代表股票。默认是所有类型

    :param date: 查询时间点
    :type date: `str` | `datetime` | `date`

    其中type参数传入的合约类型和对应的解释如下：

    =========================   ===================================================
    合约类型                      说明
    =========================   ===================================================
    CS                          Common Stock, 即股票
    ETF                         Exchange Traded Fund, 即交易所交易基金
    LOF                         Listed Open-Ended Fund，即上市型开放式基金
    FenjiMu                     Fenji Mu Fund, 即分级母基金
    FenjiA                      Fenji A Fund, 即分级A类基金
    FenjiB                      Fenji B Funds, 即分级B类基金
    INDX                        Index, 即指数
    Future                      Futures，即期货，包含股指、国债和商品期货
    =========================   ===================================================

    :return: `pandas.DataFrame` 所有合约的基本信息。

    :example:

    获取中国市场所有分级基金的基础信息:

    ..  code-block:: python3
        :linenos:

        [In]all_instruments('FenjiA')
        [Out]
            abbrev_symbol    order_book_id    product    sector_code  symbol
        0    CYGA    150303.XSHE    null    null    华安创业板50A
        1    JY500A    150088.XSHE    null    null    金鹰500A
        2    TD500A    150053.XSHE    null    null    泰达稳健
        3    HS500A    150110.XSHE    null    null    华商500A
        4    QSAJ    150235.XSHE    null    null    鹏华证券A
        ...
    )DOC";

const char kInstrumentsDoc[] = R"DOC(
    获取某个国家市场内一个或多个合约的详细信息。目前仅支持中国市场。

    :param id_or_symbols: 合约代码或者合约代码列表，一次查询的合约须属于同一个国家市场
    :type id_or_symbols: `str` | List[`str`]

    :return: 一个 `Instrument` 对象，或者一个 `list` of `Instrument`

    :example:

    *   获取单一股票合约的详细信息:

        ..  code-block:: python3
            :linenos:

            [In]instruments('000001.XSHE')
            [Out]
            Instrument(order_book_id=000001.XSHE, symbol=平安银行, abbrev_symbol=PAYH, listed_date=19910403, de_listed_date=null, board_type=MainBoard, sector_code_name=金融, sector_code=Financials, round_lot=100, exchange=XSHE, special_type=Normal, status=Active)

    *   获取多个股票合约的详细信息:

        ..  code-block:: python3
            :linenos:

            [In]instruments(['000001.XSHE', '000024.XSHE'])
            [Out]
            [Instrument(order_book_id=000001.XSHE, symbol=平安银行, ...), Instrument(order_book_id=000024.XSHE, symbol=招商地产, ...)]

    *   获取合约已上市天数:

        ..  code-block:: python3
            :linenos:

            instruments('000001.XSHE').days_from_listed()

    *   获取合约距离到期天数:

        ..  code-block:: python3
            :linenos:

            instruments('IF1701').days_to_expire()
    )DOC";

const char kCurrentSnapshotDoc[] = R"DOC(
    获得当前市场快照数据。只能在日内交易阶段调用，获取当日调用时点的市场快照数据。
    市场快照数据记录了每日从开盘到当前的数据信息，可以理解为一个动态的day bar数据。
    在目前分钟回测中，快照数据为当日所有分钟线累积而成，一般情况下，最后一个分钟线获取到的快照数据应当与当日的日线行情保持一致。
    需要注意，在实盘模拟中，该函数返回的是调用当时的市场快照情况，所以在同一个handle_bar中不同时点调用可能返回的数据不同。
    如果当日截止到调用时候对应股票没有任何成交，那么snapshot中的close, high, low, last几个价格水平都将以0表示。

    :param str order_book_id: 合约代码或简称

    :return: `Snapshot`

    :example:

    在handle_bar中调用该函数，假设策略当前时间是20160104 09:33:

    ..  code-block:: python3
        :linenos:

        [In]
        logger.info(current_snapshot('000001.XSHE'))
        [Out]
        2016-01-04 09:33:00.00  INFO
        Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), open: 10.0, high: 10.025, low: 9.9667, last: 9.9917, volume: 2050320, total_turnover: 20485195, prev_close: 9.99)
    )DOC";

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

    PyObject *int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    Ref valid_names = getattr(m.get(), ID(names));
    define_api(m, "get_yield_curve", "date=None, tenor=None", get_yield_curve, kGetYieldCurveDoc,
               {EVERY_STRATEGY_PHASE},
               {ignoring_none(verify_that(m, "date"), ID(is_valid_date), true),
                ignoring_none(verify_that(m, "tenor"), ID(is_in), true,
                              {getattr(valid_names, ID(VALID_TENORS))})});
    PyObject *bool_type = reinterpret_cast<PyObject *>(&PyBool_Type);
    Ref adjust_types = check(PySet_New(nullptr));
    for (const char *name : {"pre", "none", "post"}) check(PySet_Add(adjust_types.get(), new_text(name).get()));
    define_api(m, "history_bars",
               "order_book_id, bar_count, frequency, fields=None, skip_suspended=True, "
               "include_now=False, adjust_type='pre'",
               history_bars, kHistoryBarsDoc, {AFTER_INIT},
               {call_method(verify_that(m, "order_book_id"), ID(is_valid_instrument)),
                call_method(call_method(verify_that(m, "bar_count"), ID(is_instance_of), int_type),
                            ID(is_greater_than), INT(0)),
                call_method(verify_that(m, "frequency"), ID(is_valid_frequency)),
                ignoring_none(verify_that(m, "fields"), ID(are_valid_fields), true,
                              {getattr(valid_names, ID(VALID_HISTORY_FIELDS))}),
                call_method(verify_that(m, "skip_suspended"), ID(is_instance_of), bool_type),
                call_method(verify_that(m, "include_now"), ID(is_instance_of), bool_type),
                call_method(verify_that(m, "adjust_type"), ID(is_in), adjust_types)});
    define_api(m, "all_instruments", "type=None, date=None", all_instruments, kAllInstrumentsDoc,
               {EVERY_STRATEGY_PHASE},
               {ignoring_none(verify_that(m, "type"), ID(are_valid_fields), true,
                              {getattr(valid_names, ID(VALID_INSTRUMENT_TYPES))}),
                ignoring_none(verify_that(m, "date"), ID(is_valid_date), true)});
    PyObject *str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    define_api(m, "instruments", "id_or_symbols", instruments, kInstrumentsDoc,
               {EVERY_STRATEGY_PHASE},
               {call_method(verify_that(m, "id_or_symbols"), ID(is_instance_of),
                            tuple({str_type, getattr(m.get(), ID(Iterable))}))});
    define_api(m, "sector", "code", sector, nullptr, {EVERY_STRATEGY_PHASE},
               {call_method(verify_that(m, "code"), ID(is_instance_of),
                            tuple({str_type, getattr(m.get(), ID(SectorCodeItem))}))});
    define_api(m, "industry", "code", industry, nullptr, {EVERY_STRATEGY_PHASE},
               {call_method(verify_that(m, "code"), ID(is_instance_of),
                            tuple({str_type, getattr(m.get(), ID(IndustryCodeItem))}))});

    define_api(m, "get_trading_dates", "start_date, end_date", get_trading_dates,
               kGetTradingDatesDoc, {EVERY_STRATEGY_PHASE},
               {ignoring_none(verify_that(m, "start_date"), ID(is_valid_date), false),
                ignoring_none(verify_that(m, "end_date"), ID(is_valid_date), false)});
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

    define_api(m, "get_dividend", "order_book_id, start_date, *args, **kwargs", get_dividend, nullptr,
               {EVERY_STRATEGY_PHASE},
               {call_method(verify_that(m, "order_book_id"), ID(is_valid_instrument)),
                ignoring_none(verify_that(m, "start_date"), ID(is_valid_date), false)});

    define_api(m, "plot", "series_name, value", plot, kPlotDoc, {"ON_BAR", "ON_TICK", "SCHEDULED"},
               {call_method(verify_that(m, "series_name"), ID(is_instance_of),
                            reinterpret_cast<PyObject *>(&PyUnicode_Type)),
                call_method(verify_that(m, "value"), ID(is_number))});

    define_api(m, "current_snapshot", "id_or_symbol", current_snapshot, kCurrentSnapshotDoc,
               {AFTER_INIT}, {call_method(verify_that(m, "id_or_symbol"), ID(is_valid_instrument))});
}

}  // namespace

PyMODINIT_FUNC PyInit_core_calls() { return host::init_module("tavril.api.core_calls", build); }
