#include "access.h"

#include <cstdint>

namespace host {

namespace {

// Remembers (type, version tag, name) triples known to have no data descriptor, so that repeated
// reads skip the type look-up. A version tag is never reused, and any change to a type or its
// bases gives it a new one, which makes a stale entry miss.
struct NoDescriptor {
    PyTypeObject *type;
    unsigned int version;
    PyObject *name;
};
NoDescriptor g_no_descriptor[256];

NoDescriptor &slot_for(PyTypeObject *tp, PyObject *name) {
    auto mix = reinterpret_cast<std::uintptr_t>(tp) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4);
    return g_no_descriptor[(mix >> 4) & 255];
}

bool has_data_descriptor(PyTypeObject *tp, PyObject *name) {
    const bool tagged = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
    NoDescriptor &known = slot_for(tp, name);
    if (tagged && known.type == tp && known.name == name && known.version == tp->tp_version_tag)
        return false;
    PyObject *descr = _PyType_Lookup(tp, name);
    if (descr && Py_TYPE(descr)->tp_descr_set) return true;
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
        known = NoDescriptor{tp, tp->tp_version_tag, name};
    return false;
}

// Borrowed value, or nullptr: a miss, or an error when PyErr_Occurred().
PyObject *lookup(PyObject *dict, PyObject *key, DictProbe *probe) {
    if (!probe) return PyDict_GetItemWithError(dict, key);
    const std::uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    if (probe->dict == dict && probe->version == version && probe->key == key) return probe->value;
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value) *probe = DictProbe{dict, version, key, value};
    return value;
}

PyObject *read_attr(PyObject *obj, PyObject *name, DictProbe *probe) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro == PyObject_GenericGetAttr && !has_data_descriptor(tp, name)) {
        // Asking for the pointer turns inline attribute values into a real dict once; later
        // reads are a single dict look-up.
        PyObject **dictptr = _PyObject_GetDictPtr(obj);
        if (dictptr && *dictptr && PyDict_CheckExact(*dictptr)) {
            PyObject *value = lookup(*dictptr, name, probe);
            if (value) return Py_NewRef(value);
            if (PyErr_Occurred()) return nullptr;
        }
    }
    return PyObject_GetAttr(obj, name);
}

PyObject *read_item(PyObject *container, PyObject *key, DictProbe *probe) {
    // A dict, or a subclass that keeps dict's own subscription (defaultdict does): a hit is a
    // plain look-up; a miss goes through subscription, which calls __missing__.
    if (PyDict_Check(container) &&
        Py_TYPE(container)->tp_as_mapping->mp_subscript ==
            PyDict_Type.tp_as_mapping->mp_subscript) {
        PyObject *value = lookup(container, key, probe);
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetItem(container, key);
}

}  // namespace

PyObject *attr(PyObject *obj, PyObject *name) { return read_attr(obj, name, nullptr); }
PyObject *attr(PyObject *obj, PyObject *name, DictProbe &probe) {
    return read_attr(obj, name, &probe);
}
PyObject *item(PyObject *container, PyObject *key) { return read_item(container, key, nullptr); }
PyObject *item(PyObject *container, PyObject *key, DictProbe &probe) {
    return read_item(container, key, &probe);
}

}  // namespace host
