// Host operations as throwing one-liners, so that a body reads like the Python it replaces:
//     // self._listeners = defaultdict(list)
//     setattr(self, ID(_listeners), call(global(fn, ID(defaultdict)), global(fn, ID(list))));
// Each returns a new reference (Ref) or a plain C++ value, and throws Error with the host error
// set when the host operation fails.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <string_view>
#include <utility>

#include "errors.h"
#include "names.h"
#include "ref.h"

namespace host {

// ---- singletons and new values ------------------------------------------------------------

inline Ref none() { return Ref(Py_NewRef(Py_None)); }
inline Ref boolean(bool v) { return Ref(Py_NewRef(v ? Py_True : Py_False)); }
inline Ref not_implemented() { return Ref(Py_NewRef(Py_NotImplemented)); }
inline Ref new_text(const char *utf8) { return check(PyUnicode_FromString(utf8)); }
inline Ref new_text(std::string_view utf8) {
    return check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
inline Ref new_int(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref new_uint(unsigned long long v) { return check(PyLong_FromUnsignedLongLong(v)); }
inline Ref new_float(double v) { return check(PyFloat_FromDouble(v)); }

// ---- C++ values out of host objects --------------------------------------------------------

// The text's UTF-8 form, valid while the text lives. TypeError for a non-text.
std::string_view utf8(Obj text);
// operator.index(v) as a C++ integer: OverflowError when out of range, TypeError for a float.
long long as_long(Obj v);
// float(v) as a C++ double.
double as_double(Obj v);

// ---- attributes -------------------------------------------------------------------------------

inline Ref getattr(Obj o, Obj name) { return check(PyObject_GetAttr(o, name)); }
// getattr(o, name, fallback): only an AttributeError gives the fallback.
Ref getattr(Obj o, Obj name, Obj fallback);
bool hasattr(Obj o, Obj name);
inline void setattr(Obj o, Obj name, Obj value) { check(PyObject_SetAttr(o, name, value)); }
inline void delattr(Obj o, Obj name) { check(PyObject_SetAttr(o, name, nullptr)); }

// ---- items --------------------------------------------------------------------------------------

inline Ref getitem(Obj o, Obj key) { return check(PyObject_GetItem(o, key)); }
// o[i] with the host's sequence indexing (a negative index counts from the end).
inline Ref getitem_at(Obj o, Py_ssize_t i) { return check(PySequence_GetItem(o, i)); }
inline void setitem(Obj o, Obj key, Obj value) { check(PyObject_SetItem(o, key, value)); }
inline void delitem(Obj o, Obj key) { check(PyObject_DelItem(o, key)); }
// key in container
inline bool contains(Obj container, Obj key) { return check(PySequence_Contains(container, key)) == 1; }
inline Py_ssize_t len(Obj o) {
    const Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw Error{};
    return n;
}
// d.get(key) for an exact or subclassed dict, without __missing__: an empty Ref when absent.
Ref dict_get(Obj dict, Obj key);

// ---- calls -----------------------------------------------------------------------------------

// PyObject_Vectorcall, with a host function called straight through its own entry point.
// New reference or nullptr with the error set (it does not throw).
inline PyObject *vectorcall(PyObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (PyFunction_Check(f)) return _PyFunction_Vectorcall(f, args, nargsf, kwnames);
    return PyObject_Vectorcall(f, args, nargsf, kwnames);
}

// f(*args), positional arguments through vectorcall.
template <class... A>
Ref call(Obj f, const A &...args) {
    PyObject *stack[] = {nullptr, Obj(args).get()...};
    const size_t nargsf = sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return check(vectorcall(f, stack + 1, nargsf, nullptr));
}

// A keyword argument: {ID(name), value}.
struct Kw {
    PyObject *name;
    Obj value;
};
using Positional = std::initializer_list<Obj>;
using Keywords = std::initializer_list<Kw>;

// f(*args, **kwargs) with the keywords named in order: call_kw(f, {a, b}, {{ID(sep), s}}).
Ref call_kw(Obj f, Positional args, Keywords kwargs);
// f(*args_tuple, **kwargs_dict); either may be nullptr.
inline Ref call_args(Obj f, PyObject *args_tuple, PyObject *kwargs_dict) {
    if (!args_tuple) return check(PyObject_VectorcallDict(f, nullptr, 0, kwargs_dict));
    return check(PyObject_Call(f, args_tuple, kwargs_dict));
}

namespace detail {
// self.name(*args) for `args` holding self and the arguments, with args[-1] free for the callee:
// the method's look-up remembered (method_cache.cpp), else the host's road. A new reference, or
// nullptr with the error set.
PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargs);
}  // namespace detail

// self.name(*args), looked up as the host looks up methods.
template <class... A>
Ref call_method(Obj self, Obj name, const A &...args) {
    PyObject *stack[] = {nullptr, self.get(), Obj(args).get()...};
    return check(detail::vectorcall_method(name, stack + 1, sizeof...(A) + 1));
}
// self.name(*args, **kwargs)
Ref call_method_kw(Obj self, Obj name, Positional args, Keywords kwargs);
// super(cls, self).name: e.g. the base's generic_visit from a NodeTransformer subclass. In a
// method made by a ClassBuilder, `cls` is host::owner_class(fn), as zero-argument super() has it.
Ref super_attr(Obj cls, Obj self, Obj name);
template <class... A>
Ref call_super(Obj cls, Obj self, Obj name, const A &...args) {
    Ref method = super_attr(cls, self, name);
    return call(method, args...);
}

// ---- protocols ------------------------------------------------------------------------------

inline bool truth(Obj o) { return check(PyObject_IsTrue(o)) == 1; }
inline Ref str(Obj o) { return check(PyObject_Str(o)); }
inline Ref repr(Obj o) { return check(PyObject_Repr(o)); }
// format(o, format_spec); an empty format_spec when nullptr.
inline Ref format(Obj o, PyObject *format_spec = nullptr) { return check(PyObject_Format(o, format_spec)); }
inline Py_hash_t hash(Obj o) {
    const Py_hash_t h = PyObject_Hash(o);
    if (h == -1) throw Error{};
    return h;
}
// a == b (and the other comparisons) with the host's truth of the result.
inline bool compare(Obj a, Obj b, int op) { return check(PyObject_RichCompareBool(a, b, op)) == 1; }
inline bool eq(Obj a, Obj b) { return compare(a, b, Py_EQ); }
inline bool isinstance(Obj o, Obj cls) { return check(PyObject_IsInstance(o, cls)) == 1; }
inline bool issubclass(Obj o, Obj cls) { return check(PyObject_IsSubclass(o, cls)) == 1; }
inline Ref type_of(Obj o) { return Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(o.get()))); }

// ---- containers ------------------------------------------------------------------------------

Ref tuple(std::initializer_list<Obj> items);
Ref list(std::initializer_list<Obj> items);
// {k: v, ...} in order
Ref dict(std::initializer_list<std::pair<Obj, Obj>> items);
inline Ref new_tuple(Py_ssize_t n) { return check(PyTuple_New(n)); }
inline Ref new_list(Py_ssize_t n = 0) { return check(PyList_New(n)); }
inline Ref new_dict() { return check(PyDict_New()); }
// Fills slot i of a tuple or list made by new_tuple/new_list (n items): takes a new reference.
inline void tuple_set(Obj t, Py_ssize_t i, Ref item) { PyTuple_SET_ITEM(t.get(), i, item.release()); }
inline void list_set(Obj l, Py_ssize_t i, Ref item) { PyList_SET_ITEM(l.get(), i, item.release()); }
// l.append(x) for an exact list or subclass that keeps list's own storage.
inline void list_append(Obj l, Obj x) { check(PyList_Append(l, x)); }
// o[lo:hi], the host's clamped slicing
inline Ref slice(Obj o, Py_ssize_t lo, Py_ssize_t hi) { return check(PySequence_GetSlice(o, lo, hi)); }
// list(iterable), tuple(iterable)
inline Ref list_of(Obj iterable) { return check(PySequence_List(iterable)); }
inline Ref tuple_of(Obj iterable) { return check(PySequence_Tuple(iterable)); }

// ---- iteration -------------------------------------------------------------------------------

inline Ref iter(Obj o) { return check(PyObject_GetIter(o)); }
// The next item, or an empty Ref when the iterator is exhausted.
inline Ref next(Obj it) {
    PyObject *item = PyIter_Next(it);
    if (!item && PyErr_Occurred()) throw Error{};
    return Ref(item);
}

// for (Ref x : iterate(obj)) — the host's `for`: iter() once, next() per step, each item owned.
// Dereference each position once: it hands over the item it holds.
class iterate {
public:
    explicit iterate(Obj o) : it_(iter(o)) {}
    class iterator {
    public:
        explicit iterator(PyObject *it) : it_(it) {
            if (it_) ++*this;
        }
        Ref operator*() { return std::move(item_); }
        iterator &operator++() {
            item_ = next(it_);
            return *this;
        }
        bool operator!=(const iterator &) const { return static_cast<bool>(item_); }

    private:
        PyObject *it_;
        Ref item_;
    };
    iterator begin() { return iterator(it_.get()); }
    iterator end() { return iterator(nullptr); }

private:
    Ref it_;
};

// ---- modules and output ------------------------------------------------------------------

inline Ref import_module(const char *name) { return check(PyImport_ImportModule(name)); }
// from module import name: a submodule of that name is imported when the module lacks it, and a
// name it does not have raises the host's ImportError ("cannot import name 'x' from 'm' (path)",
// with `name` and `path` set).
Ref import_from(const char *module, const char *name);
// The builtins module's attribute, as a function in a native module sees it.
Ref builtin(Obj name);
// The host's builtins module, imported once and held for the process (borrowed).
PyObject *builtins_module();
// Its namespace, the builtins dict that host functions of tavril's modules run with (borrowed).
PyObject *builtins_dict();
// What exec(code, globals) does to a dict without "__builtins__" when called from such a host
// function: globals["__builtins__"] = builtins_dict(). Called from native code, exec would put
// the calling frame's builtins there instead. Anything but a dict is left for exec to refuse.
void default_builtins(Obj globals);
// print(*args) through the host's print: to sys.stdout as it is at the time of the call.
template <class... A>
void print(const A &...args) {
    call(builtin(ID(print)), args...);
}

}  // namespace host
