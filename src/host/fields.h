// An instance's own attributes (its fields), read and first stored the way the interpreter's own
// specialised attribute reads and stores do it: straight in the instance's attribute values, at
// the places the class's shared attribute keys give their names, or in its dict.
//
// A class made by type() keeps one table of attribute names for all its instances, and each new
// instance gets an empty array of values laid out by that table. `self.x = v` in host code
// finds x's place in the table once per call site and then writes the value there; a call of
// PyObject_SetAttr searches the class and the table at every store. FieldStore remembers the
// places of its names for one class, valid while the class keeps the version tag it had then
// and the same table (a table only ever grows). Anything else (another class, a class that
// gained one of the names or its own __setattr__, an instance whose values already hold
// something) stores through PyObject_SetAttr, name by name, as __init__ would.
//
// A read, field(obj, name, probe), remembers for one class that the class has nothing of that
// name (so the instance's attributes decide, and a miss is the host's AttributeError), valid
// while the class keeps its version tag, and where the instance keeps the name: its place in the
// class's table, or in a dict of the same shape (the hint the interpreter keeps). Anything else
// is an ordinary getattr.
#pragma once
#include <Python.h>

#include <cstddef>
#include <initializer_list>

#include "access.h"
#include "instance_layout.h"
#include "ref.h"

namespace host {

class FieldStore {
public:
    static constexpr std::size_t kMaxFields = 16;

    // The names in the order they are stored: interned texts (ID()), which live for the process;
    // at most kMaxFields of them.
    FieldStore(std::initializer_list<PyObject *> names);
    FieldStore(const FieldStore &) = delete;
    FieldStore &operator=(const FieldStore &) = delete;

    // self.<names[i]> = values[i], for i in order. `self` comes from new_object() (or is an
    // instance that nothing has been stored on), and `values` holds one value for each name.
    // Throws on failure, when the stores before the failing one have been made.
    void store(PyObject *self, PyObject *const *values);

private:
    bool fits(PyObject *self, PyTypeObject *tp) const;
    void learn(PyObject *self, PyTypeObject *tp, PyObject *const *values);

    PyObject *names_[kMaxFields];
    std::size_t count_ = 0;
    // Where the names sit in one class's table: valid while the class keeps `version_` and
    // `keys_` (compared by address only).
    PyTypeObject *type_ = nullptr;
    unsigned int version_ = 0;
    const void *keys_ = nullptr;
    unsigned char index_[kMaxFields];
};

// Where one call site last found its attribute, for one class (a call site that reads several
// names is served too: a place is taken only when the name is there).
struct FieldProbe {
    PyTypeObject *type = nullptr;  // compared by address only, with the tag
    unsigned int version = 0;
    const void *keys = nullptr;  // the class's table (by address), when the place below is in it
    Py_ssize_t place = -1;       // the name's place in that table
    DictProbe in_dict;           // where a dict of the instance last held it
};

namespace detail {
PyObject *field_slow(PyObject *obj, PyObject *name, FieldProbe &probe);
}  // namespace detail

// getattr(obj, name) for an interned text `name` (ID()), for an attribute an instance keeps in
// its own attributes. Throws on failure.
inline Ref field(Obj obj, PyObject *name, FieldProbe &probe) {
    PyObject *o = obj.get();
    PyTypeObject *tp = Py_TYPE(o);
    if (tp == probe.type && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag == probe.version) {
        // A place in the table lies inside every instance's values: a table never grows past
        // the room it had when any instance of the class was made.
        if (PyObject **values = detail::values_of(o)) {
            const detail::DictKeys *keys = detail::shared_keys(tp);
            if (probe.place >= 0 && keys == probe.keys && detail::text_entries(keys)[probe.place].me_key == name)
                if (PyObject *v = values[probe.place]) return Ref(Py_NewRef(v));
        } else if (PyObject *dict = detail::managed_dict_of(o); dict && PyDict_Check(dict)) {
            if (PyObject *v = detail::entry_value(dict, probe.in_dict.hint, name)) return Ref(Py_NewRef(v));
        }
    }
    return check(detail::field_slow(o, name, probe));
}

}  // namespace host
