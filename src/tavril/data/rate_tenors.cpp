// tavril.data.rate_tenors: the tenors of the yield curve, by day count, and the tenor that fits the
// length of a period; the risk-free rate reads the curve column of that tenor.
#include "host/host.h"

namespace {
using namespace host;

// Day counts and labels, shortest first: a month counts 30 days and a year 365.
struct Tenor {
    long long days;
    const char *label;
};
const Tenor TENORS[] = {
    {0, "0S"},      {30, "1M"},     {60, "2M"},     {90, "3M"},     {180, "6M"},    {270, "9M"},
    {365, "1Y"},    {730, "2Y"},    {1095, "3Y"},   {1460, "4Y"},   {1825, "5Y"},   {2190, "6Y"},
    {2555, "7Y"},   {2920, "8Y"},   {3285, "9Y"},   {3650, "10Y"},  {5475, "15Y"},  {7300, "20Y"},
    {10950, "30Y"}, {14600, "40Y"}, {18250, "50Y"},
};

// def get_tenor_for(start_date, end_date):
//     duration = (end_date - start_date).days
//     tenor = 0
//     for t in YIELD_CURVE_DURATION:
//         if duration >= t:
//             tenor = t
//         else:
//             break
//     return YIELD_CURVE_TENORS[tenor]
// The walk compares with the host's own operators, so the day count keeps whatever type the span
// gave it.
Ref get_tenor_for(NativeFn *fn, Args &a) {
    Ref duration = getattr(subtract(a[1], a[0]), ID(days));
    Ref tenor = Ref::borrow(INT(0));
    for (Ref t : iterate(global(fn, ID(YIELD_CURVE_DURATION)))) {
        if (!compare(duration, t, Py_GE)) break;
        tenor = std::move(t);
    }
    return getitem(global(fn, ID(YIELD_CURVE_TENORS)), tenor);
}

void build(Module &m) {
    Ref tenors = new_dict();
    for (const Tenor &t : TENORS) setitem(tenors, new_int(t.days), new_text(t.label));
    m.add("YIELD_CURVE_TENORS", tenors);
    Ref durations = list_of(tenors);
    check(PyList_Sort(durations.get()));
    m.add("YIELD_CURVE_DURATION", durations);
    m.function("get_tenor_for", "start_date, end_date", get_tenor_for);
}

}  // namespace

PyMODINIT_FUNC PyInit_rate_tenors() { return host::init_module("tavril.data.rate_tenors", build); }
