// A module initialiser: builds the module's attributes in definition order and turns a throw
// into the failed import the host expects.
//     PyMODINIT_FUNC PyInit_events() { return host::init_module("tavril.events", build); }
#pragma once
#include <Python.h>

#include "function.h"
#include "ref.h"

namespace host {

class Module {
public:
    explicit Module(PyObject *module) : module_(module) {}
    PyObject *get() const { return module_; }
    operator PyObject *() const { return module_; }

    // module.name = value
    void add(const char *name, Obj value);
    // def name(params): ... at module level; bound, and returned.
    Ref function(const char *name, const char *params, Body body, const char *doc = nullptr,
                 Defaults defaults = {});

private:
    PyObject *module_;
};

// Creates the module `name` (its PyModuleDef kept for the life of the process), runs `build`
// on it, and returns it; a throw gives nullptr with the error set.
PyObject *init_module(const char *name, void (*build)(Module &module), const char *doc = nullptr) noexcept;

}  // namespace host
