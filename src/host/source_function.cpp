/*
 * Runs the source once in a fresh dict and returns what it bound to `name`; a function defined
 * there keeps that dict alive as its globals.
 */
#include "source_function.h"

#include "errors.h"
#include "object.h"

namespace host {

Ref source_function(PyObject *module, const char *source, const char *name,
                    std::initializer_list<SourceName> names) {
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref globals = new_dict();
    setitem(globals, ID(__name__), module_name);
    setitem(globals, ID(__builtins__), builtins_dict());
    for (const SourceName &entry : names) check(PyDict_SetItemString(globals.get(), entry.name, entry.value));
    Ref file = check(PyUnicode_FromFormat("<%U>", module_name.get()));
    // Zero flags, and no merging with the flags of the frame that runs the import.
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
    Ref code = check(Py_CompileStringObject(source, file.get(), Py_file_input, &flags, -1));
    // One dict is both globals and locals, so a top-level def lands where the look-up below finds
    // it.
    check(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    Ref key = new_text(name);
    PyObject *function = PyDict_GetItemWithError(globals.get(), key.get());
    if (!function && !PyErr_Occurred()) raise(PyExc_SystemError, "the source defines no %s", name);
    // The look-up only borrows from globals, which is released on return; null here means it
    // failed with its error set.
    return check(Py_XNewRef(function));
}

}  // namespace host
