// The native function type: a vectorcall function object that behaves like a host function where
// callers look (binding as a method, functools.wraps, inspect.signature, globals read per call).
#pragma once
#include <Python.h>

#include <string>
#include <vector>

#include "ref.h"

namespace host {

struct NativeFn;
class Params;

// Arguments bound to a parameter list: slot i holds parameter i (positional ones first, then
// keyword-only ones), borrowed for the duration of the call.
struct Args {
    static constexpr int kMaxParams = 16;
    PyObject *slot[kMaxParams];
    Ref varargs;                   // tuple, when the parameter list has *args
    Ref varkw;                     // dict, when the parameter list has **kwargs
    Ref defaults;                  // the __defaults__ used: the call may replace them
    Ref held;                      // list of the keyword-only defaults used, for the same reason
    PyObject *operator[](int i) const { return slot[i]; }
    bool hold(PyObject *o) {
        if (!held) held.reset(PyList_New(0));
        return held && PyList_Append(held.get(), o) == 0;
    }
};

using Body = PyObject *(*)(NativeFn *fn, Args &args);

// A host-style parameter list: positional-or-keyword names, then keyword-only names, with
// optional *args and **kwargs. Defaults come from the function's __defaults__ and __kwdefaults__
// at each call, as for host functions.
class Params {
public:
    Params(std::vector<std::string> positional, std::vector<std::string> kwonly = {},
           std::string varargs = {}, std::string varkw = {});

    int positional() const { return npos_; }
    // Positional-or-keyword parameters only: a call with exactly that many positional
    // arguments and no keywords binds them in place.
    bool plain() const { return plain_; }
    int total() const { return static_cast<int>(names_.size()); }

    // Fills `out`; on failure raises the host's TypeError naming the function's __qualname__.
    bool bind(NativeFn *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames,
              Args &out) const;
    // "(a, b=2, *args, c, **kw)", defaults shown by their repr. A function whose default is not a
    // literal gets an inspect.Signature as __signature__ in its __dict__ instead.
    PyObject *text_signature(PyObject *defaults, PyObject *kwdefaults) const;

private:
    bool intern_names() const;
    int find(PyObject *keyword) const;

    std::vector<std::string> names_;
    int npos_;
    std::string varargs_, varkw_;
    bool plain_;
    mutable std::vector<PyObject *> interned_;  // immortal for the life of the process
};

struct NativeFn {
    PyObject_HEAD
    vectorcallfunc call;
    PyObject *dict;        // __dict__: functools.wraps merges here, __wrapped__ lands here
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;    // tuple or None
    PyObject *kwdefaults;  // dict or None
    PyObject *text_sig;    // for raw functions: a fixed signature text, or None
    PyObject *globals;     // the defining module's dict, read at call time
    PyObject *builtins;    // the builtins dict the function was made under
    PyObject *data;        // closure state of the function, or None
    PyObject *weakrefs;
    const Params *params;  // bound functions: the parameter list, with `body`
    Body body;
};

struct FunctionInfo {
    const char *name;
    const char *qualname = nullptr;  // defaults to name
    const char *doc = nullptr;       // nullptr: __doc__ is None
    PyObject *defaults = nullptr;    // borrowed; positional defaults
    PyObject *kwdefaults = nullptr;  // borrowed; keyword-only defaults
    PyObject *data = nullptr;        // borrowed; closure state
};

// A function whose arguments are bound by `params` before `body` runs.
PyObject *new_function(PyObject *module, const FunctionInfo &info, const Params &params, Body body);
// A function that takes the raw vectorcall arguments; `text_sig` may be nullptr.
PyObject *new_raw_function(PyObject *module, const FunctionInfo &info, vectorcallfunc call,
                           const char *text_sig);

inline NativeFn *as_native(PyObject *callable) { return reinterpret_cast<NativeFn *>(callable); }

// A module global as the host reads it inside a function: the module's dict, then builtins.
// New reference, or nullptr with NameError.
PyObject *global(NativeFn *fn, PyObject *name);

}  // namespace host
