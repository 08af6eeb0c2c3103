// Interned names declared where they are used, as the host's own identifiers are:
//     getattr(self, ID(_listeners))       PyUnicode "_listeners"
//     call_method(IDS(" "), ID(join), parts)
// Each use site holds one interned text, made on first use and kept for the rest of the process.
#pragma once
#include <Python.h>

#include "errors.h"

namespace host {

// An interned text that lives for the rest of the process; throws on failure.
inline PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw Error{};
    return s;
}

}  // namespace host

// An identifier: ID(event_type) is the interned text "event_type".
#define ID(name) IDS(#name)
// Any literal text: IDS("__dict__"), IDS(" ").
#define IDS(text)                                                 \
    ([]() -> PyObject * {                                         \
        static PyObject *const interned_ = ::host::intern(text); \
        return interned_;                                         \
    }())
