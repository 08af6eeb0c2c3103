// Fixed-width digit texts of dates and date-times: "20240102" and "20240102T09:31:05.000250".
// Plain C++: no host objects.
//
// Only the canonical shape is handled here, with every field in range and a four-digit year;
// anything else (short fields, years before 1000, other separators or digits) is left to the
// host's strftime and strptime, which define those cases.
#pragma once

#include <cstddef>

#include "dates.h"

namespace core {

constexpr std::size_t kDateTextLength = 8;       // YYYYMMDD
constexpr std::size_t kDateTimeTextLength = 24;  // YYYYMMDDTHH:MM:SS.ffffff

// A date the texts here write and read: a valid date with a four-digit year.
constexpr bool has_four_digit_year(Date d) { return valid(d) && d.year >= 1000; }

namespace stamp_text_detail {

inline char *put_digits(char *out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// The number written by `width` ASCII digits at `text`, or -1 when one of them is no digit.
inline int read_digits(const char *text, int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace stamp_text_detail

// Writes "YYYYMMDD" (kDateTextLength chars, no terminator); `d` must have a four-digit year.
inline void write_date_text(Date d, char *out) {
    using stamp_text_detail::put_digits;
    out = put_digits(out, d.year, 4);
    out = put_digits(out, d.month, 2);
    put_digits(out, d.day, 2);
}

// Writes "YYYYMMDDTHH:MM:SS.ffffff" (kDateTimeTextLength chars); the date must have a
// four-digit year and the time fields must be in range.
inline void write_date_time_text(DateTime t, int microsecond, char *out) {
    using stamp_text_detail::put_digits;
    write_date_text(date_of(t), out);
    out += kDateTextLength;
    *out++ = 'T';
    out = put_digits(out, t.hour, 2);
    *out++ = ':';
    out = put_digits(out, t.minute, 2);
    *out++ = ':';
    out = put_digits(out, t.second, 2);
    *out++ = '.';
    put_digits(out, microsecond, 6);
}

// Reads "YYYYMMDD": false unless the text has exactly that shape and names a date with a
// four-digit year.
inline bool read_date_text(const char *text, std::size_t length, Date &d) {
    using stamp_text_detail::read_digits;
    if (length != kDateTextLength) return false;
    d = Date{read_digits(text, 4), read_digits(text + 4, 2), read_digits(text + 6, 2)};
    return has_four_digit_year(d);
}

// Reads "YYYYMMDDTHH:MM:SS.ffffff": false unless the text has exactly that shape, a date with a
// four-digit year and a valid time of day (seconds below 60).
inline bool read_date_time_text(const char *text, std::size_t length, DateTime &t, int &microsecond) {
    using stamp_text_detail::read_digits;
    Date d;
    if (length != kDateTimeTextLength || !read_date_text(text, kDateTextLength, d)) return false;
    if (text[8] != 'T' || text[11] != ':' || text[14] != ':' || text[17] != '.') return false;
    t = DateTime{d.year, d.month, d.day, read_digits(text + 9, 2), read_digits(text + 12, 2),
                 read_digits(text + 15, 2)};
    microsecond = read_digits(text + 18, 6);
    return microsecond >= 0 && valid(t);
}

}  // namespace core
