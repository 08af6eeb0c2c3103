// Integer-encoded days and times split into calendar fields, with the host's floor division, so
// that a value that fits a machine integer decodes to exactly the fields the host would compute.
#pragma once
#include <cstdint>

namespace core {

struct QuotRem {
    std::int64_t quot;
    std::int64_t rem;
};

// divmod(value, divisor) as the host computes it: the quotient rounded down, the remainder
// taking the divisor's sign.
constexpr QuotRem floor_divmod(std::int64_t value, std::int64_t divisor) {
    std::int64_t quot = value / divisor;
    std::int64_t rem = value % divisor;
    if (rem != 0 && ((rem < 0) != (divisor < 0))) {
        quot -= 1;
        rem += divisor;
    }
    return {quot, rem};
}

struct ClockFields {
    std::int64_t year, month, day, hour, minute, second;
};

// YYYYMMDDHHMMSS. Any int64 gives fields in a C int's range: |year| <= 922337204 and the others
// lie in 0..99.
constexpr ClockFields split_bar_time(std::int64_t value) {
    const QuotRem year = floor_divmod(value, 10000000000);
    const QuotRem month = floor_divmod(year.rem, 100000000);
    const QuotRem day = floor_divmod(month.rem, 1000000);
    const QuotRem hour = floor_divmod(day.rem, 10000);
    const QuotRem minute = floor_divmod(hour.rem, 100);
    return {year.quot, month.quot, day.quot, hour.quot, minute.quot, minute.rem};
}

// YYYYMMDD. The year may exceed a C int's range for values beyond about 2.1e13.
constexpr ClockFields split_day(std::int64_t value) {
    const QuotRem year = floor_divmod(value, 10000);
    const QuotRem month = floor_divmod(year.rem, 100);
    return {year.quot, month.quot, month.rem, 0, 0, 0};
}

struct TimeOfDay {
    std::int64_t hour, minute, second, millisecond;
};

// HHMMSSmmm. Any int64 gives minute and second in 0..99 and millisecond in 0..999; the hour may
// exceed a C int's range.
constexpr TimeOfDay split_time_of_day(std::int64_t value) {
    const QuotRem hour = floor_divmod(value, 10000000);
    const QuotRem minute = floor_divmod(hour.rem, 100000);
    const QuotRem second = floor_divmod(minute.rem, 1000);
    return {hour.quot, minute.quot, second.quot, second.rem};
}

static_assert(floor_divmod(-1, 10000).quot == -1 && floor_divmod(-1, 10000).rem == 9999);
static_assert(split_bar_time(20240315093105).year == 2024 && split_bar_time(20240315093105).second == 5);
static_assert(split_time_of_day(93105250).hour == 9 && split_time_of_day(93105250).minute == 31 &&
              split_time_of_day(93105250).second == 5 &&
              split_time_of_day(93105250).millisecond == 250);
static_assert(split_time_of_day(-1).hour == -1 && split_time_of_day(-1).millisecond == 999);

}  // namespace core
