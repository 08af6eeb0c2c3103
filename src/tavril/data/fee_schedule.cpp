// tavril.data.fee_schedule: subscription ("Buy") and redemption ("Sell") fee rates of public
// open-end funds, keyed by fund type.
#include <Python.h>

namespace {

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

}  // namespace
