// Attribute and item reads as the host performs them, with a short road for a read that repeats:
// a probe remembers where in a dict the last answer of one call site was found.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "errors.h"
#include "ref.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the dict layout read below is the one of CPython 3.11"
#endif

namespace host {

// The entry index at which one call site last found its key, the "hint" the interpreter's own
// specialised attribute reads keep. A hit reads the dict's live entry at that index: the key
// there must be the very object asked for, and the value is what the dict holds now. So a probe
// hands out nothing but what the dict owns at that moment, owns nothing itself, and serves every
// dict of the same shape (all events built alike keep event_type at one index).
struct DictProbe {
    Py_ssize_t hint = -1;
};

// Probes for one call site that looks up many keys: one per key, chosen by the key's address.
template <std::size_t N>
struct DictProbes {
    DictProbe probes[N];
    DictProbe &for_key(PyObject *key) {
        return probes[(reinterpret_cast<std::uintptr_t>(key) >> 4) % N];
    }
};

namespace detail {

// The CPython 3.11 layout of a dict's keys (Objects/dict-common.h), only read.
struct DictKeys {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;  // 0: any keys; 1: text keys; 2: text keys of a split table
    std::uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[8];  // 1 << dk_log2_index_bytes bytes, then the entries
};
struct GeneralEntry {
    Py_hash_t me_hash;
    PyObject *me_key;
    PyObject *me_value;
};
struct TextEntry {
    PyObject *me_key;
    PyObject *me_value;
};

// The value of entry `ix` of `dict` when its key is `key` itself, else nullptr. Borrowed: take
// a reference before anything else runs.
inline PyObject *entry_value(PyObject *dict, Py_ssize_t ix, PyObject *key) {
    auto *mp = reinterpret_cast<PyDictObject *>(dict);
    auto *keys = reinterpret_cast<DictKeys *>(mp->ma_keys);
    if (ix < 0 || ix >= keys->dk_nentries) return nullptr;
    char *entries = keys->dk_indices + (std::size_t{1} << keys->dk_log2_index_bytes);
    if (keys->dk_kind == 0) {
        GeneralEntry *e = reinterpret_cast<GeneralEntry *>(entries) + ix;
        return e->me_key == key ? e->me_value : nullptr;
    }
    TextEntry *e = reinterpret_cast<TextEntry *>(entries) + ix;
    if (e->me_key != key) return nullptr;
    if (mp->ma_values) return reinterpret_cast<PyObject **>(mp->ma_values)[ix];  // split table
    return e->me_value;
}

// Types, bases included, known to have no attribute of a given name, by (type, version tag,
// name). A version tag is never reused, and any change to a type or its bases gives it a new
// one, which makes a stale entry miss.
struct NoClassAttribute {
    PyTypeObject *type;
    unsigned int version;
    PyObject *name;  // owned
};
extern NoClassAttribute g_absent[256];
// Both addresses are multiplied through, and the top bits taken: names interned together lie a
// few dozen bytes apart, and a slot chosen by their low bits would be shared by all of them.
inline NoClassAttribute &absent_slot(PyTypeObject *tp, PyObject *name) {
    const std::uint64_t mix = reinterpret_cast<std::uintptr_t>(tp) * 0x9E3779B97F4A7C15ull ^
                              reinterpret_cast<std::uintptr_t>(name) * 0xC2B2AE3D27D4EB4Full;
    return g_absent[mix >> 56];
}
inline bool known_absent(PyTypeObject *tp, PyObject *name) {
    const NoClassAttribute &known = absent_slot(tp, name);
    return known.type == tp && known.name == name &&
           PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) &&
           known.version == tp->tp_version_tag;
}
// A dict that subscription reads directly: a dict, or a subclass that keeps dict's own
// subscription (defaultdict does), so that a present key never reaches __missing__.
inline bool plain_subscript(PyObject *o) {
    return PyDict_Check(o) &&
           Py_TYPE(o)->tp_as_mapping->mp_subscript == PyDict_Type.tp_as_mapping->mp_subscript;
}
PyObject *attr_slow(PyObject *obj, PyObject *name, DictProbe &probe);
PyObject *attr_in_dict(PyObject *obj, PyObject *dict, PyObject *name, DictProbe &probe);
PyObject *item_slow(PyObject *container, PyObject *key, DictProbe &probe);
}  // namespace detail

// getattr(obj, name) for an interned text `name` (ID()). When the type uses the generic look-up
// and has no class attribute of that name, the instance dict decides, and where it holds the
// name is remembered in `probe`. Throws on failure.
inline Ref attr(Obj obj, PyObject *name, DictProbe &probe) {
    PyTypeObject *tp = Py_TYPE(obj.get());
    if (tp->tp_getattro == PyObject_GenericGetAttr && detail::known_absent(tp, name)) {
        // Asking for the pointer turns inline attribute values into a real dict once; later
        // reads are a single dict look-up.
        PyObject **dictptr = _PyObject_GetDictPtr(obj);
        if (dictptr && *dictptr) {
            if (PyDict_Check(*dictptr)) {
                if (PyObject *v = detail::entry_value(*dictptr, probe.hint, name)) return Ref(Py_NewRef(v));
            }
            return check(detail::attr_in_dict(obj, *dictptr, name, probe));
        }
    }
    return check(detail::attr_slow(obj, name, probe));
}

// container[key]; where a dict read directly holds the key is remembered in `probe`. A miss goes
// through subscription (__missing__).
inline Ref item(Obj container, Obj key, DictProbe &probe) {
    if (detail::plain_subscript(container)) {
        if (PyObject *v = detail::entry_value(container, probe.hint, key)) return Ref(Py_NewRef(v));
    }
    return check(detail::item_slow(container, key, probe));
}

}  // namespace host
