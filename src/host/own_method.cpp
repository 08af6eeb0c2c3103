#include "own_method.h"

#include <cstddef>

#include "access.h"
#include "errors.h"
#include "instance_layout.h"

namespace host {

namespace {

// Past this many entries a dict is searched by its hash table rather than entry by entry.
constexpr Py_ssize_t kScannedEntries = 8;

Py_hash_t text_hash(PyObject *name) {
    Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(name)->hash;
    if (hash == -1 && (hash = PyObject_Hash(name)) == -1) throw Error{};  // a text's hash runs no host code
    return hash;
}

// Whether a table of text keys may hold `name` with a value: `values` are the values of a split
// table (inline values share their class's keys), null for a combined one. A key with the same
// hash counts as the name: a false "maybe" only costs the host's road. Text comparisons run no
// host code.
bool in_text_keys(const detail::DictKeys *keys, PyObject **values, PyObject *name, Py_hash_t hash) {
    const detail::TextEntry *entries = detail::text_entries(keys);
    for (Py_ssize_t ix = 0; ix < keys->dk_nentries; ++ix) {
        PyObject *key = entries[ix].me_key;
        if (!key || (key != name && reinterpret_cast<PyASCIIObject *>(key)->hash != hash)) continue;
        if (values ? values[ix] != nullptr : entries[ix].me_value != nullptr) return true;
    }
    return false;
}

bool in_dict(PyObject *dict, PyObject *name) {
    if (!PyDict_Check(dict)) return true;
    auto *mp = reinterpret_cast<PyDictObject *>(dict);
    auto *keys = reinterpret_cast<const detail::DictKeys *>(mp->ma_keys);
    if (keys->dk_kind != 0 && keys->dk_nentries <= kScannedEntries)
        return in_text_keys(keys, reinterpret_cast<PyObject **>(mp->ma_values), name, text_hash(name));
    Ref held = Ref::borrow(dict);  // comparing keys may drop the dict from its owner
    if (PyDict_GetItemWithError(dict, name)) return true;
    if (PyErr_Occurred()) throw Error{};
    return false;
}

}  // namespace

bool own_attribute_absent(Obj obj, PyObject *name) {
    PyObject *o = obj.get();
    PyTypeObject *tp = Py_TYPE(o);
    if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) {
        if (PyObject **values = detail::values_of(o)) {
            const detail::DictKeys *keys = detail::shared_keys(tp);
            return keys && keys->dk_kind == detail::kSplitKeys && !in_text_keys(keys, values, name, text_hash(name));
        }
        PyObject *dict = detail::managed_dict_of(o);
        return !dict || !in_dict(dict, name);
    }
    if (tp->tp_dictoffset == 0) return true;
    PyObject **dictptr = _PyObject_GetDictPtr(o);  // without a managed dict this makes nothing
    return !dictptr || !*dictptr || !in_dict(*dictptr, name);
}

namespace detail {

bool class_gives_slow(PyTypeObject *tp, PyObject *name, PyObject *function, ClassFunctionProbe &probe) {
    // The look-up only compares, and it also gives the class a valid version tag.
    if (_PyType_Lookup(tp, name) != function) return false;
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) probe = ClassFunctionProbe{tp, tp->tp_version_tag};
    return true;
}

}  // namespace detail

}  // namespace host
