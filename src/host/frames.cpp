#include "frames.h"

#include <frameobject.h>

#include <initializer_list>

namespace host {

namespace {

// The module's file name (a new reference), or nullptr when neither __file__ nor __name__ is
// text. Looks up only text keys of an exact dict, so no host code runs.
PyObject *module_file(PyObject *globals) {
    if (!PyDict_CheckExact(globals)) return nullptr;
    for (const char *key : {"__file__", "__name__"}) {
        PyObject *value = PyDict_GetItemString(globals, key);
        if (value && PyUnicode_Check(value)) return Py_NewRef(value);
    }
    return nullptr;
}

}  // namespace

void add_traceback_entry(PyObject *globals, const char *function, int line) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // no other C API call may run with an error pending
    PyObject *file = module_file(globals);
    const char *file_text = file ? PyUnicode_AsUTF8(file) : nullptr;
    PyCodeObject *code = file_text ? PyCode_NewEmpty(file_text, function, line) : nullptr;
    Py_XDECREF(file);
    PyFrameObject *frame =
        code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(code);
    if (frame) {
        // Kept so that the error can be put back as it was should the entry fail to be made.
        Py_XINCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        PyErr_Restore(type, value, tb);
        if (PyTraceBack_Here(frame) == 0) {
            Py_DECREF(frame);  // the new entry holds it
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return;
        }
    }
    PyErr_Clear();  // the entry is lost, the error it was for is not
    Py_XDECREF(frame);
    PyErr_Restore(type, value, tb);
}

}  // namespace host
