// Raising and catching as host code does: implicit context, `from None`, handled exceptions.
#pragma once
#include <Python.h>

namespace host {

// Takes the pending error as an exception instance carrying its traceback (new reference).
PyObject *fetch_caught();

// For the life of the scope, `caught` is the handled exception (sys.exc_info()[1]), as inside
// an `except` body: errors raised meanwhile take it as their __context__, and the host's
// logging.exception sees it. Like an `except` block, it works on the thread's current
// handled-exception slot and puts back exactly what the slot held, even inside a generator,
// whose slot is its own.
class HandlerScope {
public:
    explicit HandlerScope(PyObject *caught)
        : slot_(PyThreadState_Get()->exc_info), saved_(slot_->exc_value) {
        slot_->exc_value = Py_NewRef(caught);
    }
    ~HandlerScope() {
        PyObject *current = slot_->exc_value;
        slot_->exc_value = saved_;
        Py_XDECREF(current);
    }
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;

private:
    _PyErr_StackItem *slot_;
    PyObject *saved_;  // the slot's own reference, handed back on leaving
};

// `raise exc`: keeps the object and its traceback, chains the handled exception. An exception
// class is instantiated first; any other non-exception raises the host's TypeError. Returns
// nullptr.
PyObject *raise_obj(PyObject *exc);
// `raise exc from None`. Returns nullptr.
PyObject *raise_from_none(PyObject *exc);

}  // namespace host
