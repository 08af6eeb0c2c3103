#include "module.h"

namespace host {

PyObject *intern(const char *text) { return PyUnicode_InternFromString(text); }

PyObject *import_from(const char *module, const char *name) {
    Ref mod{PyImport_ImportModule(module)};
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), name);
}

bool bind(PyObject *module, const char *name, PyObject *value) {
    Ref owned{value};
    if (!owned) return false;
    return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

}  // namespace host
