// Host functions written in the host language and compiled when a module loads, for the few
// bodies that must run in a frame of their own: a generator that yields many values is a real
// host generator only when a host function makes it (inspect.isgenerator tests the type, and
// the type cannot be subclassed), whereas a body that yields once has the native YieldOnce.
//     Ref walk = source_function(m, "def names(cls):\n"
//                                   "    for name in vars(cls):\n"
//                                   "        if wanted(cls, name):\n"
//                                   "            yield name\n",
//                                "names", {{"wanted", native_test}});
// Keep the source to the glue that needs the frame; the work stays in the natives it calls.
#pragma once
#include <Python.h>

#include <initializer_list>

#include "ref.h"

namespace host {

// A name the source reads as a global, and the object it is bound to.
struct SourceName {
    const char *name;
    Obj value;
};

// The function `name` that `source` defines at its top level, compiled for `module`: its
// __module__ is the module's name; its code names "<module name>" as its file; it runs with the
// interpreter's own builtins and `names` as its only other globals, whoever calls it. Compiled
// with no compiler flags at all, whatever the code that loads the module was compiled with.
Ref source_function(PyObject *module, const char *source, const char *name,
                    std::initializer_list<SourceName> names);

}  // namespace host
