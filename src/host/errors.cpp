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

namespace {

// The instance that `raise value` raises (new reference), or nullptr with TypeError.
PyObject *exception_instance(PyObject *value) {
    if (PyExceptionInstance_Check(value)) return Py_NewRef(value);
    if (PyExceptionClass_Check(value)) {
        PyObject *made = PyObject_CallNoArgs(value);
        if (made && !PyExceptionInstance_Check(made)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         value, Py_TYPE(made)->tp_name);
            Py_CLEAR(made);
        }
        return made;
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
}

}  // namespace

PyObject *raise_obj(PyObject *value) {
    Ref exc{exception_instance(value)};
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

PyObject *raise_from_none(PyObject *value) {
    Ref exc{exception_instance(value)};
    if (!exc) return nullptr;
    PyException_SetCause(exc.get(), nullptr);  // also sets __suppress_context__
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

}  // namespace host
