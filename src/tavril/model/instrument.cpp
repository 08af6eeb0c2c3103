// tavril.model.instrument: the instrument record over one bundle record, and the sector and
// industry tables that classify stocks.
#include "host/class_method.h"
#include "host/getter.h"
#include "host/host.h"
#include "host/probed_global.h"
#include "host/unpack.h"

namespace {
using namespace host;

// ---- Instrument -----------------------------------------------------------------------------

// Environment.get_instance(), through the name bound in this module at the time of the call.
DictProbe environment_probe;
Ref environment(NativeFn *fn) {
    return call_class_method(global(fn, ID(Environment), environment_probe), ID(get_instance));
}

// @staticmethod
// def _fix_date(ds, dflt):
//     if ds == "0000-00-00":
//         return dflt
//     year, month, day = ds.split("-")
//     return datetime.datetime(int(year), int(month), int(day))
Ref Instrument_fix_date(NativeFn *fn, Args &a) {
    if (eq(a[0], IDS("0000-00-00"))) return Ref::borrow(a[1]);
    Ref parts = unpack(call_method(a[0], ID(split), IDS("-")), 3);
    Ref datetime = getattr(global(fn, ID(datetime)), ID(datetime));
    Ref year = check(PyNumber_Long(PyTuple_GET_ITEM(parts.get(), 0)));
    Ref month = check(PyNumber_Long(PyTuple_GET_ITEM(parts.get(), 1)));
    Ref day = check(PyNumber_Long(PyTuple_GET_ITEM(parts.get(), 2)));
    return call(datetime, year, month, day);
}

// if key in dic:
//     setattr(self, key, self._fix_date(getattr(self, key), getattr(self, default)))
void fix_date_of(PyObject *self, PyObject *dic, PyObject *key, PyObject *default_name) {
    if (!contains(dic, key)) return;
    Ref fixed = call_method(self, ID(_fix_date), getattr(self, key), getattr(self, default_name));
    setattr(self, key, fixed);
}

// The record becomes the instance's attribute dict itself, so that every holder of the record
// sees the converted dates and any attribute set later.
Ref Instrument_init(NativeFn *, Args &a) {
    PyObject *self = a[0];
    setattr(self, IDS("__dict__"), a[1]);
    Ref dic = getattr(self, IDS("__dict__"));
    fix_date_of(self, dic.get(), ID(listed_date), ID(DEFAULT_LISTED_DATE));
    fix_date_of(self, dic.get(), ID(de_listed_date), ID(DEFAULT_DE_LISTED_DATE));
    fix_date_of(self, dic.get(), ID(maturity_date), ID(DEFAULT_DE_LISTED_DATE));
    return none();
}

// "{}({})".format(type(self).__name__,
//                 ", ".join("{}={}".format(k, repr(v)) for k, v in self.__dict__.items()))
Ref Instrument_repr(NativeFn *, Args &a) {
    Ref items = call_method(getattr(a[0], IDS("__dict__")), ID(items));
    Ref pieces = new_list();
    // The host's `for` over the live items: a __repr__ that changes the record ends the walk with
    // the host's "dictionary changed size during iteration".
    for (Ref pair : iterate(items)) {
        Ref kv = unpack(pair, 2);
        Ref key = format(PyTuple_GET_ITEM(kv.get(), 0));
        Ref value = repr(PyTuple_GET_ITEM(kv.get(), 1));
        list_append(pieces, check(PyUnicode_FromFormat("%U=%U", key.get(), value.get())));
    }
    Ref name = format(getattr(type_of(a[0]), ID(__name__)));
    Ref joined = check(PyUnicode_Join(IDS(", "), pieces.get()));
    return check(PyUnicode_FromFormat("%U(%U)", name.get(), joined.get()));
}

// @property
// def listing(self):
//     now = Environment.get_instance().calendar_dt
//     return self.listed_date <= now <= self.de_listed_date
// Where the environment keeps its times, and records built alike keep their dates, is
// remembered by these probes for the views' reads.
DictProbe calendar_dt_probe, trading_dt_probe, listed_date_probe, de_listed_date_probe,
    maturity_date_probe;

Ref Instrument_listing(NativeFn *fn, PyObject *self) {
    Ref now = attr(environment(fn), ID(calendar_dt), calendar_dt_probe);
    Ref listed_date = attr(self, ID(listed_date), listed_date_probe);
    Ref listed = check(PyObject_RichCompare(listed_date.get(), now.get(), Py_LE));
    if (!truth(listed)) return listed;
    Ref de_listed_date = attr(self, ID(de_listed_date), de_listed_date_probe);
    return check(PyObject_RichCompare(now.get(), de_listed_date.get(), Py_LE));
}

Ref date_of(Obj datetime) { return call_method(datetime, ID(date)); }

// def days_from_listed(self):
//     if self.listed_date == self.DEFAULT_LISTED_DATE:
//         return -1
//     date = Environment.get_instance().trading_dt.date()
//     if self.de_listed_date.date() < date:
//         return -1
//     ipo_days = (date - self.listed_date.date()).days
//     return ipo_days if ipo_days >= 0 else -1
Ref Instrument_days_from_listed(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref listed_date = attr(self, ID(listed_date), listed_date_probe);
    if (eq(listed_date, getattr(self, ID(DEFAULT_LISTED_DATE)))) return new_int(-1);
    Ref date = date_of(attr(environment(fn), ID(trading_dt), trading_dt_probe));
    if (compare(date_of(attr(self, ID(de_listed_date), de_listed_date_probe)), date, Py_LT))
        return new_int(-1);
    Ref listed_day = date_of(attr(self, ID(listed_date), listed_date_probe));
    Ref span = check(PyNumber_Subtract(date.get(), listed_day.get()));
    Ref days = getattr(span, ID(days));
    return compare(days, new_int(0), Py_GE) ? std::move(days) : new_int(-1);
}

// @property
// def enum_type(self):
//     return instrument_type_str2enum(self.type)
Ref Instrument_enum_type(NativeFn *fn, PyObject *self) {
    return call(global(fn, ID(instrument_type_str2enum)), getattr(self, ID(type)));
}

// def days_to_expire(self):
//     if self.type != "Future":
//         return -1
//     tail = self.order_book_id[-2:]
//     if tail == "88" or tail == "99":    # the continuous and dominant pseudo-contracts
//         return -1
//     date = Environment.get_instance().trading_dt.date()
//     days = (self.maturity_date.date() - date).days
//     return -1 if days < 0 else days
Ref Instrument_days_to_expire(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    if (compare(getattr(self, ID(type)), IDS("Future"), Py_NE)) return new_int(-1);
    Ref last_two = check(PySlice_New(new_int(-2).get(), nullptr, nullptr));
    Ref tail = getitem(getattr(self, ID(order_book_id)), last_two);
    if (eq(tail, IDS("88")) || eq(tail, IDS("99"))) return new_int(-1);
    Ref date = date_of(attr(environment(fn), ID(trading_dt), trading_dt_probe));
    Ref maturity_day = date_of(attr(self, ID(maturity_date), maturity_date_probe));
    Ref span = check(PyNumber_Subtract(maturity_day.get(), date.get()));
    Ref days = getattr(span, ID(days));
    return compare(days, new_int(0), Py_LT) ? new_int(-1) : std::move(days);
}

// ---- sector and industry rows ---------------------------------------------------------------

// Each row class keeps its values in its own class-private fields.
Ref SectorCodeItem_init(NativeFn *, Args &a) {
    setattr(a[0], IDS("_SectorCodeItem__cn"), a[1]);
    setattr(a[0], IDS("_SectorCodeItem__en"), a[2]);
    setattr(a[0], IDS("_SectorCodeItem__name"), a[3]);
    return none();
}

Ref SectorCodeItem_cn(NativeFn *, Args &a) { return getattr(a[0], IDS("_SectorCodeItem__cn")); }
Ref SectorCodeItem_en(NativeFn *, Args &a) { return getattr(a[0], IDS("_SectorCodeItem__en")); }
Ref SectorCodeItem_name(NativeFn *, Args &a) { return getattr(a[0], IDS("_SectorCodeItem__name")); }

// "{}: {}, {}".format(self.__name, self.__en, self.__cn)
Ref SectorCodeItem_repr(NativeFn *, Args &a) {
    return call_method(IDS("{}: {}, {}"), ID(format), getattr(a[0], IDS("_SectorCodeItem__name")),
                       getattr(a[0], IDS("_SectorCodeItem__en")),
                       getattr(a[0], IDS("_SectorCodeItem__cn")));
}

Ref IndustryCodeItem_init(NativeFn *, Args &a) {
    setattr(a[0], IDS("_IndustryCodeItem__code"), a[1]);
    setattr(a[0], IDS("_IndustryCodeItem__name"), a[2]);
    return none();
}

Ref IndustryCodeItem_code(NativeFn *, Args &a) { return getattr(a[0], IDS("_IndustryCodeItem__code")); }
Ref IndustryCodeItem_name(NativeFn *, Args &a) { return getattr(a[0], IDS("_IndustryCodeItem__name")); }

// "{0}:{1}".format(self.__code, self.__name)
Ref IndustryCodeItem_repr(NativeFn *, Args &a) {
    return call_method(IDS("{0}:{1}"), ID(format), getattr(a[0], IDS("_IndustryCodeItem__code")),
                       getattr(a[0], IDS("_IndustryCodeItem__name")));
}

// The ten sectors of the Global Industry Classification Standard: key, English and Chinese name.
struct SectorRow {
    const char *name, *en, *cn;
};
const SectorRow SECTORS[] = {
    {"Energy", "energy", "能源"},
    {"Materials", "materials", "原材料"},
    {"ConsumerDiscretionary", "consumer discretionary", "非必需消费品"},
    {"ConsumerStaples", "consumer staples", "必需消费品"},
    {"HealthCare", "health care", "医疗保健"},
    {"Financials", "financials", "金融"},
    {"InformationTechnology", "information technology", "信息技术"},
    {"TelecommunicationServices", "telecommunication services", "电信服务"},
    {"Utilities", "utilities", "公共服务"},
    {"Industrials", "industrials", "工业"},
};

// The ninety divisions of the securities regulator's 2012 industry classification of listed
// companies: sections A to S, divisions numbered 01 to 90 in one sequence. The names keep the
// wording instruments are classified under, connectives included ("及" or "和", "其它" or "其他").
struct IndustryRow {
    const char *code, *name;
};
const IndustryRow INDUSTRIES[] = {
    {"A01", "农业"},
    {"A02", "林业"},
    {"A03", "畜牧业"},
    {"A04", "渔业"},
    {"A05", "农、林、牧、渔服务业"},
    {"B06", "煤炭开采和洗选业"},
    {"B07", "石油和天然气开采业"},
    {"B08", "黑色金属矿采选业"},
    {"B09", "有色金属矿采选业"},
    {"B10", "非金属矿采选业"},
    {"B11", "开采辅助活动"},
    {"B12", "其他采矿业"},
    {"C13", "农副食品加工业"},
    {"C14", "食品制造业"},
    {"C15", "酒、饮料和精制茶制造业"},
    {"C16", "烟草制品业"},
    {"C17", "纺织业"},
    {"C18", "纺织服装、服饰业"},
    {"C19", "皮革、毛皮、羽毛及其制品和制鞋业"},
    {"C20", "木材加工及木、竹、藤、棕、草制品业"},
    {"C21", "家具制造业"},
    {"C22", "造纸及纸制品业"},
    {"C23", "印刷和记录媒介复制业"},
    {"C24", "文教、工美、体育和娱乐用品制造业"},
    {"C25", "石油加工、炼焦及核燃料加工业"},
    {"C26", "化学原料及化学制品制造业"},
    {"C27", "医药制造业"},
    {"C28", "化学纤维制造业"},
    {"C29", "橡胶和塑料制品业"},
    {"C30", "非金属矿物制品业"},
    {"C31", "黑色金属冶炼及压延加工业"},
    {"C32", "有色金属冶炼和压延加工业"},
    {"C33", "金属制品业"},
    {"C34", "通用设备制造业"},
    {"C35", "专用设备制造业"},
    {"C36", "汽车制造业"},
    {"C37", "铁路、船舶、航空航天和其它运输设备制造业"},
    {"C38", "电气机械及器材制造业"},
    {"C39", "计算机、通信和其他电子设备制造业"},
    {"C40", "仪器仪表制造业"},
    {"C41", "其他制造业"},
    {"C42", "废弃资源综合利用业"},
    {"C43", "金属制品、机械和设备修理业"},
    {"D44", "电力、热力生产和供应业"},
    {"D45", "燃气生产和供应业"},
    {"D46", "水的生产和供应业"},
    {"E47", "房屋建筑业"},
    {"E48", "土木工程建筑业"},
    {"E49", "建筑安装业"},
    {"E50", "建筑装饰和其他建筑业"},
    {"F51", "批发业"},
    {"F52", "零售业"},
    {"G53", "铁路运输业"},
    {"G54", "道路运输业"},
    {"G55", "水上运输业"},
    {"G56", "航空运输业"},
    {"G57", "管道运输业"},
    {"G58", "装卸搬运和运输代理业"},
    {"G59", "仓储业"},
    {"G60", "邮政业"},
    {"H61", "住宿业"},
    {"H62", "餐饮业"},
    {"I63", "电信、广播电视和卫星传输服务"},
    {"I64", "互联网和相关服务"},
    {"I65", "软件和信息技术服务业"},
    {"J66", "货币金融服务"},
    {"J67", "资本市场服务"},
    {"J68", "保险业"},
    {"J69", "其他金融业"},
    {"K70", "房地产业"},
    {"L71", "租赁业"},
    {"L72", "商务服务业"},
    {"M73", "研究和试验发展"},
    {"M74", "专业技术服务业"},
    {"M75", "科技推广和应用服务业"},
    {"N76", "水利管理业"},
    {"N77", "生态保护和环境治理业"},
    {"N78", "公共设施管理业"},
    {"O79", "居民服务业"},
    {"O80", "机动车、电子产品和日用产品修理业"},
    {"O81", "其他服务业"},
    {"P82", "教育"},
    {"Q83", "卫生"},
    {"Q84", "社会工作"},
    {"R85", "新闻和出版业"},
    {"R86", "广播、电视、电影和影视录音制作业"},
    {"R87", "文化艺术业"},
    {"R88", "体育"},
    {"R89", "娱乐业"},
    {"S90", "综合"},
};

// ---- module ---------------------------------------------------------------------------------

void build(Module &m) {
    m.add("six", import_module("six"));
    m.add("datetime", import_module("datetime"));
    m.add("Environment", import_from("tavril.environment", "Environment"));
    m.add("instrument_type_str2enum", import_from("tavril.utils", "instrument_type_str2enum"));

    ClassBuilder instrument(m, "Instrument");
    instrument.value("DEFAULT_LISTED_DATE", new_datetime(1990, 1, 1));
    instrument.value("DEFAULT_DE_LISTED_DATE", new_datetime(2999, 12, 31));
    instrument.staticmethod("_fix_date", "ds, dflt", Instrument_fix_date);
    instrument.method("__init__", "self, dic", Instrument_init);
    instrument.method("__repr__", "self", Instrument_repr);
    getter_property<Instrument_listing>(instrument, "listing");
    instrument.method("days_from_listed", "self", Instrument_days_from_listed);
    getter_property<Instrument_enum_type>(instrument, "enum_type");
    instrument.method("days_to_expire", "self", Instrument_days_to_expire);
    m.add("Instrument", instrument.build());

    ClassBuilder sector_item(m, "SectorCodeItem");
    sector_item.method("__init__", "self, cn, en, name", SectorCodeItem_init);
    sector_item.property("cn", SectorCodeItem_cn);
    sector_item.property("en", SectorCodeItem_en);
    sector_item.property("name", SectorCodeItem_name);
    sector_item.method("__repr__", "self", SectorCodeItem_repr);
    m.add("SectorCodeItem", sector_item.build());

    // Each row is made while its table's body runs, through the row class the module holds then.
    ClassBuilder sectors(m, "SectorCode");
    for (const SectorRow &row : SECTORS) {
        Ref item_class = getattr(m.get(), ID(SectorCodeItem));
        sectors.value(row.name, call(item_class, new_text(row.cn), new_text(row.en), new_text(row.name)));
    }
    m.add("SectorCode", sectors.build());

    ClassBuilder industry_item(m, "IndustryCodeItem");
    industry_item.method("__init__", "self, code, name", IndustryCodeItem_init);
    industry_item.property("code", IndustryCodeItem_code);
    industry_item.property("name", IndustryCodeItem_name);
    industry_item.method("__repr__", "self", IndustryCodeItem_repr);
    m.add("IndustryCodeItem", industry_item.build());

    ClassBuilder industries(m, "IndustryCode");
    for (const IndustryRow &row : INDUSTRIES) {
        Ref item_class = getattr(m.get(), ID(IndustryCodeItem));
        industries.value(row.code, call(item_class, new_text(row.code), new_text(row.name)));
    }
    m.add("IndustryCode", industries.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_instrument() { return host::init_module("tavril.model.instrument", build); }
