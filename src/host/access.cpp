#include "access.h"

namespace host {

namespace detail {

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

// Remembers a hit. Last, the old key and value are dropped: that may run host code, which
// finds the probe already consistent.
void remember(DictProbe &probe, PyObject *dict, PyObject *key, PyObject *value) {
    PyObject *old_key = probe.key;
    PyObject *old_value = probe.value;
    probe = DictProbe{dict, Py_TYPE(dict), reinterpret_cast<PyDictObject *>(dict)->ma_version_tag,
                      Py_NewRef(key), Py_NewRef(value)};
    Py_XDECREF(old_key);
    Py_XDECREF(old_value);
}

// A new reference, or nullptr: a miss, or an error when PyErr_Occurred(). `dict` is held by the
// caller: the look-up compares keys, and a key's __eq__ may replace it in its owner.
PyObject *lookup(PyObject *dict, PyObject *key, DictProbe &probe) {
    PyObject *value = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    if (value) remember(probe, dict, key, value);
    return value;
}

}  // namespace

PyObject *attr_slow(PyObject *obj, PyObject *name, DictProbe &probe) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name) &&
        instance_dict_decides(tp, name)) {
        // Asking for the pointer turns inline attribute values into a real dict once; later
        // reads are a single dict look-up.
        PyObject **dictptr = _PyObject_GetDictPtr(obj);
        if (dictptr && *dictptr && PyDict_Check(*dictptr)) {
            Ref dict = Ref::borrow(*dictptr);  // as the host's own read holds it
            if (probe.hit(dict.get(), name)) return Py_NewRef(probe.value);
            PyObject *value = lookup(dict.get(), name, probe);
            if (value || PyErr_Occurred()) return value;
        }
    }
    return PyObject_GetAttr(obj, name);
}

PyObject *item_slow(PyObject *container, PyObject *key, DictProbe &probe) {
    // A dict, or a subclass that keeps dict's own subscription (defaultdict does): a hit is a
    // plain look-up; a miss goes through subscription, which calls __missing__.
    if (PyDict_Check(container) &&
        Py_TYPE(container)->tp_as_mapping->mp_subscript == PyDict_Type.tp_as_mapping->mp_subscript) {
        PyObject *value = lookup(container, key, probe);  // the caller owns the container
        if (value || PyErr_Occurred()) return value;
    }
    return PyObject_GetItem(container, key);
}

}  // namespace detail

}  // namespace host
