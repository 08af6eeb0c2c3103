#include "access.h"

#include <cstddef>

#include "instance_layout.h"

namespace host {

namespace detail {

static_assert(offsetof(DictKeys, dk_indices) == 32, "the 3.11 layout of a dict's keys");

NoClassAttribute g_absent[256];

namespace {

// True when the instance dict decides the read: the type has nothing of that name, or has a
// non-data descriptor, which an instance attribute shadows.
bool instance_dict_decides(PyTypeObject *tp, PyObject *name) {
    if (known_absent(tp, name)) return true;
    // The descriptor is only looked at, before anything else runs.
    PyObject *descr = _PyType_Lookup(tp, name);
    if (descr) return !Py_TYPE(descr)->tp_descr_set;
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        NoClassAttribute &slot = absent_slot(tp, name);
        PyObject *old = slot.name;
        slot = NoClassAttribute{tp, tp->tp_version_tag, Py_NewRef(name)};
        Py_XDECREF(old);  // a text: dropping it runs no host code
    }
    return true;
}

// Where `key` itself sits among the dict's entries, or -1.
Py_ssize_t index_of(PyObject *dict, PyObject *key) {
    return place_of(reinterpret_cast<DictKeys *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys), key);
}

// A new reference, or nullptr: a miss, or an error when PyErr_Occurred(). The look-up compares
// keys, and a key's __eq__ may drop the dict from its owner: it is held meanwhile.
PyObject *lookup(PyObject *dict, PyObject *key, DictProbe &probe) {
    Ref held = Ref::borrow(dict);
    PyObject *value = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    if (value) probe.hint = index_of(dict, key);  // the dict as it is now, after any __eq__
    return value;
}

}  // namespace

// The instance dict decides the read (the type has no such attribute, or a non-data descriptor).
PyObject *attr_in_dict(PyObject *obj, PyObject *dict, PyObject *name, DictProbe &probe) {
    if (PyDict_Check(dict)) {
        PyObject *value = lookup(dict, name, probe);
        if (value || PyErr_Occurred()) return value;
    }
    return PyObject_GetAttr(obj, name);
}

PyObject *attr_slow(PyObject *obj, PyObject *name, DictProbe &probe) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name) &&
        instance_dict_decides(tp, name)) {
        PyObject **dictptr = _PyObject_GetDictPtr(obj);
        if (dictptr && *dictptr) return attr_in_dict(obj, *dictptr, name, probe);
    }
    return PyObject_GetAttr(obj, name);
}

PyObject *item_slow(PyObject *container, PyObject *key, DictProbe &probe) {
    // A hit is a plain look-up; a miss goes through subscription, which calls __missing__.
    if (plain_subscript(container)) {
        PyObject *value = lookup(container, key, probe);
        if (value || PyErr_Occurred()) return value;
    }
    return PyObject_GetItem(container, key);
}

}  // namespace detail

}  // namespace host
