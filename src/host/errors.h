// Errors as host code sees them. A failed C API call leaves its error pending and the toolkit
// throws host::Error; the boundary (a call slot, a module initialiser) catches it and returns
// nullptr with the error still set. Raising, catching and re-raising follow the host: implicit
// context, `from None`, the handled exception inside an `except` body.
#pragma once
#include <Python.h>

#include <utility>

#include "ref.h"

namespace host {

// Thrown only while a host error is pending.
struct Error {};

// The result of a call that returns a new reference or nullptr with an error set.
inline Ref check(PyObject *result) {
    if (!result) throw Error{};
    return Ref(result);
}
// The status of a call that returns -1 with an error set.
inline int check(int status) {
    if (status < 0) throw Error{};
    return status;
}
// Throws for an error that is already pending (e.g. after PyErr_SetString).
[[noreturn]] inline void fail() { throw Error{}; }

// raise type(format % ...): PyErr_Format, then throw.
[[noreturn]] void raise(PyObject *type, const char *format, ...);
// `raise exc`: keeps the object and its traceback, chains the handled exception. An exception
// class is instantiated first; any other non-exception raises the host's TypeError.
[[noreturn]] void raise_obj(Obj exc);
// `raise exc from None`.
[[noreturn]] void raise_from_none(Obj exc);
// raise KeyError(key), with the key as the only argument even when it is a tuple or None.
[[noreturn]] void raise_key_error(Obj key);
// raise NotImplementedError: the body of an abstract method.
[[noreturn]] inline void abstract() {
    PyErr_SetNone(PyExc_NotImplementedError);
    fail();
}

// True when the pending error is an instance of `type` (a class or a tuple of classes).
inline bool pending(PyObject *type) { return PyErr_ExceptionMatches(type); }

// Takes the pending error as an exception instance carrying its traceback.
Ref fetch_caught();

// For the life of the scope, `caught` is the handled exception (sys.exc_info()[1]), as inside
// an `except` body: errors raised meanwhile take it as their __context__, and the host's
// logging.exception sees it. It works on the thread's current handled-exception slot and puts
// back exactly what the slot held, even inside a generator, whose slot is its own.
// An error must be SET inside the scope to chain to `caught`: raise inside it (throwing out of
// it after the error is set is fine), never after it has ended.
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

// An `except` body: takes the pending error and makes it the handled exception while alive.
//     catch (host::Error &) {
//         if (!host::pending(PyExc_IndexError)) throw;
//         host::Caught caught;
//         host::raise(PyExc_RuntimeError, "stack is empty");   // __context__ is the IndexError
//     }
// Leaving the scope without raising drops the error, as `except ...: pass` does.
class Caught {
public:
    Caught() : exc_(fetch_caught()), scope_(exc_.get() ? exc_.get() : Py_None) {}
    PyObject *get() const { return exc_.get(); }
    // A bare `raise`: the very exception, its traceback and context untouched.
    [[noreturn]] void reraise();

private:
    Ref exc_;
    HandlerScope scope_;
};

// Turns the C++ exception being handled into a pending host error: Error keeps the pending one,
// std::bad_alloc becomes MemoryError, anything else SystemError. Call inside `catch (...)`.
void set_error_from_current_exception() noexcept;

// The boundary of a call slot: runs `body` (returning Ref), and turns a throw into nullptr with
// the error set.
template <class F>
PyObject *guard(F &&body) noexcept {
    try {
        return std::forward<F>(body)().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}
// The same for slots that return 0 on success and -1 on error; `body` returns nothing.
template <class F>
int guard_status(F &&body) noexcept {
    try {
        std::forward<F>(body)();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace host
