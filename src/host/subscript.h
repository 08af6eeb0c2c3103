// obj[key] on instances of a class made by a ClassBuilder whose __getitem__ is a native function,
// straight into that function's body.
//
// Subscription of an instance of such a class takes the generic slot's road: the slot looks
// __getitem__ up in the class and calls it, and the call binds the arguments. direct_subscript
// gives the class a slot of its own that runs the body at once while the class still holds the
// function it was built with (checked at each call, by the class's version tag); otherwise the
// slot does what the generic one does. Assigning __getitem__ on the class puts a slot of the
// host's back, and subclasses get the host's generic slot, so both take the host's road.
#pragma once
#include <Python.h>

#include "function.h"
#include "ref.h"

namespace host {

// The body of __getitem__(self, key), with the function it runs for (its module's globals).
using Subscript = Ref (*)(NativeFn *fn, PyObject *self, PyObject *key);

// `cls`: a heap class whose __getitem__ is a native function (TypeError otherwise); `body`
// behaves exactly as that function does for one positional key.
void direct_subscript(Obj cls, Subscript body);

}  // namespace host
