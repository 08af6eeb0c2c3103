// tavril.data.contract_specs: margin and commission parameters of the Chinese futures products,
// one record per trading purpose, keyed by underlying symbol.
#include <cstring>

#include "host/host.h"

namespace {
using namespace host;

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

template <std::size_t N>
bool listed(const char *symbol, const char *const (&symbols)[N]) {
    for (const char *s : symbols)
        if (std::strcmp(s, symbol) == 0) return true;
    return false;
}

// One record, a dict of its own even where the figures repeat; the key order is the one
// readers see. `margin` is the product's, or 0.0 in a record that carries no margin.
Ref record(const Product &p, double margin, PyObject *margin_type, PyObject *COMMISSION_TYPE) {
    Ref commission_type = getattr(COMMISSION_TYPE, p.by_money ? ID(BY_MONEY) : ID(BY_VOLUME));
    return dict({{ID(short_margin_ratio), new_float(margin)},
                 {ID(close_commission_today_ratio), new_float(p.close_today)},
                 {ID(commission_type), commission_type},
                 {ID(close_commission_ratio), new_float(p.close)},
                 {ID(margin_type), margin_type},
                 {ID(long_margin_ratio), new_float(margin)},
                 {ID(open_commission_ratio), new_float(p.open)}});
}

// {"hedge": ..., "speculation": ..., "arbitrage": ...}
Ref entry(const Product &p, PyObject *COMMISSION_TYPE, PyObject *MARGIN_TYPE) {
    Ref by_money = getattr(MARGIN_TYPE, ID(BY_MONEY));
    const Product &hedge = listed(p.symbol, INDEX_PRODUCTS) ? INDEX_HEDGE : p;
    Ref hedge_record = record(hedge, hedge.margin, by_money.get(), COMMISSION_TYPE);
    Ref speculation = record(p, p.margin, by_money.get(), COMMISSION_TYPE);
    Ref arbitrage = listed(p.symbol, MARGINED_ARBITRAGE)
                        ? record(hedge, hedge.margin, by_money.get(), COMMISSION_TYPE)
                        : record(p, 0.0, Py_None, COMMISSION_TYPE);
    return dict({{ID(hedge), hedge_record}, {ID(speculation), speculation}, {ID(arbitrage), arbitrage}});
}

void build(Module &m) {
    Ref COMMISSION_TYPE = import_from("tavril.const", "COMMISSION_TYPE");
    Ref MARGIN_TYPE = import_from("tavril.const", "MARGIN_TYPE");
    m.add("COMMISSION_TYPE", COMMISSION_TYPE);
    m.add("MARGIN_TYPE", MARGIN_TYPE);

    Ref table = new_dict();
    for (const Product &p : PRODUCTS)
        setitem(table, new_text(p.symbol), entry(p, COMMISSION_TYPE.get(), MARGIN_TYPE.get()));
    m.add("CN_FUTURE_INFO", table);
}

}  // namespace

PyMODINIT_FUNC PyInit_contract_specs() { return host::init_module("tavril.data.contract_specs", build); }
