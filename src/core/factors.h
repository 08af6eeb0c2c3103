// Cumulative ex-rights factors by bar time: which factor row is in force at a time, for one time
// or for every bar of a window. Plain C++ over indexable columns (anything with operator[]) of
// start times, ascending, and of factors.
#pragma once
#include <cstddef>
#include <cstdint>

namespace core {

// The number of rows whose start is not after `t`: the host's bisect_right over the starts.
template <class Starts>
std::ptrdiff_t rows_started_by(const Starts &starts, std::ptrdiff_t n, std::uint64_t t) {
    std::ptrdiff_t lo = 0, hi = n;
    while (lo < hi) {
        const std::ptrdiff_t mid = lo + (hi - lo) / 2;
        if (t < starts[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The factor in force at `t` (n_starts >= 1): 1 before the first start, the last factor after the
// last start, else the factor of the last row starting on or before `t`. With starts out of order
// the search may find no such row; that too means 1, never a wrap to the last row.
template <class Starts, class Factors>
double factor_at(const Starts &starts, std::ptrdiff_t n_starts, const Factors &factors,
                 std::ptrdiff_t n_factors, std::uint64_t t) {
    if (t < starts[0]) return 1.0;
    if (t > starts[n_starts - 1]) return factors[n_factors - 1];
    const std::ptrdiff_t pos = rows_started_by(starts, n_starts, t);
    return pos > 0 ? factors[pos - 1] : 1.0;
}

// For each of the n_times bar times, the factor of the last row starting on or before it (1 when
// none does) divided by `base`, into out[0 .. n_times). Times that ascend walk the rows forward
// once; a time earlier than the one before is searched afresh, so any order gives the same answers.
template <class Starts, class Factors, class Times>
void window_factors(const Starts &starts, std::ptrdiff_t n_starts, const Factors &factors,
                    const Times &times, std::ptrdiff_t n_times, double base, double *out) {
    std::ptrdiff_t started = 0;  // rows started by the previous time
    std::uint64_t previous = 0;
    for (std::ptrdiff_t i = 0; i < n_times; ++i) {
        const std::uint64_t t = times[i];
        if (i == 0 || t < previous)
            started = rows_started_by(starts, n_starts, t);
        else
            while (started < n_starts && starts[started] <= t) ++started;
        previous = t;
        out[i] = (started > 0 ? factors[started - 1] : 1.0) / base;
    }
}

}  // namespace core
