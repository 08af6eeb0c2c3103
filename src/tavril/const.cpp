// tavril.const: every closed set of values of the engine as an enumeration, and three constants.
#include <vector>

#include "host/host.h"

namespace {
using namespace host;

// A member: its name, and its value text when that differs from the name.
struct Member {
    // Both pointers refer to string literals in the tables below, so nothing here is owned or
    // freed.
    const char *name;
    // Left null by a one-item entry such as {"BACKTEST"}; add_enum then uses the name as the
    // value. {"PUBLIC_FUND", "PublicFund"} sets it, so that member's value is the text PublicFund.
    const char *value = nullptr;
};

// One text-valued enumeration as plain data; add_enum turns it into a Python class during module
// initialisation, and no Python object exists before that.
struct EnumDef {
    const char *name;
    std::vector<Member> members;
};

// These values are display texts that differ from the names, so looking a phase up by value needs
// the bracketed text, while lookup by name uses GLOBAL, ON_INIT and so on. The values must stay
// distinct, because Python's Enum turns a repeated value into an alias of the earlier member.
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

// The position in this array becomes the member's integer value, so inserting or reordering names
// renumbers the ones behind them.
const char *const ACCOUNT_TYPE_NAMES[] = {"TOTAL", "BENCHMARK", "STOCK", "FUTURE", "OPTION"};
const char ACCOUNT_TYPE_DOC[] =
    "\n"
    "    *   关于 ACCOUNT_TYPE，目前主要表示为交易账户。STOCK / FUTURE / OPTION 目前均表示为中国 "
    "对应的交易账户。\n"
    "    *   ACCOUNT_TYPE 不区分交易所，比如 A 股区分上海交易所和深圳交易所，但对应的都是一个账户，"
    "因此统一为 STOCK\n"
    "    *   目前暂时不添加其他 DEFAULT_ACCOUNT_TYPE 类型，如果需要增加自定义账户及类型，请参考源码\n"
    "    ";

// Plain texts, compared with their case; build copies them in this order into a Python list.
const char *const NIGHT_TRADING[] = {"CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU",
                                     "AU", "AG", "Y",  "M",  "A",  "B",  "P",  "J",  "JM", "I",
                                     "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA"};

// CustomEnum.__repr__: "{}.{}".format(self.__class__.__name__, self._name_) — the run-time
// class name and the member name, never the value.
Ref CustomEnum_repr(NativeFn *, Args &a) {
    // The class is read from the member itself, so one function serves every enumeration derived
    // from CustomEnum. INSTRUMENT_TYPE.PUBLIC_FUND prints as exactly that, without its value
    // PublicFund.
    Ref cls = getattr(a[0], ID(__class__));
    Ref cls_name = getattr(cls, ID(__name__));
    Ref member = getattr(a[0], ID(_name_));
    // The %U format takes only str objects, hence the conversion; both references must stay alive
    // until the text is built.
    Ref left = str(cls_name);
    Ref right = str(member);
    return check(PyUnicode_FromFormat("%U.%U", left.get(), right.get()));
}

// Builds one enumeration on top of `base` and publishes it in the module under the same name that
// the class carries, which keeps its repr and its import name in step.
void add_enum(Module &m, PyObject *base, const EnumDef &def) {
    ClassBuilder cls(m, def.name, {base});
    for (const Member &member : def.members) cls.text(member.name, member.value ? member.value : member.name);
    m.add(def.name, cls.build());
}

void build(Module &m) {
    Ref Enum = import_from("enum", "Enum");
    m.add("Enum", Enum);

    // CustomEnum has to come first and stay without members: the enumerations derive from it to
    // share its repr, and Python refuses to subclass an Enum that already has members.
    ClassBuilder custom(m, "CustomEnum", {Enum});
    custom.method("__repr__", "self", CustomEnum_repr);
    Ref base = custom.build();
    m.add("CustomEnum", base);

    add_enum(m, base.get(), EXECUTION_PHASE);
    add_enum(m, base.get(), RUN_TYPE);
    ClassBuilder account(m, "DEFAULT_ACCOUNT_TYPE", {base});
    account.doc(ACCOUNT_TYPE_DOC);
    // Counts up from 0 along the names: TOTAL is 0, BENCHMARK 1, STOCK 2, FUTURE 3 and OPTION 4.
    long long number = 0;
    for (const char *name : ACCOUNT_TYPE_NAMES) account.number(name, number++);
    m.add("DEFAULT_ACCOUNT_TYPE", account.build());
    for (const EnumDef &def : ENUMS_AFTER_ACCOUNT_TYPE) add_enum(m, base.get(), def);

    // Built without the enum base, so DAYS_CNT.DAYS_A_YEAR is a plain number that can be used in
    // arithmetic directly, with no .value.
    ClassBuilder days(m, "DAYS_CNT");
    days.number("DAYS_A_YEAR", 365);
    days.number("TRADING_DAYS_A_YEAR", 252);
    m.add("DAYS_CNT", days.build());
    add_enum(m, base.get(), CURRENCY);
    // Stored as text, not as a compiled expression. The doubled backslash reaches Python as \d, so
    // matching RB1710 captures RB in group 1, while letters with no digit behind them do not
    // match.
    m.add("UNDERLYING_SYMBOL_PATTERN", new_text("([a-zA-Z]+)\\d+"));

    Ref night = new_list();
    for (const char *symbol : NIGHT_TRADING) list_append(night, new_text(symbol));
    m.add("NIGHT_TRADING_NS", night);
}

}  // namespace

PyMODINIT_FUNC PyInit_const() { return host::init_module("tavril.const", build); }
