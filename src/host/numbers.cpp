#include "numbers.h"

#include "object.h"

namespace host {

std::pair<Ref, Ref> unpack_pair(Obj value) {
    PyObject *v = value.get();
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2)
        return {Ref::borrow(PyTuple_GET_ITEM(v, 0)), Ref::borrow(PyTuple_GET_ITEM(v, 1))};
    // The host's road: iterate, taking one item more than wanted to find a longer sequence.
    PyObject *raw = PyObject_GetIter(v);
    if (!raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        fail();
    }
    Ref it(raw);
    Ref first = next(it);
    if (!first) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
    Ref second = next(it);
    if (!second) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
    if (next(it)) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {std::move(first), std::move(second)};
}

}  // namespace host
