#include "subscript.h"

#include <vector>

#include "class_tag.h"
#include "errors.h"
#include "names.h"

namespace host {

namespace {

struct Direct {
    PyTypeObject *type;  // owned
    PyObject *getitem;   // owned: the __getitem__ the class was built with
    Subscript body;
    unsigned int checked_version;  // a version tag of the class seen with that __getitem__
};
std::vector<Direct> g_direct;  // a handful of classes; never shrinks

Direct *direct_of(PyTypeObject *type) {
    for (Direct &d : g_direct)
        if (d.type == type) return &d;
    return nullptr;
}

// Whether the class still holds the __getitem__ it was built with.
bool unchanged(Direct &d) { return class_still_holds(d.type, IDS("__getitem__"), d.getitem, d.checked_version); }

// What the host's generic slot does: __getitem__ looked up in the class (not the instance),
// called with self first, through its __get__ unless it is a method descriptor.
Ref through_class(PyObject *self, PyObject *key) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject *name = IDS("__getitem__");
    Ref found = Ref::borrow(_PyType_Lookup(type, name));
    if (!found) {
        PyErr_SetObject(PyExc_AttributeError, name);
        throw Error{};
    }
    if (PyType_HasFeature(Py_TYPE(found.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyObject *stack[] = {self, key};
        return check(PyObject_Vectorcall(found.get(), stack, 2, nullptr));
    }
    if (descrgetfunc get = Py_TYPE(found.get())->tp_descr_get)
        found = check(get(found.get(), self, reinterpret_cast<PyObject *>(type)));
    PyObject *stack[] = {key};
    return check(PyObject_Vectorcall(found.get(), stack, 1, nullptr));
}

PyObject *subscript(PyObject *self, PyObject *key) {
    // One level of the host's recursion count, as the call of the function would take.
    detail::CallLevel level;
    if (!level.entered()) return nullptr;
    return guard([&]() -> Ref {
        Direct *direct = direct_of(Py_TYPE(self));
        if (direct && unchanged(*direct)) return direct->body(as_native(direct->getitem), self, key);
        return through_class(self, key);
    });
}

}  // namespace

void direct_subscript(Obj cls_obj, Subscript body) {
    PyObject *cls = cls_obj.get();
    if (!PyType_Check(cls)) raise(PyExc_TypeError, "direct subscription needs a class");
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    PyObject *getitem = _PyType_Lookup(type, IDS("__getitem__"));
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !type->tp_as_mapping || !getitem || !is_native_function(getitem))
        raise(PyExc_TypeError, "direct subscription needs a heap class with a native __getitem__");
    if (direct_of(type)) raise(PyExc_TypeError, "the class already has direct subscription");
    g_direct.push_back(Direct{reinterpret_cast<PyTypeObject *>(Py_NewRef(cls)), Py_NewRef(getitem), body, 0});
    type->tp_as_mapping->mp_subscript = subscript;
}

}  // namespace host
