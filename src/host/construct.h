// Direct construction for classes made by a ClassBuilder whose instances come from
// object.__new__ and whose __init__ is a native function.
//
// A call of such a class takes type.__call__'s generic road: object.__new__ through its slot,
// then a look-up of __init__, an argument tuple, and the call. direct_construction gives the class
// a vectorcall of its own that hands the arguments, as they came, to a maker: a function that
// builds the instance __init__ would build, in one step. Each call first checks that the
// class's __new__ is still object's and its __init__ still the function it was built with; when
// either was replaced afterwards, or when the maker declines the arguments, the call goes to
// type.__call__ unchanged (which also gives the host's errors for arguments that do not fit).
// Subclasses never inherit a type's vectorcall, so they always take type.__call__'s road.
#pragma once
#include <Python.h>

#include "ref.h"

namespace host {

struct NativeFn;

// The instance for these arguments, or an empty Ref to leave the call to type.__call__. `init`
// is the class's __init__, whose __defaults__ a maker reads as the call would.
using Maker = Ref (*)(PyTypeObject *cls, NativeFn *init, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames);

// `cls`: a class whose metaclass is exactly `type`, __new__ object's and __init__ a native
// function (TypeError otherwise); the __init__ it holds now is the one calls check for.
void direct_construction(Obj cls, Maker make);

// object.__new__(cls), for a maker.
Ref new_object(PyTypeObject *cls);

}  // namespace host
