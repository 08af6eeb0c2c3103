#include "fields.h"

#include <cstdint>

#include "errors.h"
#include "instance_layout.h"

namespace host {

namespace {

using detail::values_of;

// The values are preceded by bytes that keep the order of insertion (Include/internal/
// pycore_dict.h): [-1] the size of that prefix, [-2] how many values are set, and before them
// the places of the set values, first set nearest.
std::uint8_t set_count(PyObject **values) { return reinterpret_cast<std::uint8_t *>(values)[-2]; }
void add_to_order(PyObject **values, std::size_t ix) {
    std::uint8_t *count = reinterpret_cast<std::uint8_t *>(values) - 2;
    const int n = *count + 1;
    count[-n] = static_cast<std::uint8_t>(ix);
    *count = static_cast<std::uint8_t>(n);
}

using detail::place_of;

constexpr unsigned long kManaged = Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_HEAPTYPE;

}  // namespace

FieldStore::FieldStore(std::initializer_list<PyObject *> names) : count_(names.size()) {
    if (count_ > kMaxFields) return;  // store() refuses
    std::size_t i = 0;
    for (PyObject *name : names) names_[i++] = name;
}

// The class is the one learned and unchanged, and the instance has its values and nothing in
// them.
bool FieldStore::fits(PyObject *self, PyTypeObject *tp) const {
    if (tp != type_ || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) || tp->tp_version_tag != version_)
        return false;
    if (tp->tp_setattro != PyObject_GenericSetAttr || detail::shared_keys(tp) != keys_) return false;
    PyObject **values = values_of(self);
    return values && !detail::managed_dict_of(self) && set_count(values) == 0;
}

void FieldStore::store(PyObject *self, PyObject *const *values) {
    if (count_ > kMaxFields) raise(PyExc_SystemError, "a field store takes at most %d names", int(kMaxFields));
    PyTypeObject *tp = Py_TYPE(self);
    if (fits(self, tp)) {
        // Nothing runs between these writes: no slot held anything, so nothing is dropped.
        PyObject **slots = values_of(self);
        for (std::size_t i = 0; i < count_; ++i) {
            slots[index_[i]] = Py_NewRef(values[i]);
            add_to_order(slots, index_[i]);
        }
        return;
    }
    for (std::size_t i = 0; i < count_; ++i) check(PyObject_SetAttr(self, names_[i], values[i]));
    learn(self, tp, values);
}

// After the stores by name: when they went into the instance's values, at places of the class's
// table, remember those places for the class as it is now.
void FieldStore::learn(PyObject *self, PyTypeObject *tp, PyObject *const *values) {
    if ((tp->tp_flags & kManaged) != kManaged || tp->tp_setattro != PyObject_GenericSetAttr) return;
    // A class attribute of one of the names would take part in the store (a data descriptor
    // takes it over); the look-up also gives the class a version tag when it has none.
    for (std::size_t i = 0; i < count_; ++i)
        if (_PyType_Lookup(tp, names_[i])) return;
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return;
    const detail::DictKeys *keys = detail::shared_keys(tp);
    PyObject **slots = values_of(self);
    if (!keys || keys->dk_kind != detail::kSplitKeys || !slots || detail::managed_dict_of(self)) return;
    unsigned char index[kMaxFields];
    for (std::size_t i = 0; i < count_; ++i) {
        const Py_ssize_t ix = place_of(keys, names_[i]);
        if (ix < 0 || slots[ix] != values[i]) return;
        index[i] = static_cast<unsigned char>(ix);
    }
    type_ = tp;
    version_ = tp->tp_version_tag;
    keys_ = keys;
    for (std::size_t i = 0; i < count_; ++i) index_[i] = index[i];
}

namespace detail {

// getattr, then, when the class has nothing of that name, where the instance keeps it.
PyObject *field_slow(PyObject *obj, PyObject *name, FieldProbe &probe) {
    PyObject *value = PyObject_GetAttr(obj, name);
    if (!value) return nullptr;
    PyTypeObject *tp = Py_TYPE(obj);
    if ((tp->tp_flags & kManaged) != kManaged || tp->tp_getattro != PyObject_GenericGetAttr ||
        _PyType_Lookup(tp, name) || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
        return value;
    FieldProbe learned{tp, tp->tp_version_tag};
    learned.in_dict = probe.in_dict;
    if (values_of(obj)) {
        const DictKeys *keys = shared_keys(tp);
        if (keys && keys->dk_kind == kSplitKeys) {
            learned.place = place_of(keys, name);
            learned.keys = keys;
        }
    } else if (PyObject *dict = managed_dict_of(obj); dict && PyDict_Check(dict)) {
        learned.in_dict.hint = place_of(reinterpret_cast<const DictKeys *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys), name);
    }
    probe = learned;
    return value;
}

}  // namespace detail

}  // namespace host
