// tavril.data.fee_schedule: subscription ("Buy") and redemption ("Sell") fee rates of public
// open-end funds, keyed by fund type.
#include "host/host.h"

namespace {
using namespace host;

// Fund types that charge nothing hold the integer 0, which readers hand on as it is.
struct FundType {
    const char *name;
    bool charged;
    double buy, sell;
};

const FundType FUND_TYPES[] = {
    {"Hybrid", true, 0.015, 0.005},     {"Stock", true, 0.015, 0.005},
    {"Bond", true, 0.006, 0.005},       {"StockIndex", true, 0.01, 0.005},
    {"BondIndex", true, 0.01, 0.005},   {"QDII", true, 0.015, 0.005},
    {"Other", false, 0.0, 0.0},         {"Related", false, 0.0, 0.0},
};

Ref rate(const FundType &f, double value) { return f.charged ? new_float(value) : new_int(0); }

void build(Module &m) {
    Ref table = new_dict();
    for (const FundType &f : FUND_TYPES)
        setitem(table, new_text(f.name), dict({{ID(Buy), rate(f, f.buy)}, {ID(Sell), rate(f, f.sell)}}));
    m.add("FEE_SCHEDULE", table);
}

}  // namespace

PyMODINIT_FUNC PyInit_fee_schedule() { return host::init_module("tavril.data.fee_schedule", build); }
