// Host statements that object.h leaves out, each as the host runs it:
//     vars(cls)                    vars(cls)
//     getattr(cls, name, None)     class_getattr(cls, name)  (empty when absent)
//     a call that recurses         RecursionGuard nesting(" in deep_update");
#pragma once
#include <Python.h>

#include "errors.h"
#include "ref.h"

namespace host {

// vars(o): o.__dict__, or the host's TypeError when it has none.
Ref vars(Obj o);

// getattr(cls, name, fallback) for a class (any object, in fact), with an empty Ref as the
// fallback. The usual miss on a class whose metaclass keeps type's own look-up is answered from
// the type caches, without raising and clearing an AttributeError on the way.
Ref class_getattr(Obj cls, Obj name);

// One level of recursion of native code that calls itself, counted against the host's
// recursion limit: RecursionError (message "maximum recursion depth exceeded" + `where`) once
// the limit is reached, so that deep or cyclic data cannot exhaust the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) { check(Py_EnterRecursiveCall(where) ? -1 : 0); }
    // The same, and refused once the thread's recursion (its host frames and native levels
    // alike, as the host counts them) is deeper than `cap`, whatever limit host code has set:
    // for native recursion whose C frames a raised limit would let run the stack out. The count
    // is the thread's own, so walks in other threads take nothing from it.
    RecursionGuard(const char *where, int cap);
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace host
