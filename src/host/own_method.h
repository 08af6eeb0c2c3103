// Whether obj.name(...) would call a given function of obj's class, for native code that does a
// method's work in place while the method is still the class's own, and calls whatever took its
// place otherwise: a subclass's override, a replaced class attribute, an instance attribute of
// that name, or a class that reads attributes its own way.
#pragma once
#include <Python.h>

#include "class_tag.h"
#include "ref.h"

namespace host {

// True when the object's own attributes (its inline values or instance dict) hold nothing under
// the text `name`. Answers without making a dict for an object that keeps its attributes inline.
// A lookup in a dict with non-text keys may compare keys, which runs host code; throws on error.
bool own_attribute_absent(Obj obj, PyObject *name);

// The last class in which one call site found its function, valid while that class keeps the
// version tag it had then. A tag is never reused, and any change to the class or its bases gives
// it a new one, so an equal (class, tag) pair is the same unchanged class. The function is the
// caller's, held for the process: the probe owns nothing.
struct ClassFunctionProbe {
    PyTypeObject *type = nullptr;  // compared by address only, with the tag
    unsigned int version = 0;

    bool hit(PyTypeObject *tp) const { return tag_unchanged(type, version, tp); }
};

namespace detail {
bool class_gives_slow(PyTypeObject *tp, PyObject *name, PyObject *function, ClassFunctionProbe &probe);
}

// True when reading `name` from `obj` gives `function` (a function held by obj's class, such as
// a native function) bound to obj: the class reads attributes the generic way, its look-up finds
// that very object, and the instance holds nothing of the name.
inline bool calls_class_function(Obj obj, PyObject *name, PyObject *function, ClassFunctionProbe &probe) {
    PyTypeObject *tp = Py_TYPE(obj.get());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
    if (!probe.hit(tp) && !detail::class_gives_slow(tp, name, function, probe)) return false;
    // Held: the instance look-up may run host code, which may change the object's class and free
    // the one found here. As in the host's own read, what that class gave is what is called.
    Ref found_in = Ref::borrow(reinterpret_cast<PyObject *>(tp));
    if (own_attribute_absent(obj, name)) {
        // The class itself may have changed meanwhile.
        return probe.hit(tp) && tp->tp_getattro == PyObject_GenericGetAttr;
    }
    return false;
}

}  // namespace host
