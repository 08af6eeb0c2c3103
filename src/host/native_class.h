// Classes whose instances hold a C++ value in place of an instance __dict__, for classes that
// need no instance attributes of their own; their state is read through host properties:
//     struct Span { long long start = 0, end = 0; };
//     Ref Span_start(NativeFn *, Args &a) { return new_int(NativeClass<Span>::fields(a[0]).start); }
//     NativeClass<Span> span(m, "Span");
//     span.method("__init__", "self, start, end", Span_init).property("start", Span_start);
//     m.add("Span", span.build());
// T is default-constructed when an instance is made (before __init__) and destroyed with it;
// it holds plain C++ data (host objects in it would hide cycles from the collector). Instances
// weak-reference; subclasses made in Python get a __dict__ as usual. To pickle and copy, give
// the class __getstate__ and __setstate__: the host's default __reduce_ex__ then makes the
// instance with no arguments and hands the state to __setstate__.
#pragma once
#include <Python.h>

#include <new>

#include "classes.h"
#include "errors.h"
#include "function.h"
#include "ref.h"

namespace host {

namespace detail {
struct NativeLayout {
    Py_ssize_t basicsize;
    Py_ssize_t value_offset;
    void (*construct)(void *);
    void (*destroy)(void *);
};
// The type (new reference); members are added afterwards, in order.
Ref make_native_type(PyObject *module, const char *name, const char *doc, const NativeLayout &layout);
// TypeError "descriptor requires a 'Name' object but received 'X'" unless self is an instance.
void check_instance(PyObject *self, PyTypeObject *type);
struct NativeHeader {
    PyObject_HEAD
    PyObject *weakrefs;
};
}  // namespace detail

template <class T>
class NativeClass {
public:
    NativeClass(PyObject *module, const char *name, const char *doc = nullptr)
        : members_(ClassBuilder::onto(module, name, made(module, name, doc))) {}
    NativeClass &value(const char *name, Obj v) { return members_.value(name, v), *this; }
    NativeClass &method(const char *name, const char *params, Body body, const char *doc = nullptr,
                        Defaults defaults = {}) {
        return members_.method(name, params, body, doc, defaults), *this;
    }
    NativeClass &classmethod(const char *name, const char *params, Body body,
                             const char *doc = nullptr, Defaults defaults = {}) {
        return members_.classmethod(name, params, body, doc, defaults), *this;
    }
    NativeClass &staticmethod(const char *name, const char *params, Body body,
                              const char *doc = nullptr, Defaults defaults = {}) {
        return members_.staticmethod(name, params, body, doc, defaults), *this;
    }
    NativeClass &property(const char *name, Body getter, const char *doc = nullptr,
                          Body setter = nullptr) {
        return members_.property(name, getter, doc, setter), *this;
    }
    // The class, with its methods' owner set.
    Ref build() { return members_.build(); }

    // The C++ value of an instance (of this class or a subclass); TypeError for anything else.
    static T &fields(PyObject *self) {
        detail::check_instance(self, reinterpret_cast<PyTypeObject *>(type_));
        return *std::launder(reinterpret_cast<T *>(reinterpret_cast<char *>(self) + offset()));
    }

private:
    static constexpr Py_ssize_t offset() {
        constexpr Py_ssize_t header = sizeof(detail::NativeHeader);
        constexpr Py_ssize_t align = alignof(T);
        return (header + align - 1) / align * align;
    }
    static PyObject *made(PyObject *module, const char *name, const char *doc) {
        Ref type = detail::make_native_type(module, name, doc, layout());
        type_ = type.release();  // kept for the life of the process
        return type_;
    }
    static detail::NativeLayout layout() {
        return detail::NativeLayout{offset() + static_cast<Py_ssize_t>(sizeof(T)), offset(),
                                    [](void *p) { new (p) T(); },
                                    [](void *p) { static_cast<T *>(p)->~T(); }};
    }
    static inline PyObject *type_ = nullptr;
    ClassBuilder members_;
};

}  // namespace host
