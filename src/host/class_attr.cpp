/*
 * Reads a class attribute from the type caches when a plain hit there must equal what getattr
 * gives, and otherwise hands the read to PyObject_GetAttr.
 */
#include "class_attr.h"

#include "errors.h"
#include "names.h"

namespace host {

Ref class_attr(Obj cls, PyObject *name) {
    PyObject *c = cls.get();
    if (PyType_Check(c)) {
        PyTypeObject *meta = Py_TYPE(c);
        static PyObject *const type_getattribute = _PyType_Lookup(&PyType_Type, IDS("__getattribute__"));
        PyObject *meta_attr = nullptr;
        const bool plain_lookup =
            _PyType_Lookup(meta, IDS("__getattribute__")) == type_getattribute &&
            (!(meta_attr = _PyType_Lookup(meta, name)) || !Py_TYPE(meta_attr)->tp_descr_set);
        if (plain_lookup) {
            // Only looked at, before anything else runs.
            PyObject *value = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(c), name);
            // A value with __get__, such as a function or a classmethod, needs binding, so it
            // falls through together with the misses.
            if (value && !Py_TYPE(value)->tp_descr_get) return Ref(Py_NewRef(value));
        }
    }
    return check(PyObject_GetAttr(c, name));
}

}  // namespace host
