// A class attribute read as type.__getattribute__ makes it, for classes whose metaclass adds only
// a __getattr__ (enumerations: EnumType): the host then routes every read through that hook's
// slot, which costs a method look-up and a call even when the attribute is found at once.
//     Ref member = class_attr(global(fn, ID(EXECUTION_PHASE)), ID(BEFORE_TRADING));
#pragma once
#include <Python.h>

#include "ref.h"

namespace host {

// getattr(cls, name) for an interned text `name`: a plain value found on the class (or a base)
// comes straight from the type caches, when the metaclass keeps type's own __getattribute__ and
// holds no data descriptor of that name; any other case is the host's own getattr. Throws.
Ref class_attr(Obj cls, PyObject *name);

}  // namespace host
