#include "access.h"

#include <cstdint>

namespace host {

namespace {

// Remembers (type, version tag, name) triples whose type, bases included, has no attribute of
// that name, so that repeated reads skip the type look-up. A version tag is never reused, and
// any change to a type or its bases gives it a new one, which makes a stale entry miss. Only
// absence is remembered: a descriptor found on the type can change its own nature without the
// type's tag changing.
struct NoClassAttribute {
    PyTypeObject *type;
    unsigned int version;
    PyObject *name;  // owned
};
NoClassAttribute g_absent[256];

NoClassAttribute &slot_for(PyTypeObject *tp, PyObject *name) {
    auto mix = reinterpret_cast<std::uintptr_t>(tp) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4);
    return g_absent[(mix >> 4) & 255];
}

// True when the instance dict decides the read: the type has nothing of that name, or has a
// non-data descriptor, which an instance attribute shadows.
bool instance_dict_decides(PyTypeObject *tp, PyObject *name) {
    NoClassAttribute &known = slot_for(tp, name);
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && known.type == tp &&
        known.name == name && known.version == tp->tp_version_tag)
        return true;
    PyObject *descr = _PyType_Lookup(tp, name);
    if (descr) return !Py_TYPE(descr)->tp_descr_set;
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        PyObject *old = known.name;
        known = NoClassAttribute{tp, tp->tp_version_tag, Py_NewRef(name)};
        Py_XDECREF(old);  // a text: dropping it runs no host code
    }
    return true;
}

// New reference, or nullptr: a miss, or an error when PyErr_Occurred().
PyObject *lookup(PyObject *dict, PyObject *key, DictProbe &probe) {
    const std::uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    if (probe.dict == dict && probe.version == version && probe.key == key)
        return Py_NewRef(probe.value);
    PyObject *value = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    if (value) {
        PyObject *old_key = probe.key;
        probe = DictProbe{dict, reinterpret_cast<PyDictObject *>(dict)->ma_version_tag,
                          Py_NewRef(key), value};
        // Last: dropping the old key may run host code, which can change the dict; its version
        // tag then moves on and the entry just made stops matching.
        Py_XDECREF(old_key);
    }
    return value;
}

}  // namespace

PyObject *attr(PyObject *obj, PyObject *name, DictProbe &probe) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name) &&
        instance_dict_decides(tp, name)) {
        // Asking for the pointer turns inline attribute values into a real dict once; later
        // reads are a single dict look-up.
        PyObject **dictptr = _PyObject_GetDictPtr(obj);
        if (dictptr && *dictptr && PyDict_CheckExact(*dictptr)) {
            PyObject *value = lookup(*dictptr, name, probe);
            if (value || PyErr_Occurred()) return value;
        }
    }
    return PyObject_GetAttr(obj, name);
}

PyObject *item(PyObject *container, PyObject *key, DictProbe &probe) {
    // A dict, or a subclass that keeps dict's own subscription (defaultdict does): a hit is a
    // plain look-up; a miss goes through subscription, which calls __missing__.
    if (PyDict_Check(container) &&
        Py_TYPE(container)->tp_as_mapping->mp_subscript ==
            PyDict_Type.tp_as_mapping->mp_subscript) {
        PyObject *value = lookup(container, key, probe);
        if (value || PyErr_Occurred()) return value;
    }
    return PyObject_GetItem(container, key);
}

}  // namespace host
