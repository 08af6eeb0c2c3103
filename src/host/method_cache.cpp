// Method calls, self.name(*args), with the method's look-up remembered, as the interpreter's own
// specialised method calls remember it: code that keeps calling one method of one kind of object
// (a data proxy's look-up, asked at every bar) skips the search of the class and its bases and
// the search of the instance's attributes. call_method (object.h) goes through here.
//
// The host finds a method of an ordinary class in two steps: the class (or a base) must hold a
// function under the name, and the instance's own attributes must not, for an instance attribute
// shadows a function. A probe remembers the function that one class holds, valid while the class
// keeps the version tag it had then (a tag is never reused, and any change to the class or its
// bases gives it a new one, so the class still holds that function), and where it last saw the
// instance's attributes without the name: the class's shared table of attribute names (it only
// ever grows, so an unchanged count means no new name), or one dict in one state (a dict takes a
// fresh version tag at every change). Anything else takes the host's road,
// PyObject_VectorcallMethod.
#include <cstdint>

#include "function.h"
#include "instance_layout.h"
#include "object.h"

namespace host {

namespace detail {

namespace {

struct MethodProbe {
    PyObject *name = nullptr;      // owned, so that its address names it; compared by address
    PyTypeObject *type = nullptr;  // compared by address, with the tag
    unsigned int version = 0;
    PyObject *method = nullptr;  // the function the class holds under the name while the tag holds
    // Where the instance's attributes were seen without the name: the class's shared table and
    // its count of names then, or one dict (by address) and its version tag then.
    const DictKeys *keys = nullptr;
    Py_ssize_t key_count = -1;
    const PyObject *dict = nullptr;
    std::uint64_t dict_version = 0;
};

// One probe per class and name, the last learned of those that share a place.
MethodProbe g_probes[512];

MethodProbe &probe_for(PyTypeObject *type, PyObject *name) {
    const auto mix = reinterpret_cast<std::uintptr_t>(type) ^ (reinterpret_cast<std::uintptr_t>(name) >> 3);
    return g_probes[(mix >> 4) & 511];
}

// The instance's attributes, where the host's method look-up reads them: the values laid out by
// the class's shared table (managed dict, not made yet), else the dict, when there is one.
struct Attributes {
    PyObject **values = nullptr;
    PyObject *dict = nullptr;
};
Attributes attributes_of(PyObject *self, PyTypeObject *tp) {
    if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        if (PyObject **values = values_of(self)) return {values, nullptr};
        return {nullptr, managed_dict_of(self)};
    }
    if (tp->tp_dictoffset == 0) return {};
    PyObject **dictptr = _PyObject_GetDictPtr(self);  // only an address for such a class
    return {nullptr, dictptr ? *dictptr : nullptr};
}

// A dict's version tag, which changes at every change of the dict.
std::uint64_t version_of(const PyObject *dict) {
    return reinterpret_cast<const PyDictObject *>(dict)->ma_version_tag;
}

// Whether the shared table holds a name equal to `name`, an exact text: the table's names are
// exact texts, so comparing them runs no host code (and two interned texts are equal only when
// they are one object).
bool table_holds(const DictKeys *keys, PyObject *name) {
    const TextEntry *entries = text_entries(keys);
    const bool interned = PyUnicode_CHECK_INTERNED(name);
    for (Py_ssize_t ix = 0; ix < keys->dk_nentries; ++ix) {
        PyObject *key = entries[ix].me_key;
        if (key == name) return true;
        if (!key || !PyUnicode_CheckExact(key) || (interned && PyUnicode_CHECK_INTERNED(key))) continue;
        if (PyUnicode_Compare(key, name) == 0) return true;
    }
    return false;
}

// The function self.<probe.name> finds, to be called with `self` first, when the probe answers
// for this object; else nullptr.
PyObject *probed_method(PyObject *self, PyObject *name, const MethodProbe &probe) {
    PyTypeObject *tp = Py_TYPE(self);
    if (probe.name != name || tp != probe.type || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) ||
        tp->tp_version_tag != probe.version)
        return nullptr;
    const Attributes attrs = attributes_of(self, tp);
    if (attrs.values) {
        const DictKeys *keys = shared_keys(tp);
        if (keys != probe.keys || keys->dk_nentries != probe.key_count) return nullptr;
    } else if (attrs.dict) {
        if (attrs.dict != probe.dict || version_of(attrs.dict) != probe.dict_version) return nullptr;
    }
    return probe.method;
}

// The same after looking the name up afresh, remembered in `probe`; nullptr when the host's road
// must decide. Runs no host code and leaves no error set.
PyObject *learn_method(PyObject *self, PyObject *name, MethodProbe &probe) {
    PyTypeObject *tp = Py_TYPE(self);
    if (tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) return nullptr;
    PyObject *method = _PyType_Lookup(tp, name);  // gives the class a version tag when it has none
    if (!method || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
    // A function of a class that cannot change (a host or native function): it binds as a
    // method and is no data descriptor, so an instance attribute of the name shadows it.
    PyTypeObject *kind = Py_TYPE(method);
    if (!PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR) ||
        !PyType_HasFeature(kind, Py_TPFLAGS_IMMUTABLETYPE) || kind->tp_descr_set)
        return nullptr;
    MethodProbe learned{name, tp, tp->tp_version_tag, method};
    const Attributes attrs = attributes_of(self, tp);
    if (attrs.values) {
        const DictKeys *keys = shared_keys(tp);
        if (!keys || keys->dk_kind != kSplitKeys || table_holds(keys, name)) return nullptr;
        learned.keys = keys;
        learned.key_count = keys->dk_nentries;
    } else if (attrs.dict) {
        // Only a dict of text keys is searched: looking a text up among texts runs no host code.
        if (!PyDict_Check(attrs.dict)) return nullptr;
        const auto *keys = reinterpret_cast<const DictKeys *>(reinterpret_cast<PyDictObject *>(attrs.dict)->ma_keys);
        if (keys->dk_kind == 0) return nullptr;
        if (PyDict_GetItemWithError(attrs.dict, name) || PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
        learned.dict = attrs.dict;
        learned.dict_version = version_of(attrs.dict);
    }
    // The name is held: a text that no one else holds could be freed and its address reused.
    Py_INCREF(name);
    PyObject *old_name = probe.name;
    probe = learned;
    Py_XDECREF(old_name);  // a text: dropping it runs no host code
    return method;
}

}  // namespace

PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargs) {
    PyObject *self = args[0];
    MethodProbe &probe = probe_for(Py_TYPE(self), name);
    PyObject *method = probed_method(self, name, probe);
    if (!method) method = learn_method(self, name, probe);
    const size_t nargsf = nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
    if (!method) return PyObject_VectorcallMethod(name, args, nargsf, nullptr);
    Py_INCREF(method);  // the call may change the class
    PyObject *result = PyObject_Vectorcall(method, args, nargsf, nullptr);
    Py_DECREF(method);
    return result;
}

}  // namespace detail

}  // namespace host
