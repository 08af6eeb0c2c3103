// A generator for native code whose body yields once, its tail in a `finally`:
//     def body(state):
//         <start>              # may fail: the error reaches the first next()
//         try:
//             yield <value>    # what start returned
//         finally:
//             <finish>
// It speaks the host's generator protocol, which contextlib.contextmanager and `for` rely on:
// iter, next, send, throw (the three-argument form included) and close. Thrown into while
// suspended, it runs `finish` with the thrown exception handled, then raises that very
// exception again; an error of `finish` replaces it, with it as the context. A generator
// dropped while suspended runs `finish`, as the host's does.
#pragma once
#include <Python.h>

#include "ref.h"

namespace host {

struct YieldOnce {
    Ref (*start)(PyObject *state);    // up to the yield: the value yielded
    void (*finish)(PyObject *state);  // the finally block
};

// A new generator over `state` (kept alive by it), not started. `steps` must outlive it.
Ref new_yield_once(const YieldOnce &steps, Obj state);

}  // namespace host
