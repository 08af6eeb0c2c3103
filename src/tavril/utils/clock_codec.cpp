// tavril.utils.clock_codec: the integer forms in which days and times travel through the engine
// (YYYYMMDD, YYYYMMDDHHMMSS, YYYYMMDDHHMMSSmmm, HHMMSSmmm), to and from the host's date-times, the
// trading-period record and three calendar conveniences.
#include <climits>

#include "core/clock_fields.h"
#include "host/host.h"
#include "host/probed_global.h"

namespace {
using namespace host;

// datetime.datetime as this module's `datetime` global holds it at the time of the call.
Ref datetime_class(NativeFn *fn) { return getattr(global(fn, ID(datetime)), ID(datetime)); }

// datetime.datetime(*fields[:count]) for fields computed here. The host's own class is called
// through its C constructor, which checks the fields and words its errors as the class does.
Ref make_datetime(NativeFn *fn, const core::ClockFields &f, int count) {
    Ref cls = datetime_class(fn);
    if (is_datetime_class(cls) && f.year >= INT_MIN && f.year <= INT_MAX)
        return new_datetime(static_cast<int>(f.year), static_cast<int>(f.month),
                            static_cast<int>(f.day), static_cast<int>(f.hour),
                            static_cast<int>(f.minute), static_cast<int>(f.second));
    if (count == 3) return call(cls, new_int(f.year), new_int(f.month), new_int(f.day));
    return call(cls, new_int(f.year), new_int(f.month), new_int(f.day), new_int(f.hour),
                new_int(f.minute), new_int(f.second));
}

// The value as a C++ integer, when it is a host int that fits one.
bool fits_int64(PyObject *value, long long &out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0;
}

// ---- month boundaries -----------------------------------------------------------------------

// datetime.timedelta(days=1)
Ref one_day(NativeFn *fn) {
    return call_kw(getattr(global(fn, ID(datetime)), ID(timedelta)), {}, {{ID(days), INT(1)}});
}

// datetime.datetime.now()
Ref now(NativeFn *fn) { return call_method(datetime_class(fn), ID(now)); }

// def get_month_begin_time(time=None):
//     if time is None:
//         time = datetime.datetime.now()
//     return time.replace(day=1, hour=0, minute=0, second=0, microsecond=0)
Ref get_month_begin_time(NativeFn *fn, Args &a) {
    Ref time = a[0] == Py_None ? now(fn) : Ref::borrow(a[0]);
    return call_method_kw(time, ID(replace), {},
                          {{ID(day), INT(1)}, {ID(hour), INT(0)}, {ID(minute), INT(0)},
                           {ID(second), INT(0)}, {ID(microsecond), INT(0)}});
}

// The last day of the month at 23:59:59.999999, the month's real last microsecond:
//     try:
//         return time.replace(month=time.month + 1, day=1, hour=23, minute=59, second=59,
//                             microsecond=999999) - datetime.timedelta(days=1)
//     except ValueError:  # December: there is no month 13
//         return time.replace(year=time.year + 1, month=1, day=1, hour=23, minute=59,
//                             second=59, microsecond=999999) - datetime.timedelta(days=1)
Ref last_moment_of_month(NativeFn *fn, Obj time) {
    try {
        Ref next_month = add(getattr(time, ID(month)), INT(1));
        Ref end = call_method_kw(time, ID(replace), {},
                                 {{ID(month), next_month}, {ID(day), INT(1)}, {ID(hour), INT(23)},
                                  {ID(minute), INT(59)}, {ID(second), INT(59)},
                                  {ID(microsecond), INT(999999)}});
        return subtract(end, one_day(fn));
    } catch (Error &) {
        if (!pending(PyExc_ValueError)) throw;
        Caught caught;
        Ref next_year = add(getattr(time, ID(year)), INT(1));
        Ref end = call_method_kw(time, ID(replace), {},
                                 {{ID(year), next_year}, {ID(month), INT(1)}, {ID(day), INT(1)},
                                  {ID(hour), INT(23)}, {ID(minute), INT(59)}, {ID(second), INT(59)},
                                  {ID(microsecond), INT(999999)}});
        return subtract(end, one_day(fn));
    }
}

// def get_month_end_time(time=None):
//     if time is None:
//         time = datetime.datetime.now()
//     return <the last moment of its month>
Ref get_month_end_time(NativeFn *fn, Args &a) {
    Ref time = a[0] == Py_None ? now(fn) : Ref::borrow(a[0]);
    return last_moment_of_month(fn, time);
}

// def get_last_date(trading_calendar, dt):
//     idx = trading_calendar.searchsorted(dt)
//     return trading_calendar[idx - 1]
// Nothing lies before the first entry: position -1 would wrap to the last one, a later day.
Ref get_last_date(NativeFn *, Args &a) {
    PyObject *calendar = a[0], *dt = a[1];
    Ref idx = call_method(calendar, ID(searchsorted), dt);
    if (compare(idx, INT(0), Py_LE)) {
        Ref text = str(dt);
        raise(PyExc_ValueError, "no calendar entry lies before %U", text.get());
    }
    return getitem(calendar, subtract(idx, INT(1)));
}

// ---- encoders -------------------------------------------------------------------------------

// def convert_date_to_date_int(dt):
//     return dt.year * 10000 + dt.month * 100 + dt.day
Ref convert_date_to_date_int(NativeFn *, Args &a) { return day_number(a[0]); }

// def convert_date_to_int(dt):
//     return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000
Ref convert_date_to_int(NativeFn *, Args &a) { return multiply(day_number(a[0]), INT(1000000)); }

// def convert_dt_to_int(dt):
//     return convert_date_to_int(dt) + (dt.hour * 10000 + dt.minute * 100 + dt.second)
// The microseconds are dropped, never carried into the seconds.
Ref convert_dt_to_int(NativeFn *fn, Args &a) {
    PyObject *dt = a[0];
    Ref day = call(global(fn, ID(convert_date_to_int)), dt);
    Ref time = multiply(getattr(dt, ID(hour)), INT(10000));
    time = add(time, multiply(getattr(dt, ID(minute)), INT(100)));
    time = add(time, getattr(dt, ID(second)));
    return add(day, time);
}

// ---- decoders -------------------------------------------------------------------------------

// def convert_int_to_date(dt_int):
//     dt_int = int(dt_int)
//     if dt_int > 100000000:
//         dt_int //= 1000000
//     return _convert_int_to_date(dt_int)
Ref convert_int_to_date(NativeFn *fn, Args &a) {
    Ref value = to_int(a[0]);
    if (compare(value, INT(100000000), Py_GT)) value = floor_divide(value, INT(1000000));
    return call(global(fn, ID(_convert_int_to_date)), value);
}

// @lru_cache(None)
// def _convert_int_to_date(dt_int):
//     year, rest = divmod(dt_int, 10000)
//     month, day = divmod(rest, 100)
//     return datetime.datetime(year, month, day)
Ref _convert_int_to_date(NativeFn *fn, Args &a) {
    long long v;
    if (fits_int64(a[0], v)) return make_datetime(fn, core::split_day(v), 3);
    auto [year, rest] = divmod(a[0], INT(10000));
    auto [month, day] = divmod(rest, INT(100));
    return call(datetime_class(fn), year, month, day);
}

// @lru_cache(20480)
// def convert_int_to_datetime(dt_int):
//     dt_int = int(dt_int)
//     year, rest = divmod(dt_int, 10000000000)
//     month, rest = divmod(rest, 100000000)
//     day, rest = divmod(rest, 1000000)
//     hour, rest = divmod(rest, 10000)
//     minute, second = divmod(rest, 100)
//     return datetime.datetime(year, month, day, hour, minute, second)
// Every bar's time is decoded here: a value that fits a machine integer is split in C++.
Ref convert_int_to_datetime(NativeFn *fn, Args &a) {
    Ref value = to_int(a[0]);
    long long v;
    if (fits_int64(value.get(), v)) return make_datetime(fn, core::split_bar_time(v), 6);
    auto [year, after_year] = divmod(value, INT(10000000000));
    auto [month, after_month] = divmod(after_year, INT(100000000));
    auto [day, after_day] = divmod(after_month, INT(1000000));
    auto [hour, after_hour] = divmod(after_day, INT(10000));
    auto [minute, second] = divmod(after_hour, INT(100));
    return call(datetime_class(fn), year, month, day, hour, minute, second);
}

// def convert_ms_int_to_datetime(ms_dt_int):
//     dt_int, ms_int = divmod(ms_dt_int, 1000)
//     return convert_int_to_datetime(dt_int).replace(microsecond=ms_int * 1000)
// A new date-time: the cached one stays as it is.
Ref convert_ms_int_to_datetime(NativeFn *fn, Args &a) {
    auto [dt_int, ms_int] = divmod(a[0], INT(1000));
    Ref dt = call(global(fn, ID(convert_int_to_datetime)), dt_int);
    return call_method_kw(dt, ID(replace), {}, {{ID(microsecond), multiply(ms_int, INT(1000))}});
}

// def convert_date_time_ms_int_to_datetime(date_int, time_int):
//     date, time = int(date_int), int(time_int)
//     dt = _convert_int_to_date(date)
//     hours, rest = divmod(time, 10000000)
//     minutes, rest = divmod(rest, 100000)
//     seconds, millisecond = divmod(rest, 1000)
//     return dt.replace(hour=hours, minute=minutes, second=seconds,
//                       microsecond=millisecond * 1000)
// Every read of a tick's time comes here. The day is the host's own datetime unless someone has
// replaced the day decoder: its replace is then known, and a time of day that fits a machine
// integer is split in C++ and set without a keyword call. Anything else gets its own replace.
DictProbe day_decoder_probe;

Ref convert_date_time_ms_int_to_datetime(NativeFn *fn, Args &a) {
    Ref date = to_int(a[0]);
    Ref time = to_int(a[1]);
    Ref dt = call(global(fn, ID(_convert_int_to_date), day_decoder_probe), date);
    long long v;
    if (is_exact_datetime(dt) && fits_int64(time.get(), v)) {
        const core::TimeOfDay t = core::split_time_of_day(v);
        if (t.hour >= INT_MIN && t.hour <= INT_MAX)
            return with_time_of_day(dt, static_cast<int>(t.hour), static_cast<int>(t.minute),
                                    static_cast<int>(t.second),
                                    static_cast<int>(t.millisecond * 1000));
    }
    auto [hours, after_hours] = divmod(time, INT(10000000));
    auto [minutes, after_minutes] = divmod(after_hours, INT(100000));
    auto [seconds, millisecond] = divmod(after_minutes, INT(1000));
    return call_method_kw(dt, ID(replace), {},
                          {{ID(hour), hours}, {ID(minute), minutes}, {ID(second), seconds},
                           {ID(microsecond), multiply(millisecond, INT(1000))}});
}

// ---- module ---------------------------------------------------------------------------------

// @<memoiser>
// def name(params): ...
void memoised(Module &m, Obj memoiser, const char *name, const char *params, Body body) {
    m.add(name, call(memoiser, new_function(m, name, params, body)));
}

void build(Module &m) {
    Ref datetime = import_module("datetime");
    m.add("datetime", datetime);
    Ref namedtuple = import_from("collections", "namedtuple");
    m.add("namedtuple", namedtuple);
    Ref lru_cache = import_from("tavril.utils.compat", "lru_cache");
    m.add("lru_cache", lru_cache);

    m.add("TimeRange", call_kw(namedtuple, {IDS("TimeRange"), list({ID(start), ID(end)})},
                               {{ID(module), IDS("tavril.utils.clock_codec")}}));
    m.function("get_month_begin_time", "time=None", get_month_begin_time);
    m.function("get_month_end_time", "time=None", get_month_end_time);
    m.function("get_last_date", "trading_calendar, dt", get_last_date);
    m.function("convert_date_to_date_int", "dt", convert_date_to_date_int);
    m.function("convert_date_to_int", "dt", convert_date_to_int);
    m.function("convert_dt_to_int", "dt", convert_dt_to_int);
    m.function("convert_int_to_date", "dt_int", convert_int_to_date);
    memoised(m, call(lru_cache, Py_None), "_convert_int_to_date", "dt_int", _convert_int_to_date);
    memoised(m, call(lru_cache, INT(20480)), "convert_int_to_datetime", "dt_int",
             convert_int_to_datetime);
    m.function("convert_ms_int_to_datetime", "ms_dt_int", convert_ms_int_to_datetime);
    m.function("convert_date_time_ms_int_to_datetime", "date_int, time_int",
               convert_date_time_ms_int_to_datetime);
}

}  // namespace

PyMODINIT_FUNC PyInit_clock_codec() { return host::init_module("tavril.utils.clock_codec", build); }
