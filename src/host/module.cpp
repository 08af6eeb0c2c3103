/*
 * Creates a module and has a callback fill it through a Module that only borrows the pointer,
 * while init_module's own reference keeps it alive.
 */
#include "module.h"

#include "errors.h"
#include "object.h"

namespace host {

// PyModule_AddObjectRef takes its own reference, so the caller still owns theirs.
void Module::add(const char *name, Obj value) { check(PyModule_AddObjectRef(module_, name, value)); }

Ref Module::function(const char *name, const char *params, Body body, const char *doc,
                     Defaults defaults) {
    Ref fn = new_function(module_, name, params, body, doc, defaults);
    add(name, fn);
    return fn;
}

PyObject *init_module(const char *name, void (*build)(Module &module), const char *doc) noexcept {
    return guard([&] {
        // Kept for the life of the process, as the host keeps a module's definition.
        auto *def = new PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, -1, nullptr,
                                    nullptr, nullptr, nullptr, nullptr};
        Ref module = check(PyModule_Create(def));
        Module m(module.get());
        // A throw here releases the module during unwinding, so a half-filled one is not returned.
        build(m);
        return module;
    });
}

}  // namespace host
