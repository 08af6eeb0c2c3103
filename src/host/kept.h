// Objects made on first use and kept for the rest of the process, where the making may run host
// code: an import (through a replaced __import__), or an allocation that starts a collection
// whose finalisers run. A C++ static would hold its guard across that code; a second thread that
// reaches it meanwhile would wait for the first while holding the GIL the first needs back, and
// the same thread reaching it again would wait for itself. Here each comer makes its own while
// nothing is kept; the first made is kept and the later ones let go of theirs.
//     static KeptObject types_module;  // constant-initialised: no guard
//     PyObject *types = types_module.get([] { return import_module("types"); });
#pragma once
#include <Python.h>

#include "ref.h"

namespace host {

class KeptObject {
public:
    constexpr KeptObject() = default;

    // The kept object (borrowed, alive for the process), made by `make` (returning Ref) when
    // there is none yet.
    template <class Make>
    PyObject *get(Make &&make) {
        if (value_) return value_;
        Ref made = make();
        if (!value_) value_ = made.release();
        return value_;  // a later one made meanwhile is let go of here
    }
    // The kept object, or nullptr before it is made.
    PyObject *peek() const { return value_; }

private:
    PyObject *value_ = nullptr;
};

}  // namespace host
