// tavril.const: every closed set of values of the engine as an enumeration, and three constants.
#include <Python.h>

#include <vector>

#include "host/classes.h"
#include "host/module.h"

namespace tavril_const {
using host::Args;
using host::NativeFn;
using host::Ref;

PyObject *s_class, *s_name, *s_member_name;

// A member: its name, and its value text when that differs from the name.
struct Member {
    const char *name;
    const char *value = nullptr;
};

struct EnumDef {
    const char *name;
    std::vector<Member> members;
};

const EnumDef EXECUTION_PHASE{"EXECUTION_PHASE",
                              {{"GLOBAL", "[全局]"},
                               {"ON_INIT", "[程序初始化]"},
                               {"BEFORE_TRADING", "[日内交易前]"},
                               {"OPEN_AUCTION", "[集合竞价]"},
                               {"ON_BAR", "[盘中 handle_bar 函数]"},
                               {"ON_TICK", "[盘中 handle_tick 函数]"},
                               {"AFTER_TRADING", "[日内交易后]"},
                               {"FINALIZED", "[程序结束]"},
                               {"SCHEDULED", "[scheduler函数内]"}}};
const EnumDef RUN_TYPE{"RUN_TYPE", {{"BACKTEST"}, {"PAPER_TRADING"}, {"LIVE_TRADING"}}};
// DEFAULT_ACCOUNT_TYPE, the one enumeration with integer values, is built on its own.
const EnumDef ENUMS_AFTER_ACCOUNT_TYPE[] = {
    {"BAR_STATUS", {{"LIMIT_UP"}, {"LIMIT_DOWN"}, {"NORMAL"}, {"ERROR"}}},
    {"MATCHING_TYPE",
     {{"CURRENT_BAR_CLOSE"},
      {"NEXT_BAR_OPEN"},
      {"NEXT_TICK_LAST"},
      {"NEXT_TICK_BEST_OWN"},
      {"NEXT_TICK_BEST_COUNTERPARTY"}}},
    {"ORDER_TYPE", {{"MARKET"}, {"LIMIT"}}},
    {"ORDER_STATUS",
     {{"PENDING_NEW"}, {"ACTIVE"}, {"FILLED"}, {"REJECTED"}, {"PENDING_CANCEL"}, {"CANCELLED"}}},
    {"SIDE", {{"BUY"}, {"SELL"}}},
    {"POSITION_EFFECT", {{"OPEN"}, {"CLOSE"}, {"CLOSE_TODAY"}}},
    {"EXC_TYPE", {{"USER_EXC"}, {"SYSTEM_EXC"}, {"NOTSET"}}},
    {"INSTRUMENT_TYPE",
     {{"CS"},
      {"FUTURE"},
      {"OPTION"},
      {"ETF"},
      {"LOF"},
      {"INDX"},
      {"FENJI_MU"},
      {"FENJI_A"},
      {"FENJI_B"},
      {"PUBLIC_FUND", "PublicFund"}}},
    {"PERSIST_MODE", {{"ON_CRASH"}, {"REAL_TIME"}, {"ON_NORMAL_EXIT"}}},
    {"MARGIN_TYPE", {{"BY_MONEY"}, {"BY_VOLUME"}}},
    {"COMMISSION_TYPE", {{"BY_MONEY"}, {"BY_VOLUME"}}},
    {"EXIT_CODE", {{"EXIT_SUCCESS"}, {"EXIT_USER_ERROR"}, {"EXIT_INTERNAL_ERROR"}}},
    {"HEDGE_TYPE", {{"HEDGE", "hedge"}, {"SPECULATION", "speculation"}, {"ARBITRAGE", "arbitrage"}}},
};
const EnumDef CURRENCY{"CURRENCY",
                       {{"CNY"}, {"USD"}, {"EUR"}, {"HKD"}, {"GBP"}, {"JPY"}, {"KRW"}, {"CAD"},
                        {"AUD"}, {"CHF"}, {"SGD"}, {"MYR"}, {"IDR"}, {"NZD"}, {"VND"}, {"THB"},
                        {"PHP"}}};

const char *const ACCOUNT_TYPE_NAMES[] = {"TOTAL", "BENCHMARK", "STOCK", "FUTURE", "OPTION"};
const char ACCOUNT_TYPE_DOC[] =
    "\n"
    "    *   关于 ACCOUNT_TYPE，目前主要表示为交易账户。STOCK / FUTURE / OPTION 目前均表示为中国 "
    "对应的交易账户。\n"
    "    *   ACCOUNT_TYPE 不区分交易所，比如 A 股区分上海交易所和深圳交易所，但对应的都是一个账户，"
    "因此统一为 STOCK\n"
    "    *   目前暂时不添加其他 DEFAULT_ACCOUNT_TYPE 类型，如果需要增加自定义账户及类型，请参考源码\n"
    "    ";

const char *const NIGHT_TRADING[] = {"CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU",
                                     "AU", "AG", "Y",  "M",  "A",  "B",  "P",  "J",  "JM", "I",
                                     "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA"};

// CustomEnum.__repr__: the run-time class name and the member name, never the value.
PyObject *CustomEnum_repr(NativeFn *, Args &a) {
    Ref cls{PyObject_GetAttr(a[0], s_class)};
    Ref cls_name{cls ? PyObject_GetAttr(cls.get(), s_name) : nullptr};
    Ref member{cls_name ? PyObject_GetAttr(a[0], s_member_name) : nullptr};
    Ref left{member ? PyObject_Str(cls_name.get()) : nullptr};
    Ref right{left ? PyObject_Str(member.get()) : nullptr};
    return right ? PyUnicode_FromFormat("%U.%U", left.get(), right.get()) : nullptr;
}

PyObject *make_enum(PyObject *module, PyObject *base, const EnumDef &def) {
    host::ClassBuilder cls(module, def.name, {base});
    for (const Member &m : def.members) cls.text(m.name, m.value ? m.value : m.name);
    return cls.build();
}

bool bind_enum(PyObject *module, PyObject *base, const EnumDef &def) {
    return host::bind(module, def.name, make_enum(module, base, def));
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tavril.const", nullptr, -1, nullptr};

PyObject *init() {
    static const host::Params self_only{{"self"}};
    s_class = host::intern("__class__");
    s_name = host::intern("__name__");
    s_member_name = host::intern("_name_");
    if (!s_class || !s_name || !s_member_name) return nullptr;

    Ref module{PyModule_Create(&module_def)};
    if (!module) return nullptr;
    PyObject *m = module.get();
    Ref Enum{host::import_from("enum", "Enum")};
    if (!Enum || !host::bind(m, "Enum", Py_NewRef(Enum.get()))) return nullptr;

    Ref custom{host::ClassBuilder(m, "CustomEnum", {Enum.get()})
                   .method("__repr__", self_only, CustomEnum_repr)
                   .build()};
    if (!custom || !host::bind(m, "CustomEnum", Py_NewRef(custom.get()))) return nullptr;
    PyObject *base = custom.get();

    if (!bind_enum(m, base, EXECUTION_PHASE) || !bind_enum(m, base, RUN_TYPE)) return nullptr;
    host::ClassBuilder account(m, "DEFAULT_ACCOUNT_TYPE", {base});
    account.doc(ACCOUNT_TYPE_DOC);
    long number = 0;
    for (const char *name : ACCOUNT_TYPE_NAMES) account.number(name, number++);
    if (!host::bind(m, "DEFAULT_ACCOUNT_TYPE", account.build())) return nullptr;
    for (const EnumDef &def : ENUMS_AFTER_ACCOUNT_TYPE)
        if (!bind_enum(m, base, def)) return nullptr;

    Ref days{host::ClassBuilder(m, "DAYS_CNT")
                 .number("DAYS_A_YEAR", 365)
                 .number("TRADING_DAYS_A_YEAR", 252)
                 .build()};
    if (!host::bind(m, "DAYS_CNT", days.release()) || !bind_enum(m, base, CURRENCY)) return nullptr;
    if (!host::bind(m, "UNDERLYING_SYMBOL_PATTERN", PyUnicode_FromString("([a-zA-Z]+)\\d+")))
        return nullptr;

    constexpr Py_ssize_t n_night = sizeof(NIGHT_TRADING) / sizeof(NIGHT_TRADING[0]);
    Ref night{PyList_New(n_night)};
    if (!night) return nullptr;
    for (Py_ssize_t i = 0; i < n_night; ++i) {
        PyObject *symbol = PyUnicode_FromString(NIGHT_TRADING[i]);
        if (!symbol) return nullptr;
        PyList_SET_ITEM(night.get(), i, symbol);
    }
    if (!host::bind(m, "NIGHT_TRADING_NS", night.release())) return nullptr;
    return module.release();
}

}  // namespace tavril_const

PyMODINIT_FUNC PyInit_const() { return tavril_const::init(); }
