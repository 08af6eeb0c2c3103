// getattr(obj, name) where the class holds a data descriptor (a property), with the class look-up
// remembered at the call site: a loop over objects of one or two classes then skips the search
// of the class and its bases, and runs the descriptor's own __get__ at every read, as the host
// does.
#pragma once
#include <Python.h>

#include "class_tag.h"
#include "errors.h"
#include "ref.h"

namespace host {

// The data descriptor that one class holds under one name, valid while the class keeps the
// version tag it had then. A tag is never reused, and any change to the class or its bases gives
// it a new one, so an equal (class, tag) pair is the same unchanged class.
struct DescriptorProbe {
    PyTypeObject *type = nullptr;  // compared by address only, with the tag
    unsigned int version = 0;
    PyObject *descr = nullptr;  // owned

    bool hit(PyTypeObject *tp) const { return tag_unchanged(type, version, tp); }
};

namespace detail {
// Looks the name up in the class and, when it finds a data descriptor, records it in the probe.
// Returns the descriptor the probe held before, for the caller to let go of once it is done with
// `tp`: its release may run host code, which may change the object's class and free `tp`.
inline Ref learn_descriptor(PyTypeObject *tp, PyObject *name, DescriptorProbe &probe) {
    PyObject *descr = _PyType_Lookup(tp, name);  // borrowed: kept only until the next line
    if (!descr || !Py_TYPE(descr)->tp_descr_get || !Py_TYPE(descr)->tp_descr_set) return Ref();
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return Ref();
    Ref old(probe.descr);
    probe = DescriptorProbe{tp, tp->tp_version_tag, Py_NewRef(descr)};
    return old;
}
}  // namespace detail

// getattr(obj, name) for an interned text `name` (ID()). Objects whose class reads attributes
// the generic way and holds a data descriptor of that name go straight to the descriptor, which
// takes precedence over the instance dict there; anything else is an ordinary getattr.
inline Ref data_attr(Obj obj, PyObject *name, DescriptorProbe &probe) {
    PyTypeObject *tp = Py_TYPE(obj.get());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return check(PyObject_GetAttr(obj, name));
    Ref replaced;  // dropped on leaving, after the read
    if (!probe.hit(tp)) replaced = detail::learn_descriptor(tp, name, probe);
    if (!probe.hit(tp)) return check(PyObject_GetAttr(obj, name));
    Ref descr = Ref::borrow(probe.descr);  // the __get__ below may replace the probe's entry
    // The descriptor's own class may have changed since (a Python descriptor class can lose
    // __set__ or __get__): it must still be a data descriptor.
    descrgetfunc get = Py_TYPE(descr.get())->tp_descr_get;
    if (!get || !Py_TYPE(descr.get())->tp_descr_set) return check(PyObject_GetAttr(obj, name));
    return check(get(descr.get(), obj, reinterpret_cast<PyObject *>(tp)));
}

}  // namespace host
