// Host arithmetic as throwing one-liners: the host's own operators, so that integers stay
// unbounded, floats stay floats and errors are the host's ("integer division or modulo by zero").
//     // year, rest = divmod(value, 10000)
//     auto [year, rest] = divmod(value, INT(10000));
#pragma once
#include <Python.h>

#include <utility>

#include "errors.h"
#include "ref.h"

namespace host {

// int(v)
inline Ref to_int(Obj v) { return check(PyNumber_Long(v)); }
inline Ref add(Obj a, Obj b) { return check(PyNumber_Add(a, b)); }
inline Ref subtract(Obj a, Obj b) { return check(PyNumber_Subtract(a, b)); }
inline Ref multiply(Obj a, Obj b) { return check(PyNumber_Multiply(a, b)); }
// a // b
inline Ref floor_divide(Obj a, Obj b) { return check(PyNumber_FloorDivide(a, b)); }
// a % b: the remainder, or text formatting for a text on the left
inline Ref remainder(Obj a, Obj b) { return check(PyNumber_Remainder(a, b)); }

// first, second = value: exactly two items, as the host's unpacking assignment takes them.
std::pair<Ref, Ref> unpack_pair(Obj value);
// q, r = divmod(a, b)
inline std::pair<Ref, Ref> divmod(Obj a, Obj b) { return unpack_pair(check(PyNumber_Divmod(a, b))); }

// A host int made once and kept for the rest of the process, for constants in arithmetic:
// INT(10000).
inline PyObject *constant_int(long long v) {
    PyObject *o = PyLong_FromLongLong(v);
    if (!o) throw Error{};
    return o;
}

}  // namespace host

#define INT(value)                                                           \
    ([]() -> PyObject * {                                                    \
        static PyObject *const constant_ = ::host::constant_int(value);      \
        return constant_;                                                    \
    }())
