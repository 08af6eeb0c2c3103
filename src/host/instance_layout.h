// Where CPython 3.11 keeps the attributes of an instance of a class made by type(), only read
// (Include/internal/pycore_object.h and pycore_dict.h): such a class has a managed dict and one
// shared table of attribute names (its cached keys), and each instance starts with an array of
// values laid out by that table, the dict being made only when something asks for it.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "access.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the instance layout read below is the one of CPython 3.11"
#endif

namespace host {
namespace detail {

// For an instance of a class with Py_TPFLAGS_MANAGED_DICT: the pointer to its values four words
// before the object (nullptr once its dict is made), the pointer to its dict three words before.
inline PyObject **values_of(PyObject *self) { return reinterpret_cast<PyObject ***>(self)[-4]; }
inline PyObject *managed_dict_of(PyObject *self) { return reinterpret_cast<PyObject **>(self)[-3]; }

// The class's shared table of attribute names (nullptr when it has none).
inline DictKeys *shared_keys(PyTypeObject *tp) {
    return reinterpret_cast<DictKeys *>(reinterpret_cast<PyHeapTypeObject *>(tp)->ht_cached_keys);
}
constexpr std::uint8_t kSplitKeys = 2;  // DictKeys::dk_kind of a shared table

// The names of a table of text keys (a shared table among them), in entry order.
inline const TextEntry *text_entries(const DictKeys *keys) {
    return reinterpret_cast<const TextEntry *>(keys->dk_indices + (std::size_t{1} << keys->dk_log2_index_bytes));
}

// Where `name` itself is among the entries of a table (a shared table or a dict's), or -1.
inline Py_ssize_t place_of(const DictKeys *keys, PyObject *name) {
    const char *entries = keys->dk_indices + (std::size_t{1} << keys->dk_log2_index_bytes);
    for (Py_ssize_t ix = 0; ix < keys->dk_nentries; ++ix) {
        PyObject *key = keys->dk_kind == 0 ? (reinterpret_cast<const GeneralEntry *>(entries) + ix)->me_key
                                           : (reinterpret_cast<const TextEntry *>(entries) + ix)->me_key;
        if (key == name) return ix;
    }
    return -1;
}

}  // namespace detail
}  // namespace host
