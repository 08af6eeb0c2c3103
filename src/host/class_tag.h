// Classes remembered by their version tag. Any change to a class or its bases gives it a new
// tag, and a tag is never reused, so an equal (class, tag) pair is the same unchanged class.
#pragma once
#include <Python.h>

namespace host {

// True when `tp` is the class `seen` and still carries the tag `version` it had then.
inline bool tag_unchanged(PyTypeObject *seen, unsigned int version, PyTypeObject *tp) {
    return seen == tp && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && version == tp->tp_version_tag;
}

// Whether `type` still holds `function` under `name` (and `also` holds): a tag seen once with it
// in place, kept in `checked_version`, spares the look-up until the class changes.
inline bool class_still_holds(PyTypeObject *type, PyObject *name, PyObject *function,
                              unsigned int &checked_version, bool also = true) {
    if (tag_unchanged(type, checked_version, type)) return true;
    if (!also || _PyType_Lookup(type, name) != function) return false;
    // The look-up gives the class a tag when it has none.
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) checked_version = type->tp_version_tag;
    return true;
}

}  // namespace host
