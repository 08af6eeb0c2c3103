// cls.name(*args) for a class method, without the bound method the host makes on the way: the
// model objects look the run environment up with Environment.get_instance() at nearly every read.
#pragma once
#include <Python.h>

#include "errors.h"
#include "function.h"
#include "object.h"
#include "ref.h"

namespace host {

namespace detail {
// The host's classmethod object (Objects/funcobject.c of the 3.11 interpreter this package is
// built for): the callable it wraps comes first.
struct ClassMethodLayout {
    PyObject_HEAD
    PyObject *cm_callable;
    PyObject *cm_dict;
};
}  // namespace detail

// cls.name(*args). When `cls` is a plain class (its metaclass is `type`, which has nothing of
// that name) whose `name` is a classmethod over a host or native function, the function is called
// with `cls` first, which is what the bound method would do; anything else takes the host's road.
template <class... A>
Ref call_class_method(Obj cls, PyObject *name, const A &...args) {
    PyObject *c = cls.get();
    if (Py_TYPE(c) == &PyType_Type && !_PyType_Lookup(&PyType_Type, name)) {
        PyObject *descr = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(c), name);
        if (descr && Py_TYPE(descr) == &PyClassMethod_Type) {
            PyObject *callable = reinterpret_cast<detail::ClassMethodLayout *>(descr)->cm_callable;
            if (callable && (PyFunction_Check(callable) || is_native_function(callable))) {
                Ref held = Ref::borrow(callable);  // the call may replace the class attribute
                return call(held, cls, args...);
            }
        }
    }
    return call_method(cls, name, args...);
}

}  // namespace host
