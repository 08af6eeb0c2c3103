// The native function type: a vectorcall function object that behaves like a host function where
// callers look (binding as a method, functools.wraps, inspect.signature, globals read per call).
//
// A function is declared once by its parameter text, as its `def` line reads:
//     "self, event, listener=None, *args, flag=False, **kwargs"
// Defaults are literals (None, True, False, ints, floats, strings, tuples of those), or `?`,
// which takes the next object of the `defaults` list given beside the text (an enumeration
// member, a shared object). The function owns its parameter list; defaults live in
// __defaults__/__kwdefaults__ and are read at each call, as for host functions.
#pragma once
#include <Python.h>

#include <cstdint>
#include <initializer_list>

#include "errors.h"
#include "ref.h"

namespace host {

struct NativeFn;
class Params;

// Arguments bound to a parameter list: a[i] is parameter i (positional ones first, then
// keyword-only ones; *args and **kwargs apart). Each stays alive for the whole call: the caller
// owns what it passed, and the binder holds every default it used.
class Args {
public:
    static constexpr int kMaxParams = 32;

    PyObject *operator[](int i) const { return slot_[i]; }
    Ref varargs;  // tuple, when the parameter list has *args
    Ref varkw;    // dict, when the parameter list has **kwargs

    Args() = default;
    Args(const Args &) = delete;
    Args &operator=(const Args &) = delete;
    ~Args() {
        for (std::uint32_t mask = owned_; mask; mask &= mask - 1) Py_DECREF(slot_[__builtin_ctz(mask)]);
    }

private:
    friend class Params;
    PyObject *slot_[kMaxParams];
    Ref defaults_;             // the __defaults__ tuple used: the call may replace it
    std::uint32_t owned_ = 0;  // slots holding a reference of their own (keyword-only defaults)
};

// A function body: may throw; returns the result (a new reference).
using Body = Ref (*)(NativeFn *fn, Args &args);
// Objects for the `?` defaults of a parameter text, in order (borrowed; the function keeps them).
using Defaults = std::initializer_list<PyObject *>;

struct NativeFn {
    PyObject_HEAD
    vectorcallfunc call;
    PyObject *dict;        // __dict__: functools.wraps merges here, __wrapped__ lands here
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;    // tuple or nullptr
    PyObject *kwdefaults;  // dict or nullptr
    PyObject *text_sig;    // raw functions: a fixed signature text, or nullptr
    PyObject *globals;     // the defining module's dict, read at call time; never replaced
    PyObject *builtins;    // the builtins dict the function was made under; never replaced
    PyObject *data;        // closure state of the function (None when unused)
    PyObject *owner;       // the class a builder made it for, once built: super()'s class
    PyObject *weakrefs;
    Params *params;        // owned; functions made from a parameter text
    Body body;
    vectorcallfunc raw;    // raw functions: the call they were made with
};

// A function `name` of `module`, its arguments bound by `params` before `body` runs. `qualname`
// defaults to `name` (a class member is "Cls.name"); `doc` nullptr leaves __doc__ None.
Ref new_function(PyObject *module, const char *name, const char *params, Body body,
                 const char *doc = nullptr, Defaults defaults = {}, const char *qualname = nullptr);
// A function that takes the raw vectorcall arguments (and must not let a C++ exception out:
// wrap its body in host::guard). `text_sig` is its __text_signature__, e.g. "(*args, **kwargs)".
Ref new_raw_function(PyObject *module, const char *name, vectorcallfunc call, const char *text_sig,
                     const char *doc = nullptr, const char *qualname = nullptr);

// A function defined by a def inside `outer`'s body, closing over `data` (a nested def):
// `outer`'s globals and builtins, __module__ from those globals' __name__, and the qualified
// name the def would have, written out, e.g. "lru_cache.<locals>.decorator".
Ref new_local_function(NativeFn *outer, const char *name, const char *qualname, const char *params,
                       Body body, Obj data);
Ref new_local_raw_function(NativeFn *outer, const char *name, const char *qualname,
                           vectorcallfunc call, const char *text_sig, Obj data);

inline NativeFn *as_native(PyObject *callable) { return reinterpret_cast<NativeFn *>(callable); }
bool is_native_function(PyObject *o);
// The closure state of a function: set while it is made, before anything can call it.
void set_data(Obj fn, Obj data);
inline PyObject *data(NativeFn *fn) { return fn->data; }

namespace detail {
void set_owner(PyObject *fn, PyObject *cls);

// One level of the host's recursion count for the length of a call of a native function, as the
// host's built-in functions take one: calls that go round without passing a Python frame then end
// in RecursionError instead of overflowing the C stack. Check entered() first.
class CallLevel {
public:
    // The count is the thread state's, kept inline as the host keeps it; only a call at the
    // limit asks the host, which raises RecursionError or lifts the limit to a new setting.
    CallLevel() : ts_(_PyThreadState_UncheckedGet()) {
        if (ts_->recursion_remaining > 0) {
            --ts_->recursion_remaining;
            entered_ = true;
        } else {
            entered_ = Py_EnterRecursiveCall(" while calling a Python object") == 0;
        }
    }
    ~CallLevel() {
        if (entered_) ++ts_->recursion_remaining;
    }
    CallLevel(const CallLevel &) = delete;
    CallLevel &operator=(const CallLevel &) = delete;
    bool entered() const { return entered_; }

private:
    PyThreadState *ts_;
    bool entered_;
};
}  // namespace detail

// The class the function was defined in (what zero-argument super() uses); SystemError when it
// was not made by a ClassBuilder, or its class is not built yet.
PyObject *owner_class(NativeFn *fn);

// A module global as the host reads it inside a function: the module's dict, then builtins.
// Throws NameError ("name 'x' is not defined") when neither has it.
Ref global(NativeFn *fn, PyObject *name);
// Environment.get_instance(), through the name `Environment` bound in the function's module at
// the time of the call.
Ref run_environment(NativeFn *fn);

}  // namespace host
