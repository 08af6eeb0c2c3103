// tavril.model.bar: what a strategy sees of prices. One bar of one instrument over its record,
// with the fall-backs fetched from the data proxy, the limit status, the history statistics and
// the text form; and the bar map, which hands out bars by order book id or symbol.
#include <cmath>

#include "host/host.h"

namespace {
using namespace host;

const char *const NAMES[] = {
    "open", "close", "low", "high", "settlement", "limit_up", "limit_down", "volume",
    "total_turnover", "discount_rate", "acc_net_value", "unit_net_value", "open_interest",
    "basis_spread", "prev_settlement", "datetime",
};

// Each property's text: a line break and eight spaces on both sides, as an indented docstring.
#define DOC(text) "\n        " text "\n        "

const char *const INVALID_KEY = "invalid key {} (use order_book_id please)";
const char *const UNKNOWN_ID = "invalid order book id or symbol: {}";
const char *const NO_SUCH_ID = "id_or_symbols {} does not exist";

// ---- BarObject ----------------------------------------------------------------------------

// self._data[name]
Ref record(PyObject *self, PyObject *name) {
    Ref data = getattr(self, ID(_data));
    return record_item(data, name);
}

// np.nan
Ref nan(NativeFn *fn) { return getattr(global(fn, ID(np)), ID(nan)); }

// self._dt = dt
// self._data = data if data is not None else NANDict
// self._prev_close = None
// self._prev_settlement = None
// self._basis_spread = None
// self._instrument = instrument
Ref BarObject_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    setattr(self, ID(_dt), a[3]);
    if (a[2] == Py_None)
        setattr(self, ID(_data), global(fn, ID(NANDict)));
    else
        setattr(self, ID(_data), a[2]);
    setattr(self, ID(_prev_close), Py_None);
    setattr(self, ID(_prev_settlement), Py_None);
    setattr(self, ID(_basis_spread), Py_None);
    setattr(self, ID(_instrument), a[1]);
    return none();
}

PyObject *g_globals = nullptr;  // the module's dict

// BarObject(instrument, data[, dt]) as object.__new__ and __init__ make it, in one step.
Ref make_bar(PyTypeObject *cls, NativeFn *init, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames || nargs < 2 || nargs > 3) return {};
    Ref dt;
    if (nargs == 3) {
        dt = Ref::borrow(args[2]);
    } else {  // dt's default, as the call would read it
        PyObject *defaults = init->defaults;
        if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 1) return {};
        // Held: the look-up and the allocations below may run host code that replaces
        // __defaults__, which would free the default with its tuple.
        dt = Ref::borrow(PyTuple_GET_ITEM(defaults, 0));
    }
    Ref data = Ref::borrow(args[1]);
    if (data.get() == Py_None) {
        data = Ref::borrow(PyDict_GetItemWithError(g_globals, ID(NANDict)));
        if (!data) {
            if (PyErr_Occurred()) throw Error{};
            return {};  // __init__ raises the NameError
        }
    }
    // Attributes are stored as object's own __setattr__ stores them, unless the class has
    // another.
    if (cls->tp_setattro != PyObject_GenericSetAttr) return {};
    static FieldStore fields{ID(_dt), ID(_data), ID(_prev_close), ID(_prev_settlement), ID(_basis_spread),
                             ID(_instrument)};
    Ref self = new_object(cls);
    PyObject *const values[] = {dt.get(), data.get(), Py_None, Py_None, Py_None, args[0]};
    fields.store(self.get(), values);
    return self;
}

Ref BarObject_open(NativeFn *, Args &a) { return record(a[0], ID(open)); }
Ref BarObject_close(NativeFn *, Args &a) { return record(a[0], ID(close)); }
Ref BarObject_low(NativeFn *, Args &a) { return record(a[0], ID(low)); }
Ref BarObject_high(NativeFn *, Args &a) { return record(a[0], ID(high)); }

// try:
//     v = self._data[name]
//     return v if v != 0 else np.nan
// except (KeyError, ValueError):
//     return np.nan
Ref price_limit(NativeFn *fn, PyObject *self, PyObject *name) {
    Ref data = getattr(self, ID(_data));
    // A row's float field is compared in place.
    const RowRead read = read_row_field(data.get(), name);
    if (read.kind == RowField::float64) return read.value.f != 0.0 ? row_scalar(read) : nan(fn);
    try {
        Ref value = record_item(data, name);
        Ref zero = new_int(0);
        if (compare(value, zero, Py_NE)) return value;
    } catch (Error &) {
        if (!pending(PyExc_KeyError) && !pending(PyExc_ValueError)) throw;
        Caught caught;
    }
    return nan(fn);
}

Ref BarObject_limit_up(NativeFn *fn, Args &a) { return price_limit(fn, a[0], ID(limit_up)); }
Ref BarObject_limit_down(NativeFn *fn, Args &a) { return price_limit(fn, a[0], ID(limit_down)); }

// try:
//     return self._data[name]
// except (ValueError, KeyError):
//     if self.<stored> is None:
//         trading_dt = Environment.get_instance().trading_dt
//         data_proxy = Environment.get_instance().data_proxy
//         self.<stored> = data_proxy.<fetch>(self._instrument.order_book_id, trading_dt)
//     return self.<stored>
Ref previous_value(NativeFn *fn, PyObject *self, PyObject *name, PyObject *stored, PyObject *fetch) {
    try {
        return record(self, name);
    } catch (Error &) {
        if (!pending(PyExc_ValueError) && !pending(PyExc_KeyError)) throw;
        Caught caught;
        if (getattr(self, stored).get() == Py_None) {
            Ref trading_dt = getattr(run_environment(fn), ID(trading_dt));
            Ref data_proxy = getattr(run_environment(fn), ID(data_proxy));
            Ref order_book_id = getattr(getattr(self, ID(_instrument)), ID(order_book_id));
            setattr(self, stored, call_method(data_proxy, fetch, order_book_id, trading_dt));
        }
        return getattr(self, stored);
    }
}

Ref BarObject_prev_close(NativeFn *fn, Args &a) {
    return previous_value(fn, a[0], ID(prev_close), ID(_prev_close), ID(get_prev_close));
}

// if self.isnan or np.isnan(self.limit_up): ERROR
// elif self.close >= self.limit_up: LIMIT_UP
// elif self.close <= self.limit_down: LIMIT_DOWN
// else: NORMAL
Ref BarObject_bar_status(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref status = global(fn, ID(BAR_STATUS));
    if (truth(getattr(self, ID(isnan))) ||
        truth(call_method(global(fn, ID(np)), ID(isnan), getattr(self, ID(limit_up)))))
        return getattr(status, ID(ERROR));
    if (compare(getattr(self, ID(close)), getattr(self, ID(limit_up)), Py_GE))
        return getattr(status, ID(LIMIT_UP));
    if (compare(getattr(self, ID(close)), getattr(self, ID(limit_down)), Py_LE))
        return getattr(status, ID(LIMIT_DOWN));
    return getattr(status, ID(NORMAL));
}

Ref BarObject_last(NativeFn *, Args &a) { return getattr(a[0], ID(close)); }
Ref BarObject_volume(NativeFn *, Args &a) { return record(a[0], ID(volume)); }
Ref BarObject_total_turnover(NativeFn *, Args &a) { return record(a[0], ID(total_turnover)); }
Ref BarObject_discount_rate(NativeFn *, Args &a) { return record(a[0], ID(discount_rate)); }
Ref BarObject_acc_net_value(NativeFn *, Args &a) { return record(a[0], ID(acc_net_value)); }
Ref BarObject_unit_net_value(NativeFn *, Args &a) { return record(a[0], ID(unit_net_value)); }

// try:
//     return self._data['basis_spread']
// except (ValueError, KeyError):
//     if (self._instrument.type != 'Future' or
//             Environment.get_instance().config.base.run_type != RUN_TYPE.PAPER_TRADING):
//         raise
//     if self._basis_spread is None:
//         if self._instrument.underlying_symbol in ['IH', 'IC', 'IF']:
//             index_bar = Environment.get_instance().data_proxy.get_bar(
//                 self.INDEX_MAP[self._instrument.underlying_symbol], None, '1m')
//             self._basis_spread = self.close - index_bar.close
//         else:
//             self._basis_spread = np.nan
//     return self._basis_spread
Ref BarObject_basis_spread(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    try {
        return record(self, ID(basis_spread));
    } catch (Error &) {
        if (!pending(PyExc_ValueError) && !pending(PyExc_KeyError)) throw;
        Caught caught;
        Ref instrument = getattr(self, ID(_instrument));
        if (compare(getattr(instrument, ID(type)), IDS("Future"), Py_NE)) caught.reraise();
        Ref run_type = getattr(getattr(getattr(run_environment(fn), ID(config)), ID(base)), ID(run_type));
        Ref paper_trading = getattr(global(fn, ID(RUN_TYPE)), ID(PAPER_TRADING));
        if (compare(run_type, paper_trading, Py_NE)) caught.reraise();
        if (getattr(self, ID(_basis_spread)).get() != Py_None) return getattr(self, ID(_basis_spread));
        Ref underlying = getattr(instrument, ID(underlying_symbol));
        if (eq(underlying, IDS("IH")) || eq(underlying, IDS("IC")) || eq(underlying, IDS("IF"))) {
            Ref index_id = getitem(getattr(self, ID(INDEX_MAP)), underlying);
            Ref data_proxy = getattr(run_environment(fn), ID(data_proxy));
            Ref index_bar = call_method(data_proxy, ID(get_bar), index_id, Py_None, IDS("1m"));
            // Paper trading may not have the index's bar yet: no basis for now, and the next
            // read asks again.
            if (index_bar.get() == Py_None) return nan(fn);
            Ref close = getattr(self, ID(close));
            Ref spread = check(PyNumber_Subtract(close.get(), getattr(index_bar, ID(close)).get()));
            setattr(self, ID(_basis_spread), spread);
        } else {
            setattr(self, ID(_basis_spread), nan(fn));
        }
        return getattr(self, ID(_basis_spread));
    }
}

Ref BarObject_settlement(NativeFn *, Args &a) { return record(a[0], ID(settlement)); }

Ref BarObject_prev_settlement(NativeFn *fn, Args &a) {
    return previous_value(fn, a[0], ID(prev_settlement), ID(_prev_settlement),
                          ID(get_prev_settlement));
}

Ref BarObject_open_interest(NativeFn *, Args &a) { return record(a[0], ID(open_interest)); }

// if self._dt is not None: return self._dt
// return convert_int_to_datetime(self._data['datetime'])
Ref BarObject_datetime(NativeFn *fn, Args &a) {
    Ref dt = getattr(a[0], ID(_dt));
    if (dt.get() != Py_None) return dt;
    Ref value = record(a[0], ID(datetime));
    return call(global(fn, ID(convert_int_to_datetime)), value);
}

Ref BarObject_instrument(NativeFn *, Args &a) { return getattr(a[0], ID(_instrument)); }

Ref BarObject_order_book_id(NativeFn *, Args &a) {
    return getattr(getattr(a[0], ID(_instrument)), ID(order_book_id));
}

Ref BarObject_symbol(NativeFn *, Args &a) { return getattr(getattr(a[0], ID(_instrument)), ID(symbol)); }

// self._data['volume'] > 0
Ref BarObject_is_trading(NativeFn *, Args &a) {
    Ref volume = record(a[0], ID(volume));
    return check(PyObject_RichCompare(volume.get(), new_int(0).get(), Py_GT));
}

// np.isnan(self._data['close'])
Ref BarObject_isnan(NativeFn *fn, Args &a) {
    Ref close = record(a[0], ID(close));
    return call_method(global(fn, ID(np)), ID(isnan), close);
}

// if self.isnan: return True
// return Environment.get_instance().data_proxy.is_suspended(
//     self._instrument.order_book_id, int(self._data['datetime'] // 1000000))
Ref BarObject_suspended(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    if (truth(getattr(self, ID(isnan)))) return boolean(true);
    Ref is_suspended = getattr(getattr(run_environment(fn), ID(data_proxy)), ID(is_suspended));
    Ref order_book_id = getattr(getattr(self, ID(_instrument)), ID(order_book_id));
    Ref bar_time = record(self, ID(datetime));
    Ref day = check(PyNumber_FloorDivide(bar_time.get(), new_int(1000000).get()));
    return call(is_suspended, order_book_id, check(PyNumber_Long(day.get())));
}

// The frequency after its aliases and the end of the window, shared by mavg and vwap:
//     if frequency == 'day': frequency = '1d'
//     if frequency == 'minute': frequency = '1m'
//     env = Environment.get_instance()
//     dt = env.calendar_dt
//     if ((env.config.base.frequency == '1m' and frequency == '1d') or
//             ExecutionContext.phase() == EXECUTION_PHASE.BEFORE_TRADING):
//         dt = env.data_proxy.get_previous_trading_date(env.calendar_dt.date())
struct Window {
    Ref env, frequency, end;
};

Window history_window(NativeFn *fn, PyObject *frequency_given) {
    Window w;
    w.frequency = Ref::borrow(frequency_given);
    if (eq(w.frequency, IDS("day"))) w.frequency = Ref::borrow(IDS("1d"));
    if (eq(w.frequency, IDS("minute"))) w.frequency = Ref::borrow(IDS("1m"));
    w.env = run_environment(fn);
    w.end = getattr(w.env, ID(calendar_dt));
    Ref run_frequency = getattr(getattr(getattr(w.env, ID(config)), ID(base)), ID(frequency));
    bool previous = eq(run_frequency, IDS("1m")) && eq(w.frequency, IDS("1d"));
    if (!previous) {
        Ref phase = call_method(global(fn, ID(ExecutionContext)), ID(phase));
        previous = eq(phase, getattr(global(fn, ID(EXECUTION_PHASE)), ID(BEFORE_TRADING)));
    }
    if (previous) {
        Ref data_proxy = getattr(w.env, ID(data_proxy));
        Ref day = call_method(getattr(w.env, ID(calendar_dt)), ID(date));
        w.end = call_method(data_proxy, ID(get_previous_trading_date), day);
    }
    return w;
}

// env.data_proxy.fast_history(self._instrument.order_book_id, intervals, frequency, fields, dt)
Ref fast_history(PyObject *self, const Window &w, PyObject *intervals, Obj fields) {
    Ref data_proxy = getattr(w.env, ID(data_proxy));
    Ref order_book_id = getattr(getattr(self, ID(_instrument)), ID(order_book_id));
    return call_method(data_proxy, ID(fast_history), order_book_id, intervals, w.frequency, fields, w.end);
}

// fast_history(..., 'close', dt).mean()
Ref BarObject_mavg(NativeFn *fn, Args &a) {
    Window w = history_window(fn, a[2]);
    Ref closes = fast_history(a[0], w, a[1], IDS("close"));
    return call_method(closes, ID(mean));
}

// bars = fast_history(..., ['close', 'volume'], dt)
// volume_sum = bars['volume'].sum()
// if volume_sum == 0: return 0
// return np.dot(bars['close'], bars['volume']) / volume_sum
Ref BarObject_vwap(NativeFn *fn, Args &a) {
    Window w = history_window(fn, a[2]);
    Ref fields = list({IDS("close"), IDS("volume")});
    Ref bars = fast_history(a[0], w, a[1], fields);
    Ref volume_sum = call_method(getitem(bars, IDS("volume")), ID(sum));
    if (eq(volume_sum, new_int(0))) return new_int(0);
    Ref close = getitem(bars, IDS("close"));
    Ref dot = call_method(global(fn, ID(np)), ID(dot), close, getitem(bars, IDS("volume")));
    return check(PyNumber_TrueDivide(dot.get(), volume_sum.get()));
}

// "{0}: {1}".format(key, value)
void add_entry(PyObject *entries, PyObject *key, PyObject *value) {
    Ref text = call_method(IDS("{0}: {1}"), ID(format), key, value);
    list_append(entries, text);
}

// The symbol, the id and the time by their repr, then the record's fields (but its time) by
// their text, or the no-data mark:
//     Bar(symbol: 'S', order_book_id: 'ID', datetime: ..., open: 10.0, close: 10.5)
Ref BarObject_repr(NativeFn *, Args &a) {
    PyObject *self = a[0];
    Ref instrument = getattr(self, ID(_instrument));
    Ref entries = new_list();
    add_entry(entries.get(), ID(symbol), repr(getattr(instrument, ID(symbol))).get());
    add_entry(entries.get(), ID(order_book_id), repr(getattr(instrument, ID(order_book_id))).get());
    add_entry(entries.get(), ID(datetime), repr(getattr(self, ID(datetime))).get());
    if (truth(getattr(self, ID(isnan)))) {
        add_entry(entries.get(), ID(error), repr(IDS("DATA UNAVAILABLE")).get());
        Ref joined = check(PyUnicode_Join(IDS(", "), entries.get()));
        Ref text = check(PyUnicode_Concat(joined.get(), IDS(" NaN BAR")));
        return call_method(IDS("Bar({0})"), ID(format), text);
    }
    Ref data = getattr(self, ID(_data));
    if (PyDict_Check(data.get())) {
        for (Ref pair : iterate(call_method(data, ID(items)))) {
            Ref both = tuple_of(pair);
            if (PyTuple_GET_SIZE(both.get()) != 2)
                raise(PyExc_ValueError, "a record item must be a key and a value");
            PyObject *key = PyTuple_GET_ITEM(both.get(), 0);
            if (eq(key, ID(datetime))) continue;
            add_entry(entries.get(), key, PyTuple_GET_ITEM(both.get(), 1));
        }
    } else {
        for (Ref name : iterate(getattr(getattr(data, ID(dtype)), ID(names)))) {
            if (eq(name, ID(datetime))) continue;
            add_entry(entries.get(), name.get(), getitem(data, name).get());
        }
    }
    Ref joined = check(PyUnicode_Join(IDS(", "), entries.get()));
    return call_method(IDS("Bar({0})"), ID(format), joined);
}

// self.__dict__[key]
Ref BarObject_getitem(NativeFn *, Args &a) {
    Ref attrs = getattr(a[0], ID(__dict__));
    return getitem(attrs, a[1]);
}

// ---- BarMap -------------------------------------------------------------------------------

// self._dt = None
// self._data_proxy = data_proxy
// self._frequency = frequency
// self._cache = {}
Ref BarMap_init(NativeFn *, Args &a) {
    setattr(a[0], ID(_dt), Py_None);
    setattr(a[0], ID(_data_proxy), a[1]);
    setattr(a[0], ID(_frequency), a[2]);
    setattr(a[0], ID(_cache), new_dict());
    return none();
}

// self._dt = dt
// self._cache.clear()
Ref BarMap_update_dt(NativeFn *, Args &a) {
    setattr(a[0], ID(_dt), a[1]);
    call_method(getattr(a[0], ID(_cache)), ID(clear));
    return none();
}

// The lazy walks of items(), keys() and values(), as generators: the universe is read at the
// first step, each bar looked up when the walk reaches its id, and a walk that raised is over.
enum class Walk { items, keys, values };

PyObject *g_walk_class = nullptr;  // the walks' class, made with the module

Ref new_walk(PyObject *self, Walk kind) {
    Ref walk = call(g_walk_class);
    setattr(walk, ID(_map), self);
    setattr(walk, ID(_kind), new_int(static_cast<long long>(kind)));
    setattr(walk, ID(_ids), Py_None);
    return walk;
}

Ref walk_iter(NativeFn *, Args &a) { return Ref::borrow(a[0]); }

[[noreturn]] void stop() {
    PyErr_SetNone(PyExc_StopIteration);
    throw Error{};
}

Ref walk_next(NativeFn *fn, Args &a) {
    PyObject *walk = a[0];
    Ref ids = getattr(walk, ID(_ids));
    if (ids.get() == Py_False) stop();
    try {
        if (ids.get() == Py_None) {
            Ref universe = call_method(run_environment(fn), ID(get_universe));
            ids = iter(universe);
            setattr(walk, ID(_ids), ids);
        }
        Ref id = next(ids);
        if (!id) stop();
        const long long kind = as_long(getattr(walk, ID(_kind)));
        if (kind == static_cast<long long>(Walk::keys)) return id;
        Ref bar = getitem(getattr(walk, ID(_map)), id);
        if (kind == static_cast<long long>(Walk::values)) return bar;
        return tuple({id, bar});
    } catch (Error &) {
        // A finished or failed generator stays finished.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        const int set = PyObject_SetAttr(walk, ID(_ids), Py_False);
        PyErr_Restore(type, value, tb);
        (void)set;
        throw;
    }
}

Ref BarMap_items(NativeFn *, Args &a) { return new_walk(a[0], Walk::items); }
Ref BarMap_keys(NativeFn *, Args &a) { return new_walk(a[0], Walk::keys); }
Ref BarMap_values(NativeFn *, Args &a) { return new_walk(a[0], Walk::values); }

// o in Environment.get_instance().get_universe()
Ref BarMap_contains(NativeFn *fn, Args &a) {
    Ref universe = call_method(run_environment(fn), ID(get_universe));
    return boolean(contains(universe, a[1]));
}

// len(Environment.get_instance().get_universe())
Ref BarMap_len(NativeFn *fn, Args &) {
    Ref universe = call_method(run_environment(fn), ID(get_universe));
    return new_int(len(universe));
}

// raise patch_user_exc(ValueError(text.format(key)))
[[noreturn]] void raise_user_error(NativeFn *fn, PyObject *type, PyObject *text, PyObject *key) {
    Ref message = call_method(text, ID(format), key);
    Ref exc = call(type, message);
    raise_obj(call(global(fn, ID(patch_user_exc)), exc));
}

// A run has one map per frequency, read many times between two updates of its time, over
// instruments built alike: the probes remember where the map keeps its proxy and cache, and where
// an instrument keeps its id.
FieldProbe proxy_probe, cache_probe, id_probe;

// if not isinstance(key, str): raise patch_user_exc(ValueError(...))
// instrument = self._data_proxy.instruments(key)
// if instrument is None: raise patch_user_exc(ValueError(...))
// order_book_id = instrument.order_book_id
// if order_book_id in self._cache: return self._cache[order_book_id]
// try:
//     bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
// except IndexError:
//     raise
// except Exception as e:
//     system_log.exception(e)
//     raise patch_user_exc(KeyError(_("id_or_symbols {} does not exist").format(key)))
// if bar is None:
//     return BarObject(instrument, NANDict, self._dt)
// self._cache[order_book_id] = bar
// return bar
Ref bar_of(NativeFn *fn, PyObject *self, PyObject *key) {
    if (!PyUnicode_Check(key)) raise_user_error(fn, PyExc_ValueError, IDS(INVALID_KEY), key);
    Ref data_proxy = field(self, ID(_data_proxy), proxy_probe);
    Ref instrument = call_method(data_proxy, ID(instruments), key);
    if (instrument.get() == Py_None) raise_user_error(fn, PyExc_ValueError, IDS(UNKNOWN_ID), key);
    Ref order_book_id = field(instrument, ID(order_book_id), id_probe);
    Ref cache = field(self, ID(_cache), cache_probe);
    if (PyDict_CheckExact(cache.get())) {
        // The cache is held across the look-up (a key's __eq__ may run), and the value is
        // taken at once.
        if (PyObject *cached = PyDict_GetItemWithError(cache.get(), order_book_id.get())) return Ref::borrow(cached);
        if (PyErr_Occurred()) throw Error{};
    } else if (contains(cache, order_book_id)) {
        return getitem(cache, order_book_id);
    }
    Ref bar;
    try {
        data_proxy = getattr(self, ID(_data_proxy));
        bar = call_method(data_proxy, ID(get_bar), order_book_id, getattr(self, ID(_dt)),
                          getattr(self, ID(_frequency)));
    } catch (Error &) {
        // A table run that lies outside its table is a fault of the bundle, not an unknown id:
        // its IndexError goes on as history_bars raises it, and so does a bundle file that
        // cannot be read or used.
        if (!pending(PyExc_Exception) || pending(PyExc_IndexError)) throw;
        Caught caught;
        if (isinstance(caught.get(), import_from("tavril.data.bundle_folder", "BundleFileError"))) caught.reraise();
        call_method(global(fn, ID(system_log)), ID(exception), caught.get());
        Ref text = call(global(fn, ID(_)), IDS(NO_SUCH_ID));
        raise_user_error(fn, PyExc_KeyError, text.get(), key);
    }
    if (bar.get() == Py_None)
        return call(global(fn, ID(BarObject)), instrument, global(fn, ID(NANDict)), getattr(self, ID(_dt)));
    setitem(cache, order_book_id, bar);
    return bar;
}

Ref BarMap_getitem(NativeFn *fn, Args &a) { return bar_of(fn, a[0], a[1]); }

Ref BarMap_dt(NativeFn *, Args &a) { return getattr(a[0], ID(_dt)); }

// keys = list(self.keys())
// text = ', '.join(keys[:10]) + (' ...' if len(keys) > 10 else '')
// return '{}({})'.format(type(self).__name__, text)
Ref BarMap_repr(NativeFn *, Args &a) {
    Ref keys = list_of(call_method(a[0], ID(keys)));
    Ref first = check(PyList_GetSlice(keys.get(), 0, 10));
    Ref text = check(PyUnicode_Join(IDS(", "), first.get()));
    if (PyList_GET_SIZE(keys.get()) > 10) text = check(PyUnicode_Concat(text.get(), IDS(" ...")));
    Ref name = getattr(type_of(a[0]), ID(__name__));
    return call_method(IDS("{}({})"), ID(format), name, text);
}

// ---- module -------------------------------------------------------------------------------

void build(Module &m) {
    m.add("six", import_module("six"));
    Ref np = import_module("numpy");
    m.add("np", np);
    m.add("ExecutionContext", import_from("tavril.phase_guard", "ExecutionContext"));
    m.add("Environment", import_from("tavril.environment", "Environment"));
    m.add("RUN_TYPE", import_from("tavril.const", "RUN_TYPE"));
    m.add("convert_int_to_datetime", import_from("tavril.utils.clock_codec", "convert_int_to_datetime"));
    m.add("_", import_from("tavril.utils.i18n", "gettext"));
    m.add("system_log", import_from("tavril.utils.logger", "system_log"));
    m.add("patch_user_exc", import_from("tavril.utils.exception", "patch_user_exc"));
    m.add("EXECUTION_PHASE", import_from("tavril.const", "EXECUTION_PHASE"));
    m.add("BAR_STATUS", import_from("tavril.const", "BAR_STATUS"));

    Ref names = new_list();
    for (const char *name : NAMES) list_append(names, new_text(name));
    m.add("NAMES", names);
    Ref nan_value = getattr(np, ID(nan));
    Ref nan_dict = new_dict();
    for (const char *name : NAMES) setitem(nan_dict, new_text(name), nan_value);
    m.add("NANDict", nan_dict);

    ClassBuilder bar(m, "BarObject");
    bar.method("__init__", "self, instrument, data, dt=None", BarObject_init);
    bar.property("open", BarObject_open, DOC("[float] 当日开盘价"));
    bar.property("close", BarObject_close);
    bar.property("low", BarObject_low, DOC("[float] 截止到当前的最低价"));
    bar.property("high", BarObject_high, DOC("[float] 截止到当前的最高价"));
    bar.property("limit_up", BarObject_limit_up);
    bar.property("limit_down", BarObject_limit_down);
    bar.property("prev_close", BarObject_prev_close);
    bar.property("_bar_status", BarObject_bar_status,
                 DOC("WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！"));
    bar.property("last", BarObject_last, DOC("[float] 当前最新价"));
    bar.property("volume", BarObject_volume, DOC("[float] 截止到当前的成交量"));
    bar.property("total_turnover", BarObject_total_turnover, DOC("[float] 截止到当前的成交额"));
    bar.property("discount_rate", BarObject_discount_rate);
    bar.property("acc_net_value", BarObject_acc_net_value);
    bar.property("unit_net_value", BarObject_unit_net_value);
    bar.value("INDEX_MAP", dict({{IDS("IF"), IDS("000300.XSHG")},
                                 {IDS("IH"), IDS("000016.XSHG")},
                                 {IDS("IC"), IDS("000905.XSHG")}}));
    bar.property("basis_spread", BarObject_basis_spread);
    bar.property("settlement", BarObject_settlement);
    bar.property("prev_settlement", BarObject_prev_settlement, DOC("[float] 昨日结算价（期货专用）"));
    bar.property("open_interest", BarObject_open_interest, DOC("[float] 截止到当前的持仓量（期货专用）"));
    bar.property("datetime", BarObject_datetime);
    bar.property("instrument", BarObject_instrument);
    bar.property("order_book_id", BarObject_order_book_id, DOC("[str] 交易标的代码"));
    bar.property("symbol", BarObject_symbol, DOC("[str] 合约简称"));
    bar.property("is_trading", BarObject_is_trading);
    bar.property("isnan", BarObject_isnan);
    bar.property("suspended", BarObject_suspended);
    bar.method("mavg", "self, intervals, frequency='1d'", BarObject_mavg);
    bar.method("vwap", "self, intervals, frequency='1d'", BarObject_vwap);
    bar.method("__repr__", "self", BarObject_repr);
    bar.method("__getitem__", "self, key", BarObject_getitem);
    Ref bar_class = bar.build();
    // Bars are made on every bar of every run.
    g_globals = PyModule_GetDict(m);
    direct_construction(bar_class, make_bar);
    m.add("BarObject", bar_class);

    // The class of the map's lazy walks; not a name of the module.
    ClassBuilder walk(m, "bar_map_walk");
    walk.method("__iter__", "self", walk_iter);
    walk.method("__next__", "self", walk_next);
    g_walk_class = walk.build().release();

    ClassBuilder map(m, "BarMap");
    map.method("__init__", "self, data_proxy, frequency", BarMap_init);
    map.method("update_dt", "self, dt", BarMap_update_dt);
    map.method("items", "self", BarMap_items);
    map.method("keys", "self", BarMap_keys);
    map.method("values", "self", BarMap_values);
    map.method("__contains__", "self, o", BarMap_contains);
    map.method("__len__", "self", BarMap_len);
    map.method("__getitem__", "self, key", BarMap_getitem);
    map.property("dt", BarMap_dt);
    map.method("__repr__", "self", BarMap_repr);
    Ref map_class = map.build();
    // Strategies index the map at every bar.
    direct_subscript(map_class, bar_of);
    m.add("BarMap", map_class);
}

}  // namespace

PyMODINIT_FUNC PyInit_bar() { return host::init_module("tavril.model.bar", build); }
