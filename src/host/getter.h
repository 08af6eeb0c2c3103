// Property getters whose usual call, fget(self), skips the argument binder: reading a property is
// the call a model object sees most, and its one argument needs no binding.
//     Ref Tick_last(NativeFn *, PyObject *self) { ... }
//     getter_property<Tick_last>(tick, "last");
// Any other call (self by keyword, a wrong count) takes the binder's road, with the host's errors.
#pragma once
#include <Python.h>

#include "classes.h"
#include "errors.h"
#include "function.h"
#include "ref.h"

namespace host {

using Getter = Ref (*)(NativeFn *fn, PyObject *self);

namespace detail {
// The binder's call, shared by every function made from a parameter text.
inline vectorcallfunc g_binder_call = nullptr;

template <Getter Get>
Ref getter_body(NativeFn *fn, Args &a) {
    return Get(fn, a[0]);
}

template <Getter Get>
PyObject *getter_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    if (kwnames || PyVectorcall_NARGS(nargsf) != 1) return g_binder_call(self, args, nargsf, kwnames);
    CallLevel level;
    if (!level.entered()) return nullptr;
    return guard([&] { return Get(as_native(self), args[0]); });
}
}  // namespace detail

// def name(self): ... as a member of the class being built (not yet stored), running `Get`.
template <Getter Get>
Ref getter_function(ClassBuilder &cls, const char *name) {
    Ref fn = cls.function(name, "self", detail::getter_body<Get>);
    NativeFn *native = as_native(fn.get());
    detail::g_binder_call = native->call;
    native->call = detail::getter_call<Get>;
    return fn;
}

// @property def name(self): ... running `Get`; `doc` nullptr leaves __doc__ None.
template <Getter Get>
ClassBuilder &getter_property(ClassBuilder &cls, const char *name, const char *doc = nullptr) {
    return cls.value(name, make_property(getter_function<Get>(cls, name), doc));
}

}  // namespace host
