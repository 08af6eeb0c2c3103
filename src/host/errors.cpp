/*
 * Moves errors between the host's pending-error state and C++ exceptions. The raise functions set
 * a host error and then throw the empty Error; fetch_caught takes a pending error out as an
 * object, which Caught holds and reraise() puts back. At the boundary,
 * set_error_from_current_exception turns the C++ exception being handled into a pending host
 * error.
 */
#include "errors.h"

#include <cstdarg>
#include <new>
#include <stdexcept>

namespace host {

Ref fetch_caught() {
    PyObject *type, *value, *tb;
    // Fetching clears the pending error. The value may still be a bare argument or null, so it is
    // normalised into an instance before the traceback is attached.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(tb);
    Py_XDECREF(type);
    return Ref(value);
}

namespace {

// The instance that `raise value` raises.
Ref exception_instance(PyObject *value) {
    if (PyExceptionInstance_Check(value)) return Ref::borrow(value);
    if (PyExceptionClass_Check(value)) {
        Ref made = check(PyObject_CallNoArgs(value));
        if (!PyExceptionInstance_Check(made.get()))
            raise(PyExc_TypeError,
                  "calling %R should have returned an instance of BaseException, not %s", value,
                  Py_TYPE(made.get())->tp_name);
        return made;
    }
    raise(PyExc_TypeError, "exceptions must derive from BaseException");
}

}  // namespace

void raise(PyObject *type, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    va_end(vargs);
    throw Error{};
}

void raise_obj(Obj value) {
    Ref exc = exception_instance(value);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    throw Error{};
}

void raise_from_none(Obj value) {
    Ref exc = exception_instance(value);
    PyException_SetCause(exc.get(), nullptr);  // also sets __suppress_context__
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    throw Error{};
}

void raise_key_error(Obj key) {
    // Built here because PyErr_SetObject would spread a tuple key over several arguments.
    Ref exc = check(PyObject_CallOneArg(PyExc_KeyError, key));
    raise_obj(exc);
}

void Caught::reraise() {
    PyObject *exc = exc_.release();
    if (!exc) raise(PyExc_RuntimeError, "No active exception to reraise");
    PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
    // PyErr_Restore takes over all three references and, unlike PyErr_SetObject, adds no
    // __context__.
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
    throw Error{};
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrown so the clauses can sort it by type; bad_alloc has to come before its base
        // std::exception, or it would end as SystemError.
        throw;
    } catch (const Error &) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "native code failed without setting an error");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in native code");
    }
}

}  // namespace host
