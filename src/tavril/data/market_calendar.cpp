// tavril.data.market_calendar: the bundle's trading days as one pandas index of timestamps,
// built once from the stored day numbers and handed out as it is.
#include "host/host.h"

namespace {
using namespace host;

// def __init__(self, f):
//     dates = bcolz.open(f, mode="r")
//     self._dates = pd.Index([pd.Timestamp(str(d)) for d in dates])
// Each day goes through its decimal text and pandas' parser, in stored order.
Ref TradingDatesStore_init(NativeFn *fn, Args &a) {
    Ref pd = global(fn, ID(pd));
    Ref dates = open_table(global(fn, ID(bcolz)), a[1]);
    Ref days = call_method(read_rows(dates, check(PySlice_New(nullptr, nullptr, nullptr))), ID(tolist));
    Ref timestamp = getattr(pd, ID(Timestamp));
    Ref stamps = new_list();
    for (Ref day : iterate(days)) list_append(stamps, call(timestamp, str(day)));
    setattr(a[0], ID(_dates), call(getattr(pd, ID(Index)), stamps));
    return none();
}

// def get_trading_calendar(self):
//     return self._dates
Ref TradingDatesStore_get_trading_calendar(NativeFn *, Args &a) { return getattr(a[0], ID(_dates)); }

void build(Module &m) {
    m.add("bcolz", import_module("bcolz"));
    m.add("pd", import_module("pandas"));
    ClassBuilder store(m, "TradingDatesStore");
    store.method("__init__", "self, f", TradingDatesStore_init);
    store.method("get_trading_calendar", "self", TradingDatesStore_get_trading_calendar);
    m.add("TradingDatesStore", store.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_market_calendar() { return host::init_module("tavril.data.market_calendar", build); }
