// Module-level helpers: interned names, imports by name, attributes bound in definition order.
#pragma once
#include <Python.h>

#include "ref.h"

namespace host {

// An interned text that lives for the rest of the process; nullptr with an error set on failure.
PyObject *intern(const char *text);

// `from module import name`, as a new reference.
PyObject *import_from(const char *module, const char *name);

// Binds `value` (a new reference, taken over) as a module attribute. False on failure, including
// a `value` of nullptr whose error is already set.
bool bind(PyObject *module, const char *name, PyObject *value);

}  // namespace host
