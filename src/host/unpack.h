// `a, b, c = iterable`: the host's unpacking into a fixed number of targets.
#pragma once
#include <Python.h>

#include <utility>

#include "errors.h"
#include "object.h"
#include "ref.h"

namespace host {

// The `n` items of `iterable` as a tuple, taken as `a, b, ... = iterable` takes them, with the
// host's errors: "not enough values to unpack (expected n, got k)", "too many values to unpack
// (expected n)" and "cannot unpack non-iterable T object". A list or tuple is measured; anything
// else is iterated no further than one item past `n`.
inline Ref unpack(Obj iterable, Py_ssize_t n) {
    PyObject *o = iterable.get();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        const Py_ssize_t size = Py_SIZE(o);
        if (size < n) raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, size);
        if (size > n) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return tuple_of(o);
    }
    PyObject *raw = PyObject_GetIter(o);
    if (!raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter && !PySequence_Check(o)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
        }
        fail();
    }
    Ref it(raw);
    Ref items = new_tuple(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = next(it);
        if (!item) raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
        tuple_set(items, i, std::move(item));
    }
    if (next(it)) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return items;
}

}  // namespace host
