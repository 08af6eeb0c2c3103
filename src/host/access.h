// Attribute and item reads as the host performs them, with a short road for a read that repeats:
// a probe remembers the last answer of one call site.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "errors.h"
#include "ref.h"

namespace host {

// The answer of the last look-up in one dict, valid while the dict keeps the version tag it had
// then. Dicts take a fresh tag from a process-wide counter when they are made and at every
// change, so an equal (dict, tag) pair is the same unchanged dict.
// The probe owns the key and the value. Owning the key keeps any other object from taking its
// address while the entry lives. Owning the value closes the one window in which the tag lags
// the dict: the interpreter's specialised attribute store puts the new value in, releases the
// old one and only then gives the dict its new tag. Were the old value freed there, its
// finaliser or a weakref callback could read it back through the probe; as the probe holds it,
// that release runs no host code at all.
// The dict's type is checked too: a dict subclass may be given another class in place.
struct DictProbe {
    PyObject *dict = nullptr;  // compared by address only
    PyTypeObject *type = nullptr;
    std::uint64_t version = 0;
    PyObject *key = nullptr;    // owned
    PyObject *value = nullptr;  // owned

    bool hit(PyObject *d, PyObject *k) const {
        return dict == d && key == k && Py_TYPE(d) == type &&
               version == reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
    }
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
// Types, bases included, known to have no attribute of a given name, by (type, version tag,
// name). A version tag is never reused, and any change to a type or its bases gives it a new
// one, which makes a stale entry miss.
struct NoClassAttribute {
    PyTypeObject *type;
    unsigned int version;
    PyObject *name;  // owned
};
extern NoClassAttribute g_absent[256];
inline NoClassAttribute &absent_slot(PyTypeObject *tp, PyObject *name) {
    auto mix = reinterpret_cast<std::uintptr_t>(tp) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4);
    return g_absent[(mix >> 4) & 255];
}
inline bool known_absent(PyTypeObject *tp, PyObject *name) {
    const NoClassAttribute &known = absent_slot(tp, name);
    return known.type == tp && known.name == name &&
           PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) &&
           known.version == tp->tp_version_tag;
}
PyObject *attr_slow(PyObject *obj, PyObject *name, DictProbe &probe);
PyObject *item_slow(PyObject *container, PyObject *key, DictProbe &probe);
}  // namespace detail

// getattr(obj, name) for an interned text `name` (ID()). When the type uses the generic look-up
// and has no class attribute of that name, the instance dict decides, and its look-up is
// remembered in `probe`. Throws on failure.
inline Ref attr(Obj obj, PyObject *name, DictProbe &probe) {
    PyTypeObject *tp = Py_TYPE(obj.get());
    if (tp->tp_getattro == PyObject_GenericGetAttr && detail::known_absent(tp, name)) {
        PyObject **dictptr = _PyObject_GetDictPtr(obj);
        if (dictptr && *dictptr && probe.hit(*dictptr, name)) return Ref(Py_NewRef(probe.value));
    }
    return check(detail::attr_slow(obj, name, probe));
}

// container[key]; a hit in a dict (or a subclass that keeps dict's own subscription, as
// defaultdict does) is remembered in `probe`. A miss goes through subscription (__missing__).
inline Ref item(Obj container, Obj key, DictProbe &probe) {
    if (probe.hit(container, key)) return Ref(Py_NewRef(probe.value));
    return check(detail::item_slow(container, key, probe));
}

}  // namespace host
