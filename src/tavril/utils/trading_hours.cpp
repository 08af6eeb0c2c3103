// tavril.utils.trading_hours: the times of day at which stocks and each futures product trade,
// night sessions included, as lists of ranges of one-minute bar end times.
#include "host/host.h"

namespace {
using namespace host;

// A range runs from the end of its first traded minute to the moment trading stops. Night
// sessions that run past midnight are split at 23:59 / 00:00 so that no range wraps.
struct Range {
    int start_hour, start_minute, end_hour, end_minute;
};

struct Group {
    const char *name;
    int count;
    Range ranges[5];
    int symbol_count;
    const char *symbols[19];
};

const Group STOCK = {"STOCK_TRADING_PERIOD", 2, {{9, 31, 11, 30}, {13, 1, 15, 0}}, 0, {}};

// In the order the symbol table iterates.
const Group GROUPS[] = {
    {"time_period1", 3,
     {{9, 1, 10, 15}, {10, 31, 11, 30}, {13, 31, 15, 0}},
     19,
     {"WR", "FU", "CS", "C", "L", "V", "PP", "BB", "FB", "JD", "WH", "PM", "RI", "SF", "SM", "RS",
      "JR", "LR", "AP"}},
    {"time_period2", 4,
     {{21, 1, 23, 30}, {9, 1, 10, 15}, {10, 31, 11, 30}, {13, 31, 15, 0}},
     16,
     {"Y", "M", "A", "B", "P", "J", "JM", "I", "CF", "SR", "OI", "TA", "MA", "ZC", "FG", "RM"}},
    {"time_period3", 5,
     {{21, 1, 23, 59}, {0, 0, 1, 0}, {9, 1, 10, 15}, {10, 31, 11, 30}, {13, 31, 15, 0}},
     6,
     {"CU", "AL", "ZN", "PB", "SN", "NI"}},
    {"time_period4", 4,
     {{21, 1, 23, 0}, {9, 1, 10, 15}, {10, 31, 11, 30}, {13, 31, 15, 0}},
     4,
     {"RB", "HC", "BU", "RU"}},
    {"time_period5", 5,
     {{21, 1, 23, 59}, {0, 0, 2, 30}, {9, 1, 10, 15}, {10, 31, 11, 30}, {13, 31, 15, 0}},
     3,
     {"AU", "AG", "SC"}},
    {"time_period6", 2, {{9, 31, 11, 30}, {13, 1, 15, 0}}, 3, {"IF", "IH", "IC"}},
    {"time_period7", 2, {{9, 16, 11, 30}, {13, 1, 15, 15}}, 2, {"T", "TF"}},
};

Ref clock(PyObject *time, int hour, int minute) { return call(time, new_int(hour), new_int(minute)); }

// [TimeRange(start=time(h, m), end=time(h, m)), ...]: objects of its own for every list.
Ref ranges(const Group &group, PyObject *time, PyObject *TimeRange) {
    Ref list = new_list();
    for (int i = 0; i < group.count; ++i) {
        const Range &r = group.ranges[i];
        Ref start = clock(time, r.start_hour, r.start_minute);
        Ref end = clock(time, r.end_hour, r.end_minute);
        list_append(list, call_kw(TimeRange, {}, {{ID(start), start}, {ID(end), end}}));
    }
    return list;
}

void build(Module &m) {
    Ref time = import_from("datetime", "time");
    m.add("time", time);
    Ref TimeRange = import_from("tavril.utils.clock_codec", "TimeRange");
    m.add("TimeRange", TimeRange);

    Ref table = new_dict();
    m.add("TRADING_PERIOD_DICT", table);
    m.add(STOCK.name, ranges(STOCK, time.get(), TimeRange.get()));
    // Every symbol of a group shares the group's one list.
    for (const Group &group : GROUPS) {
        Ref periods = ranges(group, time.get(), TimeRange.get());
        m.add(group.name, periods);
        Ref symbols = new_dict();
        for (int i = 0; i < group.symbol_count; ++i) setitem(symbols, new_text(group.symbols[i]), periods);
        call_method(table, ID(update), symbols);
    }
}

}  // namespace

PyMODINIT_FUNC PyInit_trading_hours() { return host::init_module("tavril.utils.trading_hours", build); }
