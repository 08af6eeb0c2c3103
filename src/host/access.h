// Attribute and item reads as the host performs them, with short roads for the common shapes.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace host {

// The answer of the last successful look-up in one dict, valid while the dict keeps the version
// tag it had then. Dicts take a fresh tag from a process-wide counter when they are made and at
// every change, so an equal (dict, tag) pair is the same unchanged dict, which still holds the
// value remembered here. The probe owns a reference to the key it was asked with, so that no
// other object can take that key's address while the entry lives. One probe serves one call site.
struct DictProbe {
    PyObject *dict = nullptr;
    std::uint64_t version = 0;
    PyObject *key = nullptr;  // owned
    PyObject *value = nullptr;
};

// Probes for one call site that looks up many keys: one per key, chosen by the key's address.
template <std::size_t N>
struct DictProbes {
    DictProbe probes[N];
    DictProbe &for_key(PyObject *key) {
        return probes[(reinterpret_cast<std::uintptr_t>(key) >> 4) % N];
    }
};

// getattr(obj, name) for a text `name`. When the type uses the generic look-up and has no
// attribute of that name, the instance dict is read directly, as the generic look-up would read
// it; every other case goes through PyObject_GetAttr. New reference.
// The instance-dict look-up is remembered in `probe`.
PyObject *attr(PyObject *obj, PyObject *name, DictProbe &probe);

// container[key], a dict hit remembered in `probe`. New reference.
PyObject *item(PyObject *container, PyObject *key, DictProbe &probe);

}  // namespace host
