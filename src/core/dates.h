// Calendar arithmetic on the engine's integer dates (YYYYMMDD) and times (YYYYMMDDHHMMSS), in
// the proleptic Gregorian calendar the host's datetime uses. Plain C++: no host objects.
#pragma once

namespace core {

// Turns dates into a running day number and back, so that adding days and finding a weekday become
// integer arithmetic, and packs dates and times into decimal integers by place value. Both
// day-number conversions count years from March, which puts the leap day last and lets one linear
// formula give the month starts. Only valid() checks ranges; the other functions take their fields
// as given.
struct Date {
    int year, month, day;
};
struct DateTime {
    int year, month, day, hour, minute, second;
};

constexpr bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// `month` must be 1 to 12, since it indexes the table directly.
constexpr int days_in_month(int year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}
// Within what datetime.date accepts: years 1 to 9999.
constexpr bool valid(Date d) {
    // The month test comes before days_in_month(), so its table is never indexed out of range.
    return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= days_in_month(d.year, d.month);
}
constexpr bool valid(DateTime t) {
    return valid(Date{t.year, t.month, t.day}) && t.hour >= 0 && t.hour < 24 && t.minute >= 0 &&
           t.minute < 60 && t.second >= 0 && t.second < 60;
}

// Days since 1970-01-01 (negative before).
constexpr long long days_from_civil(Date d) {
    const long long y = d.month <= 2 ? d.year - 1 : d.year;
    // Rounds down, where plain division would round towards zero: y = -1 gives era -1 and yoe 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long mp = (d.month + 9) % 12;
    // Days from 1 March to the month's start: April (mp 1) gives 155 / 5 = 31.
    const long long doy = (153 * mp + 2) / 5 + d.day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts day 0 from 0000-03-01 to 1970-01-01, for which era 4 and doe 135080 sum to exactly
    // 719468.
    return era * 146097 + doe - 719468;
}
constexpr Date civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // Takes out the leap days before dividing by 365: doe 1460, a 29 February, gives 1459 / 365 =
    // 3, not 4.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so their calendar year is one higher.
    const long long year = yoe + era * 400 + (month <= 2);
    return Date{static_cast<int>(year), month, day};
}
// Monday 0 .. Sunday 6, as date.weekday()
constexpr int weekday(Date d) {
    const long long days = days_from_civil(d);  // 1970-01-01 was a Thursday
    // The + 7 keeps days before 1970 from going negative: day -1 gives 9 % 7 = 2, a Wednesday.
    return static_cast<int>(((days % 7) + 7 + 3) % 7);
}
constexpr Date add_days(Date d, long long n) { return civil_from_days(days_from_civil(d) + n); }

// Splitting and joining the integer forms; no validation (see valid()).
constexpr Date from_yyyymmdd(long long v) {
    return Date{static_cast<int>(v / 10000), static_cast<int>(v / 100 % 100), static_cast<int>(v % 100)};
}
constexpr long long to_yyyymmdd(Date d) { return d.year * 10000LL + d.month * 100 + d.day; }
constexpr DateTime from_yyyymmddhhmmss(long long v) {
    const Date d = from_yyyymmdd(v / 1000000);
    const long long t = v % 1000000;
    return DateTime{d.year, d.month, d.day, static_cast<int>(t / 10000), static_cast<int>(t / 100 % 100),
                    static_cast<int>(t % 100)};
}
constexpr long long to_yyyymmddhhmmss(DateTime t) {
    return to_yyyymmdd(Date{t.year, t.month, t.day}) * 1000000 + t.hour * 10000LL + t.minute * 100 + t.second;
}
constexpr Date date_of(DateTime t) { return Date{t.year, t.month, t.day}; }

}  // namespace core
