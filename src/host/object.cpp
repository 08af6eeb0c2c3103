/*
 * Turns interpreter calls into functions that give back owned references or plain values and throw
 * Error with the host's exception still set. Keyword calls, plain and method, share one builder
 * that lays out a single argument array. An import tries the module's attribute first, then
 * sys.modules, and ends in an ImportError. The builtins module and its dict each sit in a
 * function-local holder once found, and default_builtins gives that dict to globals without one.
 */
#include "object.h"

#include <vector>

#include "kept.h"

namespace host {

std::string_view utf8(Obj text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw Error{};
    // The size is passed along, so a text with embedded NUL characters keeps its full length.
    return std::string_view(data, static_cast<size_t>(size));
}

long long as_long(Obj v) {
    const long long out = PyLong_AsLongLong(v);
    // -1 is both a valid result and the error mark, so only a pending exception tells them apart:
    // an int of -1 comes back as -1. An exception already pending on entry would be mistaken for a
    // failure.
    if (out == -1 && PyErr_Occurred()) throw Error{};
    return out;
}

double as_double(Obj v) {
    const double out = PyFloat_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) throw Error{};
    return out;
}

Ref getattr(Obj o, Obj name, Obj fallback) {
    PyObject *value = nullptr;
    // A missing attribute gives 0 with no exception set; other failures give -1, which check
    // throws.
    if (check(_PyObject_LookupAttr(o, name, &value)) == 0) return Ref::borrow(fallback);
    return Ref(value);
}

bool hasattr(Obj o, Obj name) {
    PyObject *value = nullptr;
    const int found = check(_PyObject_LookupAttr(o, name, &value));
    Py_XDECREF(value);
    return found == 1;
}

Ref dict_get(Obj dict, Obj key) {
    Ref held = Ref::borrow(dict);  // the look-up may run __eq__, which may drop the caller's dict
    PyObject *value = PyDict_GetItemWithError(held.get(), key);
    if (!value && PyErr_Occurred()) throw Error{};
    // An absent key leaves value null, which becomes the empty Ref. A found one gets its own
    // reference while held still keeps the dict alive.
    return Ref::borrow(value);
}

namespace {

// Calls f(*args, **kwargs) as vectorcall; `self` first when given (a method call).
Ref vectorcall_kw(PyObject *callable, PyObject *self, PyObject *name, Positional args,
                  Keywords kwargs) {
    // The array owns none of its pointers, so the arguments must outlive the call.
    std::vector<PyObject *> stack;
    stack.reserve(1 + (self ? 1 : 0) + args.size() + kwargs.size());
    stack.push_back(nullptr);  // the free slot in front spares bound methods a copy
    if (self) stack.push_back(self);
    for (Obj a : args) stack.push_back(a.get());
    Ref kwnames;
    // Names and values are added in the same order, since the callee pairs them by position.
    // Without keywords kwnames stays empty and a null is passed.
    if (kwargs.size()) {
        kwnames = new_tuple(static_cast<Py_ssize_t>(kwargs.size()));
        Py_ssize_t i = 0;
        for (const Kw &kw : kwargs) {
            PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(kw.name));
            stack.push_back(kw.value.get());
        }
    }
    // Keyword values are not counted: a method call with two positional arguments and one keyword
    // fills five slots (the null, self, two arguments, the keyword's value) but passes 3 here.
    const size_t nargs = (self ? 1 : 0) + args.size();
    if (name)
        return check(PyObject_VectorcallMethod(name, stack.data() + 1,
                                               nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               kwnames.get()));
    return check(PyObject_Vectorcall(callable, stack.data() + 1,
                                     nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace

Ref call_kw(Obj f, Positional args, Keywords kwargs) {
    return vectorcall_kw(f, nullptr, nullptr, args, kwargs);
}

Ref call_method_kw(Obj self, Obj name, Positional args, Keywords kwargs) {
    return vectorcall_kw(nullptr, self, name, args, kwargs);
}

Ref super_attr(Obj cls, Obj self, Obj name) {
    Ref proxy = call(reinterpret_cast<PyObject *>(&PySuper_Type), cls, self);
    return getattr(proxy, name);
}

Ref tuple(std::initializer_list<Obj> items) {
    Ref out = new_tuple(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, so each item gets a new one first.
    for (Obj item : items) PyTuple_SET_ITEM(out.get(), i++, Py_NewRef(item.get()));
    return out;
}

Ref list(std::initializer_list<Obj> items) {
    Ref out = new_list(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    for (Obj item : items) PyList_SET_ITEM(out.get(), i++, Py_NewRef(item.get()));
    return out;
}

Ref dict(std::initializer_list<std::pair<Obj, Obj>> items) {
    Ref out = new_dict();
    // PyDict_SetItem takes its own references; a repeated key keeps its first place and gets the
    // last value.
    for (const auto &[key, value] : items) check(PyDict_SetItem(out.get(), key, value));
    return out;
}

namespace {

// __spec__._initializing, any failure read as false, as the host reads it.
bool initializing(PyObject *module_spec) {
    PyObject *value = nullptr;
    int truth = module_spec && _PyObject_LookupAttr(module_spec, ID(_initializing), &value) > 0 ? PyObject_IsTrue(value) : 0;
    Py_XDECREF(value);
    // This also clears the exception left when the caller's read of __spec__ failed and passed
    // null here, so the message is built with none pending.
    if (truth < 0 || PyErr_Occurred()) PyErr_Clear();
    return truth > 0;
}

// The host's ImportError for a name `module` does not have: "cannot import name 'x' from 'm'
// (path)", with the module's name and file as its name and path.
[[noreturn]] void raise_cannot_import(PyObject *module, PyObject *package, PyObject *name) {
    Ref shown = package ? Ref::borrow(package) : new_text("<unknown module name>");
    Ref path(PyModule_GetFilenameObject(module));
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        // A module without a usable filename leaves an exception set, which must go before the
        // message is formatted.
        PyErr_Clear();
        message = check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                             shown.get()));
        PyErr_SetImportError(message.get(), package, nullptr);
        throw Error{};
    }
    Ref module_spec(PyObject_GetAttr(module, ID(__spec__)));
    const char *format = initializing(module_spec.get())
                             ? "cannot import name %R from partially initialized module %R "
                               "(most likely due to a circular import) (%S)"
                             : "cannot import name %R from %R (%S)";
    message = check(PyUnicode_FromFormat(format, name, shown.get(), path.get()));
    PyErr_SetImportError(message.get(), package, path.get());
    throw Error{};
}

}  // namespace

Ref import_from(const char *module, const char *name) {
    Ref attr_name = new_text(name);
    // The non-empty fromlist makes the import return the module named last: for "a.b" it gives
    // a.b, where an empty one would give a.
    Ref fromlist = tuple({attr_name});
    // As the statement imports: a submodule of that name is imported when the package lacks it.
    Ref mod = check(PyImport_ImportModuleLevelObject(new_text(module).get(), nullptr, nullptr,
                                                     fromlist.get(), 0));
    PyObject *value = nullptr;
    if (check(_PyObject_LookupAttr(mod.get(), attr_name.get(), &value)) == 1) return Ref(value);
    // A module still being imported (a circular import) is found in sys.modules.
    Ref package(PyObject_GetAttr(mod.get(), ID(__name__)));
    // An unreadable or non-text __name__ only rules out the sys.modules look-up; the ImportError
    // then shows a placeholder for the module's name.
    if (!package) PyErr_Clear();
    if (package && !PyUnicode_Check(package.get())) package.reset();
    if (package) {
        Ref full = check(PyUnicode_FromFormat("%U.%U", package.get(), attr_name.get()));
        // For module "pkg" and name "sub" this looks up "pkg.sub". Null without an exception means
        // not found and falls through to the ImportError.
        if (PyObject *found = PyImport_GetModule(full.get())) return Ref(found);
        if (PyErr_Occurred()) throw Error{};
    }
    raise_cannot_import(mod.get(), package.get(), attr_name.get());
}

PyObject *builtins_module() {
    static KeptObject builtins;  // the import runs the host's __import__, which may be replaced
    return builtins.get([] { return import_module("builtins"); });
}

Ref builtin(Obj name) { return getattr(builtins_module(), name); }

// The interpreter's builtins dict, looked up once.
PyObject *builtins_dict() {
    static KeptObject builtins;
    return builtins.get([] { return Ref::borrow(PyModule_GetDict(builtins_module())); });
}

void default_builtins(Obj globals) {
    if (!PyDict_Check(globals.get())) return;
    // An existing entry is left as it is, whatever its value.
    if (!check(PyDict_Contains(globals, ID(__builtins__))))
        check(PyDict_SetItem(globals, ID(__builtins__), builtins_dict()));
}

}  // namespace host
