#include "errors.h"

#include "ref.h"

namespace host {

PyObject *fetch_caught() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(tb);
    Py_XDECREF(type);
    return value;
}

PyObject *raise_obj(PyObject *exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    return nullptr;
}

PyObject *raise_from_none(PyObject *exc) {
    PyException_SetCause(exc, nullptr);  // also sets __suppress_context__
    return raise_obj(exc);
}

PyObject *raise_new(PyObject *kind, const char *message) {
    Ref exc{PyObject_CallFunction(kind, "s", message)};
    return exc ? raise_obj(exc.get()) : nullptr;
}

}  // namespace host
