/*
 * Converts between the host's date objects and plain C++ values or packed decimal integers. The
 * functions that use the datetime C API go through api() first, because the type checks and
 * constructors rely on the pointer it loads. Wrong types and out-of-range values end as a pending
 * host error and a throw. day_number works by attribute look-up and host arithmetic instead of the
 * C API.
 */
#include "datetimes.h"

#include <datetime.h>

#include "errors.h"
#include "names.h"
#include "numbers.h"
#include "object.h"

namespace host {

namespace {

// The datetime C API, imported once for the whole package.
PyDateTime_CAPI *api() {
    // A failed import leaves the pointer null with an error pending, so a later call tries again.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) fail();
    }
    return PyDateTimeAPI;
}

}  // namespace

Ref new_date(int year, int month, int day) {
    PyDateTime_CAPI *capi = api();
    return check(capi->Date_FromDate(year, month, day, capi->DateType));
}

Ref new_datetime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    PyDateTime_CAPI *capi = api();
    return check(capi->DateTime_FromDateAndTime(year, month, day, hour, minute, second, microsecond,
                                                Py_None, capi->DateTimeType));
}

Ref with_time_of_day(Obj d, int hour, int minute, int second, int microsecond) {
    PyDateTime_CAPI *capi = api();
    PyObject *o = d.get();
    if (Py_TYPE(o) != capi->DateTimeType)
        raise(PyExc_TypeError, "expected a datetime.datetime, not '%s'", Py_TYPE(o)->tp_name);
    return check(capi->DateTime_FromDateAndTimeAndFold(
        PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), hour, minute,
        second, microsecond, PyDateTime_DATE_GET_TZINFO(o), PyDateTime_DATE_GET_FOLD(o),
        capi->DateTimeType));
}

bool is_date(Obj o) {
    // PyDate_Check reads its type through the API pointer, so the import has to come first.
    api();
    return PyDate_Check(o.get());
}

bool is_datetime(Obj o) {
    api();
    return PyDateTime_Check(o.get());
}

PyTypeObject *date_type() { return api()->DateType; }

PyTypeObject *datetime_type() { return api()->DateTimeType; }

core::DateTime date_parts(Obj d) {
    api();
    PyObject *o = d.get();
    if (!PyDate_Check(o))
        raise(PyExc_TypeError, "expected a date or datetime, not '%s'", Py_TYPE(o)->tp_name);
    core::DateTime t{PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), 0, 0, 0};
    if (PyDateTime_Check(o)) {
        t.hour = PyDateTime_DATE_GET_HOUR(o);
        t.minute = PyDateTime_DATE_GET_MINUTE(o);
        t.second = PyDateTime_DATE_GET_SECOND(o);
    }
    return t;
}

// date_parts drops the microsecond, so it has its own reader.
int microsecond(Obj d) {
    api();
    if (!PyDateTime_Check(d.get()))
        raise(PyExc_TypeError, "expected a datetime, not '%s'", Py_TYPE(d.get())->tp_name);
    return PyDateTime_DATE_GET_MICROSECOND(d.get());
}

long long date_to_int(Obj d) { return core::to_yyyymmdd(core::date_of(date_parts(d))); }

long long datetime_to_int(Obj d) { return core::to_yyyymmddhhmmss(date_parts(d)); }

Ref date_from_int(long long v) {
    const core::Date d = core::from_yyyymmdd(v);
    // v / 10000 is the year: 20240305 gives 2024, whereas 123450101 gives 12345 and raises here.
    // Year 0 passes this test and is left to the date constructor to reject.
    if (v < 0 || v / 10000 > 9999) raise(PyExc_ValueError, "year %lld is out of range", v / 10000);
    return new_date(d.year, d.month, d.day);
}

Ref datetime_from_int(long long v) {
    const core::DateTime t = core::from_yyyymmddhhmmss(v);
    // Dividing by 10^10 strips MMDDHHMMSS, so 20240305093000 leaves 2024.
    if (v < 0 || v / 10000000000LL > 9999)
        raise(PyExc_ValueError, "year %lld is out of range", v / 10000000000LL);
    return new_datetime(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

Ref day_number(Obj dt) {
    // For 5 March 2024 the sum grows from 20240000 to 20240300 to 20240305.
    Ref value = multiply(getattr(dt, ID(year)), INT(10000));
    value = add(value, multiply(getattr(dt, ID(month)), INT(100)));
    return add(value, getattr(dt, ID(day)));
}

}  // namespace host
