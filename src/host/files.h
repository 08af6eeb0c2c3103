// Reading an opened file, whole or its first `size` bytes, as host code does it:
//     try:
//         return f.read()          # f.read(size)
//     finally:
//         f.close()
// A failed read closes the file with the error handled (a failing close then takes it as its
// context), and the read's error goes on.
#pragma once
#include <Python.h>

#include "errors.h"
#include "object.h"
#include "ref.h"

namespace host {

inline Ref read_then_close(Obj file, Py_ssize_t size = -1) {
    Ref content;
    try {
        content = size < 0 ? call_method(file, ID(read)) : call_method(file, ID(read), check(PyLong_FromSsize_t(size)));
    } catch (Error &) {
        Caught caught;
        call_method(file, ID(close));
        caught.reraise();
    }
    call_method(file, ID(close));
    return content;
}

}  // namespace host
