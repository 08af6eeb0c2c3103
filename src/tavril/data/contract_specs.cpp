// tavril.data.contract_specs: margin and commission parameters of the Chinese futures products,
// one record per trading purpose, keyed by underlying symbol.
#include <Python.h>

namespace {

// One product as the exchanges quote it for speculation. Margins are fractions of contract
// value; commissions are money per lot when charged by volume, fractions of turnover otherwise.
struct Product {
    const char *symbol;
    double margin;
    bool by_money;
    double open, close, close_today;
};

// Insertion order is the order readers iterate in.
const Product PRODUCTS[] = {
    {"SM", 0.05, false, 3.0, 3.0, 0.0},
    {"SR", 0.05, false, 3.0, 3.0, 0.0},
    {"JD", 0.08, true, 0.00015, 0.00015, 0.00015},
    {"T", 0.02, false, 3.0, 3.0, 0.0},
    {"P", 0.05, false, 2.5, 2.5, 0.0},
    {"BB", 0.2, true, 0.0001, 0.0001, 0.00005},
    {"RM", 0.05, false, 1.5, 1.5, 0.0},
    {"RS", 0.05, false, 2.0, 2.0, 2.0},
    {"J", 0.05, true, 0.00006, 0.00006, 0.00003},
    {"RI", 0.05, false, 2.5, 2.5, 2.5},
    {"ER", 0.05, false, 2.5, 2.5, 2.5},
    {"L", 0.05, false, 2.0, 2.0, 0.0},
    {"PP", 0.05, true, 0.00005, 0.00005, 0.000025},
    {"SN", 0.05, false, 3.0, 3.0, 0.0},
    {"I", 0.05, true, 0.00006, 0.00006, 0.00003},
    {"TA", 0.05, false, 3.0, 3.0, 3.0},
    {"AL", 0.05, false, 3.0, 3.0, 0.0},
    {"ZC", 0.05, false, 4.0, 4.0, 0.0},
    {"TC", 0.05, false, 4.0, 4.0, 0.0},
    {"LR", 0.05, false, 3.0, 3.0, 0.0},
    {"RU", 0.08, true, 0.000045, 0.000045, 0.000045},
    {"M", 0.05, false, 1.5, 1.5, 0.0},
    {"TF", 0.012, false, 3.0, 3.0, 3.0},
    {"MA", 0.07, false, 1.4, 1.4, 0.0},
    {"ME", 0.07, false, 1.4, 1.4, 0.0},
    {"WR", 0.2, true, 0.00004, 0.00004, 0.00004},
    {"RB", 0.06, true, 0.000045, 0.000045, 0.0},
    {"C", 0.05, false, 1.2, 1.2, 0.0},
    {"JR", 0.05, false, 3.0, 3.0, 3.0},
    {"SF", 0.05, false, 3.0, 3.0, 0.0},
    {"OI", 0.05, false, 2.5, 2.5, 0.0},
    {"RO", 0.05, false, 2.5, 2.5, 0.0},
    {"CF", 0.05, false, 4.3, 4.3, 0.0},
    {"BU", 0.07, true, 0.00003, 0.00003, 0.0},
    {"JM", 0.05, true, 0.00006, 0.00006, 0.00003},
    {"IH", 0.4, true, 0.000023, 0.000023, 0.0023},
    {"FG", 0.05, false, 3.0, 3.0, 0.0},
    {"PM", 0.05, false, 5.0, 5.0, 5.0},
    {"FB", 0.2, true, 0.0001, 0.0001, 0.00005},
    {"CS", 0.05, false, 1.5, 1.5, 0.0},
    {"B", 0.05, false, 2.0, 2.0, 2.0},
    {"IC", 0.4, true, 0.000023, 0.000023, 0.0023},
    {"WH", 0.05, false, 2.5, 2.5, 0.0},
    {"WS", 0.05, false, 2.5, 2.5, 0.0},
    {"FU", 0.2, true, 0.00002, 0.00002, 0.00002},
    {"AU", 0.06, false, 10.0, 10.0, 0.0},
    {"CU", 0.08, true, 0.000025, 0.000025, 0.0},
    {"V", 0.05, false, 2.0, 2.0, 0.0},
    {"Y", 0.05, false, 2.5, 2.5, 0.0},
    {"AG", 0.08, true, 0.00005, 0.00005, 0.0},
    {"PB", 0.05, true, 0.00004, 0.00004, 0.0},
    {"IF", 0.4, true, 0.000023, 0.000023, 0.0023},
    {"A", 0.05, false, 2.0, 2.0, 0.0},
    {"NI", 0.07, false, 6.0, 6.0, 0.0},
    {"HC", 0.06, true, 0.00004, 0.00004, 0.0},
    {"ZN", 0.06, false, 3.0, 3.0, 0.0},
    {"SC", 0.07, false, 20.0, 20.0, 0.0},
};

// Hedgers in the stock-index products post half the margin and pay other rates.
const Product INDEX_HEDGE = {nullptr, 0.2, true, 0.000025, 0.000025, 0.000115};
const char *const INDEX_PRODUCTS[] = {"IF", "IH", "IC"};

// Products whose arbitrage positions carry the hedge margin; every other product's arbitrage
// record drops the margin.
const char *const MARGINED_ARBITRAGE[] = {"T", "TF", "SC", "IF", "IH", "IC"};

}  // namespace
