// Traceback entries for native functions that stand in for host functions. Native code has no
// frame, so an error passing out of it carries no entry of it; code that reads tracebacks (a
// strategy's error report picks its entries by file name) expects the entry a host function
// would leave, in that function's module file.
#pragma once
#include <Python.h>

namespace host {

// Prepends to the traceback of the pending error an entry for the function `function` of the
// module whose dict is `globals`, at `line` of the module's file (its __file__, else its
// __name__): what the error would carry after leaving a host function's frame. The error stays
// pending, and is kept unchanged should the entry itself fail to be made.
void add_traceback_entry(PyObject *globals, const char *function, int line) noexcept;

}  // namespace host
