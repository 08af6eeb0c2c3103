#include "idioms.h"

#include "object.h"

namespace host {

std::pair<Ref, Ref> unpack_pair(Obj pair) {
    PyObject *p = pair.get();
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2)
        return {Ref::borrow(PyTuple_GET_ITEM(p, 0)), Ref::borrow(PyTuple_GET_ITEM(p, 1))};
    if (!Py_TYPE(p)->tp_iter && !PySequence_Check(p))
        raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p)->tp_name);
    // the host takes items one at a time and stops after the third
    Ref it = iter(pair);
    Ref first = next(it);
    Ref second = first ? next(it) : Ref();
    if (!second) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", first ? 1 : 0);
    if (next(it)) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {std::move(first), std::move(second)};
}

Ref vars(Obj o) {
    PyObject *dict = nullptr;
    if (check(_PyObject_LookupAttr(o, IDS("__dict__"), &dict)) == 0)
        raise(PyExc_TypeError, "vars() argument must have __dict__ attribute");
    return Ref(dict);
}

Ref class_getattr(Obj cls, Obj name) {
    PyObject *c = cls.get();
    if (PyType_Check(c) && Py_TYPE(c)->tp_getattro == PyType_Type.tp_getattro &&
        !_PyType_Lookup(Py_TYPE(c), name) && !_PyType_Lookup(reinterpret_cast<PyTypeObject *>(c), name))
        return Ref();
    PyObject *value = nullptr;
    check(_PyObject_LookupAttr(c, name, &value));
    return Ref(value);
}

}  // namespace host
