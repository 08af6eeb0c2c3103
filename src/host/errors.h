// Raising and catching as host code does: implicit context, `from None`, handled exceptions.
#pragma once
#include <Python.h>

namespace host {

// Takes the pending error as an exception instance carrying its traceback (new reference).
PyObject *fetch_caught();

// For the life of the scope, `caught` is the handled exception (sys.exc_info()[1]), as inside
// an `except` body: errors raised meanwhile take it as their __context__, and the host's
// logging.exception sees it.
class HandlerScope {
public:
    explicit HandlerScope(PyObject *caught) : saved_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(caught);
    }
    ~HandlerScope() {
        PyErr_SetHandledException(saved_ ? saved_ : Py_None);
        Py_XDECREF(saved_);
    }
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;

private:
    PyObject *saved_;
};

// `raise exc`: keeps the object and its traceback, chains the handled exception. Returns nullptr.
PyObject *raise_obj(PyObject *exc);
// `raise exc from None`. Returns nullptr.
PyObject *raise_from_none(PyObject *exc);
// `raise kind(*args)` built from one message text. Returns nullptr.
PyObject *raise_new(PyObject *kind, const char *message);

}  // namespace host
