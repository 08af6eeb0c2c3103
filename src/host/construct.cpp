/*
 * Gives chosen classes a vectorcall that builds instances through a registered maker.
 * direct_construction checks a class, records it in g_direct and installs construct; a later call
 * finds that record, confirms that __init__ and __new__ are unchanged, and tries the maker. When
 * the check does not hold or the maker returns an empty Ref, through_type_call repacks the same
 * arguments for type.__call__.
 */
#include "construct.h"

#include <vector>

#include "class_tag.h"
#include "errors.h"
#include "function.h"
#include "names.h"
#include "object.h"

namespace host {

namespace {

struct Direct {
    PyTypeObject *type;  // owned
    PyObject *init;      // owned: the __init__ the class was built with
    Maker make;
    unsigned int checked_version;  // a version tag of the class seen with that __init__ and __new__
};
std::vector<Direct> g_direct;  // a handful of classes; never shrinks

// The pointer goes stale when a later registration grows the vector, so don't hold it across code
// that may register a class.
Direct *direct_of(PyTypeObject *type) {
    for (Direct &d : g_direct)
        if (d.type == type) return &d;
    return nullptr;
}

// type.__call__(cls, *args, **kwargs) from vectorcall arguments.
Ref through_type_call(PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref positional = new_tuple(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    Ref keywords;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        keywords = new_dict();
        // Keyword values follow the positional ones: with two positionals, the first name belongs
        // to args[2].
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            setitem(keywords, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
    }
    // Uses the slot itself, because PyObject_Call would find the class's own vectorcall and come
    // back into construct without end.
    return check(PyType_Type.tp_call(cls, positional.get(), keywords.get()));
}

// Whether the class still has object's __new__ and the __init__ it was built with.
bool unchanged(Direct &d) {
    return class_still_holds(d.type, IDS("__init__"), d.init, d.checked_version,
                             d.type->tp_new == PyBaseObject_Type.tp_new);
}

PyObject *construct(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return guard([&]() -> Ref {
        auto *type = reinterpret_cast<PyTypeObject *>(callable);
        Direct *direct = direct_of(type);
        if (direct && unchanged(*direct)) {
            // An empty Ref means declined; a maker that throws ends the call with its error, and
            // type.__call__ is not tried.
            Ref made = direct->make(type, as_native(direct->init), args, nargsf, kwnames);
            if (made) return made;
        }
        return through_type_call(callable, args, nargsf, kwnames);
    });
}

}  // namespace

void direct_construction(Obj cls_obj, Maker make) {
    PyObject *cls = cls_obj.get();
    if (!PyType_CheckExact(cls)) raise(PyExc_TypeError, "direct construction needs a class made by type");
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    PyObject *init = _PyType_Lookup(type, IDS("__init__"));
    if (type->tp_new != PyBaseObject_Type.tp_new || !init || !is_native_function(init) ||
        !(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
        raise(PyExc_TypeError, "direct construction needs object.__new__ and a native __init__");
    if (direct_of(type)) raise(PyExc_TypeError, "the class already has direct construction");
    g_direct.push_back(Direct{reinterpret_cast<PyTypeObject *>(Py_NewRef(cls)), Py_NewRef(init), make, 0});
    type->tp_vectorcall = construct;
}

Ref new_object(PyTypeObject *cls) {
    // Only __new__ runs here, with no arguments to object to, so the maker has to do __init__'s
    // work itself.
    static PyObject *const no_args = new_tuple(0).release();
    return check(PyBaseObject_Type.tp_new(cls, no_args, nullptr));
}

}  // namespace host
