// A module global read at call time, as host code reads it, with a probe that remembers where
// in the module's dict the name was found: for the names a hot path reads at every call.
#pragma once
#include <Python.h>

#include "access.h"
#include "errors.h"
#include "function.h"
#include "ref.h"

namespace host {

// global(fn, name), the module's dict read through `probe`: the module's dict, then builtins;
// NameError when neither has the name.
inline Ref global(NativeFn *fn, PyObject *name, DictProbe &probe) {
    PyObject *globals = fn->globals;  // never replaced, and an exact dict
    if (PyObject *v = detail::entry_value(globals, probe.hint, name)) return Ref(Py_NewRef(v));
    if (check(PyDict_Contains(globals, name))) return check(detail::item_slow(globals, name, probe));
    return global(fn, name);
}

}  // namespace host
