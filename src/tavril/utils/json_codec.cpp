// tavril.utils.json_codec: maps holding dates, date-times and enumeration members to JSON text and
// back. Each such value travels as a marker object: {"__date__": true, "as_str": "20240102"}.
#include "core/stamp_text.h"
#include "host/host.h"

namespace tavril_json_codec {
using namespace host;

const char kDateTimeFormat[] = "%Y%m%dT%H:%M:%S.%f";
const char kDateFormat[] = "%Y%m%d";
const char kUnserializable[] = "Unserializable object {} of type {}";
const char kBadEnumMarker[] = "__enum__ marker %R names no member of an enumeration of tavril.const";

Ref convert_dict_to_json(NativeFn *fn, Args &a) {
    // json.dumps(dict_obj, default=custom_encode)
    Ref dumps = getattr(global(fn, ID(json)), ID(dumps));
    return call_kw(dumps, {a[0]}, {{ID(default), global(fn, ID(custom_encode))}});
}

Ref convert_json_to_dict(NativeFn *fn, Args &a) {
    // json.loads(json_str, object_hook=custom_decode)
    Ref loads = getattr(global(fn, ID(json)), ID(loads));
    return call_kw(loads, {a[0]}, {{ID(object_hook), global(fn, ID(custom_decode))}});
}

Ref marker(PyObject *key, Obj text) { return dict({{key, Py_True}, {ID(as_str), text}}); }

// obj.strftime(format), written here for the host's own date-times and dates with a four-digit
// year, whose text strftime fixes; any other object's own strftime answers.
Ref date_time_text(PyObject *obj) {
    if (is_exact_datetime(obj)) {
        const core::DateTime t = date_parts(obj);
        if (core::has_four_digit_year(core::date_of(t))) {
            char text[core::kDateTimeTextLength];
            core::write_date_time_text(t, microsecond(obj), text);
            return new_text(std::string_view(text, sizeof text));
        }
    }
    return call_method(obj, ID(strftime), IDS(kDateTimeFormat));
}

Ref date_text(PyObject *obj) {
    if (is_exact_date(obj)) {
        const core::Date d = core::date_of(date_parts(obj));
        if (core::has_four_digit_year(d)) {
            char text[core::kDateTextLength];
            core::write_date_text(d, text);
            return new_text(std::string_view(text, sizeof text));
        }
    }
    return call_method(obj, ID(strftime), IDS(kDateFormat));
}

Ref custom_encode(NativeFn *fn, Args &a) {
    PyObject *obj = a[0];
    Ref datetime_module = global(fn, ID(datetime));
    if (isinstance(obj, getattr(datetime_module, ID(datetime)))) return marker(ID(__datetime__), date_time_text(obj));
    if (isinstance(obj, getattr(datetime_module, ID(date)))) return marker(ID(__date__), date_text(obj));
    if (isinstance(obj, getattr(global(fn, ID(const)), ID(CustomEnum)))) return marker(ID(__enum__), str(obj));
    Ref message = call_method(IDS(kUnserializable), ID(format), obj, type_of(obj));
    raise(PyExc_TypeError, "%U", message.get());
}

const char *ascii_text(PyObject *text, std::size_t &length) {
    if (!PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text)) return nullptr;
    length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    return reinterpret_cast<const char *>(PyUnicode_DATA(text));
}

// datetime.datetime.strptime(obj["as_str"], "%Y%m%dT%H:%M:%S.%f"). While the module global
// `datetime` still gives the host's class, the canonical text is read here; strptime reads any
// other text and raises its own errors.
Ref decode_date_time(Obj datetime_class, PyObject *obj) {
    if (!is_datetime_class(datetime_class))
        return call(getattr(datetime_class, ID(strptime)), getitem(obj, ID(as_str)), IDS(kDateTimeFormat));
    Ref text = getitem(obj, ID(as_str));
    std::size_t length = 0;
    core::DateTime t;
    int micro = 0;
    if (const char *chars = ascii_text(text.get(), length); chars && core::read_date_time_text(chars, length, t, micro))
        return new_datetime(t.year, t.month, t.day, t.hour, t.minute, t.second, micro);
    return call_method(datetime_class, ID(strptime), text, IDS(kDateTimeFormat));
}

// datetime.datetime.strptime(obj["as_str"], "%Y%m%d").date()
Ref decode_date(Obj datetime_class, PyObject *obj) {
    if (!is_datetime_class(datetime_class)) {
        Ref strptime = getattr(datetime_class, ID(strptime));
        return call_method(call(strptime, getitem(obj, ID(as_str)), IDS(kDateFormat)), ID(date));
    }
    Ref text = getitem(obj, ID(as_str));
    std::size_t length = 0;
    core::Date d;
    if (const char *chars = ascii_text(text.get(), length); chars && core::read_date_text(chars, length, d))
        return new_date(d.year, d.month, d.day);
    return call_method(call_method(datetime_class, ID(strptime), text, IDS(kDateFormat)), ID(date));
}

// text.find(".", start)
Py_ssize_t find_dot(PyObject *text, Py_ssize_t start) {
    const Py_ssize_t at = PyUnicode_FindChar(text, '.', start, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) fail();
    return at;
}

// enum_name, member_name = text.split(".")
// A text is split here; any other object splits itself, with the host's errors.
std::pair<Ref, Ref> enum_names(PyObject *text) {
    if (!PyUnicode_Check(text)) return unpack_pair(call_method(text, ID(split), IDS(".")));
    const Py_ssize_t dot = find_dot(text, 0);
    if (dot < 0 || find_dot(text, dot + 1) >= 0) raise(PyExc_ValueError, kBadEnumMarker, text);
    return {check(PyUnicode_Substring(text, 0, dot)),
            check(PyUnicode_Substring(text, dot + 1, PyUnicode_GET_LENGTH(text)))};
}

// enum_name, member_name = obj["as_str"].split(".")
// return getattr(getattr(const, enum_name), member_name)
// A name that does not exist fails as its look-up does. The text of a marker comes from outside,
// so a name that does exist must give an enumeration of `const` and one of its members: no other
// attribute ("SIDE.mro", "Enum.__subclasses__") may answer it.
Ref decode_enum(NativeFn *fn, PyObject *obj) {
    Ref text = getitem(obj, ID(as_str));
    auto [enum_name, member_name] = enum_names(text.get());
    Ref const_module = global(fn, ID(const));
    Ref enumeration = getattr(const_module, enum_name);
    if (!PyType_Check(enumeration.get()) || !issubclass(enumeration, getattr(const_module, ID(CustomEnum))))
        raise(PyExc_ValueError, kBadEnumMarker, text.get());
    Ref member = getattr(enumeration, member_name);
    if (!isinstance(member, enumeration)) raise(PyExc_ValueError, kBadEnumMarker, text.get());
    return member;
}

Ref custom_decode(NativeFn *fn, Args &a) {
    PyObject *obj = a[0];
    if (contains(obj, ID(__datetime__)))
        return decode_date_time(getattr(global(fn, ID(datetime)), ID(datetime)), obj);
    if (contains(obj, ID(__date__))) return decode_date(getattr(global(fn, ID(datetime)), ID(datetime)), obj);
    if (contains(obj, ID(__enum__))) return decode_enum(fn, obj);
    return Ref::borrow(obj);
}

void build(Module &m) {
    m.add("json", import_module("simplejson"));
    m.add("datetime", import_module("datetime"));
    m.add("const", import_from("tavril", "const"));
    m.function("convert_dict_to_json", "dict_obj", convert_dict_to_json);
    m.function("convert_json_to_dict", "json_str", convert_json_to_dict);
    m.function("custom_encode", "obj", custom_encode);
    m.function("custom_decode", "obj", custom_decode);
}

}  // namespace tavril_json_codec

PyMODINIT_FUNC PyInit_json_codec() { return host::init_module("tavril.utils.json_codec", tavril_json_codec::build); }
