// tavril.utils.repr: text forms of model objects, and the plain map of their properties, for
// classes that store these functions as their __repr__ or __simple_object__.
#include "host/host.h"

namespace tavril_repr {
using namespace host;

Ref properties_of(NativeFn *fn, PyObject *inst);
Ref slots_of(PyObject *inst);

Ref properties(NativeFn *fn, Args &a);
Ref slots(NativeFn *fn, Args &a);
Ref iter_properties_of_class(NativeFn *fn, Args &a);

bool is_function(PyObject *f, Body body) { return is_native_function(f) && as_native(f)->body == body; }

Ref class_name(Obj inst) { return getattr(getattr(inst, ID(__class__)), ID(__name__)); }

// "{}({})".format(name, state)
Ref text_form(Obj name, Obj state) {
    Ref name_text = format(name);
    Ref state_text = format(state);
    return check(PyUnicode_FromFormat("%U(%U)", name_text.get(), state_text.get()));
}

// The module's own function runs without a call; one put in its place is called as the host would.
Ref call_global(NativeFn *fn, PyObject *name, Body own, PyObject *arg,
                Ref (*direct)(NativeFn *, PyObject *)) {
    Ref f = global(fn, name);
    if (is_function(f.get(), own)) return direct(as_native(f.get()), arg);
    return call(f, arg);
}

Ref property_repr(NativeFn *fn, Args &a) {
    Ref name = class_name(a[0]);
    Ref state = call_global(fn, ID(properties), properties, a[0], properties_of);
    return text_form(name, state);
}

Ref slots_repr(NativeFn *fn, Args &a) {
    Ref name = class_name(a[0]);
    Ref state = call_global(fn, ID(slots), slots, a[0], [](NativeFn *, PyObject *inst) {
        return slots_of(inst);
    });
    return text_form(name, state);
}

bool is_private(PyObject *name) {
    if (PyUnicode_Check(name))
        return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
    return eq(getitem_at(name, 0), IDS("_"));
}

Ref dict_repr(NativeFn *, Args &a) {
    Ref name = class_name(a[0]);
    Ref state = new_dict();
    for (Ref pair : iterate(call_method(getattr(a[0], ID(__dict__)), ID(items)))) {
        auto [key, value] = unpack_pair(pair);
        if (!is_private(key.get())) setitem(state, key, value);
    }
    return text_form(name, state);
}

// getattr(value, "__simple_object__"), where any failure of the Exception family means absent.
Ref simple_object_method(PyObject *value) {
    PyObject *method = nullptr;
    if (_PyObject_LookupAttr(value, ID(__simple_object__), &method) >= 0) return Ref(method);
    if (!pending(PyExc_Exception)) throw Error{};
    PyErr_Clear();
    return Ref();
}

// One property of the walk: the value that goes into the map under `name`.
Ref property_value(PyObject *inst, PyObject *name) {
    Ref value = getattr(inst, name);
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "positions") == 0)
        value = list_of(call_method(value, ID(keys)));
    if (Ref simple = simple_object_method(value.get())) value = call(simple);
    return value;
}

// isinstance(getattr(cls, name), property)
bool names_a_property(Obj cls, Obj name) {
    return isinstance(getattr(cls, name), reinterpret_cast<PyObject *>(&PyProperty_Type));
}

// The names of vars(cls) whose class-level look-up gives a property, walked live, each handed to
// `each` as soon as it is found.
template <class F>
void walk_property_names(PyObject *cls, F &&each) {
    for (Ref name : iterate(vars(cls))) {
        if (names_a_property(cls, name)) each(name.get());
    }
}

Ref properties_of(NativeFn *fn, PyObject *inst) {
    Ref result = new_dict();
    Ref mro = call_method(getattr(inst, ID(__class__)), ID(mro));
    for (Ref cls : iterate(mro)) {
        // object's namespace and its metaclass are fixed and hold neither a property nor an
        // abandon list: our own walk has nothing to find there
        const bool is_object = cls.get() == reinterpret_cast<PyObject *>(&PyBaseObject_Type);
        Ref abandoned = is_object ? Ref() : class_getattr(cls, ID(__abandon_properties__));
        Ref names_of = global(fn, ID(iter_properties_of_class));
        const bool own_walk = is_function(names_of.get(), iter_properties_of_class);
        if (own_walk && is_object) continue;
        auto add = [&](PyObject *name) {
            if (is_private(name)) return;
            if (abandoned && contains(abandoned, name)) return;
            setitem(result, name, property_value(inst, name));
        };
        if (own_walk) {
            walk_property_names(cls.get(), add);
        } else {
            for (Ref name : iterate(call(names_of, cls))) add(name.get());
        }
    }
    return result;
}

Ref properties(NativeFn *fn, Args &a) { return properties_of(fn, a[0]); }

Ref slots_of(PyObject *inst) {
    Ref result = new_dict();
    for (Ref name : iterate(getattr(inst, ID(__slots__)))) setitem(result, name, getattr(inst, name));
    return result;
}

Ref slots(NativeFn *, Args &a) { return slots_of(a[0]); }

// isinstance(getattr(cls, name), property): the test of the walk below.
Ref is_property_of(NativeFn *, Args &a) { return boolean(names_a_property(a[0], a[1])); }

// The walk as the host generator it is to its callers (inspect.isgenerator, send, throw,
// close): the frame only steps through the live namespace, one name per next(), and the
// native test above judges each name.
constexpr const char *kPropertyNamesSource =
    "def iter_properties_of_class(cls):\n"
    "    for name in vars(cls):\n"
    "        if is_property_of(cls, name):\n"
    "            yield name\n";

Ref iter_properties_of_class(NativeFn *fn, Args &a) { return call(data(fn), a[0]); }

void build(Module &m) {
    m.add("six", import_module("six"));
    m.function("property_repr", "inst", property_repr);
    m.function("slots_repr", "inst", slots_repr);
    m.function("dict_repr", "inst", dict_repr);
    m.function("properties", "inst", properties);
    m.function("slots", "inst", slots);
    Ref iter_names = m.function("iter_properties_of_class", "cls", iter_properties_of_class);
    Ref test = new_function(m, "is_property_of", "cls, name", is_property_of, nullptr, {},
                            "iter_properties_of_class.<locals>.is_property_of");
    set_data(iter_names, source_function(m, kPropertyNamesSource, "iter_properties_of_class",
                                         {{"is_property_of", test}}));
}

}  // namespace tavril_repr

PyMODINIT_FUNC PyInit_repr() { return host::init_module("tavril.utils.repr", tavril_repr::build); }
