// date and datetime objects of the host's datetime module, to and from C++ values and the
// engine's integer forms (YYYYMMDD, YYYYMMDDHHMMSS). The datetime C API is imported once, in
// the toolkit library. Constructors raise the host's own errors ("year 0 is out of range", ...).
#pragma once
#include <Python.h>

#include "../core/dates.h"
#include "ref.h"

namespace host {

// datetime.date(year, month, day)
Ref new_date(int year, int month, int day);
// datetime.datetime(year, month, day, hour, minute, second, microsecond), naive
Ref new_datetime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                 int microsecond = 0);
// isinstance(o, datetime.date) (a datetime is a date too) / isinstance(o, datetime.datetime)
bool is_date(Obj o);
bool is_datetime(Obj o);
// The host's own classes datetime.date and datetime.datetime.
PyTypeObject *date_type();
PyTypeObject *datetime_type();
// cls is datetime.datetime: calling it is then the same as new_datetime().
inline bool is_datetime_class(Obj cls) {
    return cls.get() == reinterpret_cast<PyObject *>(datetime_type());
}
// type(o) is exactly datetime.date / datetime.datetime: no subclass (pandas' Timestamp is one)
// has replaced strftime, replace or the constructor.
inline bool is_exact_date(Obj o) { return Py_TYPE(o.get()) == date_type(); }
inline bool is_exact_datetime(Obj o) { return Py_TYPE(o.get()) == datetime_type(); }

// d.replace(hour=hour, minute=minute, second=second, microsecond=microsecond) for a d whose type
// is exactly datetime.datetime: its day, tzinfo and fold kept, the new fields checked with the
// host's own messages ("hour must be in 0..23", ...), without building a call with keywords.
Ref with_time_of_day(Obj exact_datetime, int hour, int minute, int second, int microsecond);

// The fields of a date or datetime (time fields 0 for a date); TypeError for anything else.
core::DateTime date_parts(Obj date_or_datetime);
int microsecond(Obj datetime);

// YYYYMMDD of a date or datetime; YYYYMMDDHHMMSS of a datetime (a date gives hour 0).
long long date_to_int(Obj d);
long long datetime_to_int(Obj d);
// date(YYYY, MM, DD) / datetime(...) from the integer forms; ValueError when out of range.
Ref date_from_int(long long yyyymmdd);
Ref datetime_from_int(long long yyyymmddhhmmss);
// dt.year * 10000 + dt.month * 100 + dt.day, with the host's arithmetic on whatever dt holds.
Ref day_number(Obj dt);

}  // namespace host
