/*
 * Looks attributes up without raising AttributeError for a missing name, and bounds native
 * recursion by a caller's cap.
 */
#include "idioms.h"

#include "object.h"

namespace host {

Ref vars(Obj o) {
    PyObject *dict = nullptr;
    if (check(_PyObject_LookupAttr(o, IDS("__dict__"), &dict)) == 0)
        raise(PyExc_TypeError, "vars() argument must have __dict__ attribute");
    return Ref(dict);
}

Ref class_getattr(Obj cls, Obj name) {
    PyObject *c = cls.get();
    if (PyType_Check(c) && Py_TYPE(c)->tp_getattro == PyType_Type.tp_getattro &&
        !_PyType_Lookup(Py_TYPE(c), name) && !_PyType_Lookup(reinterpret_cast<PyTypeObject *>(c), name))
        return Ref();
    PyObject *value = nullptr;
    check(_PyObject_LookupAttr(c, name, &value));
    return Ref(value);
}

RecursionGuard::RecursionGuard(const char *where, int cap) {
    check(Py_EnterRecursiveCall(where) ? -1 : 0);
    const PyThreadState *ts = PyThreadState_Get();
    // With a limit of 1000 and 700 remaining the depth is 300, which a cap of 200 refuses.
    if (ts->recursion_limit - ts->recursion_remaining > cap) {
        // No destructor runs for a constructor that throws, so the level entered above is left
        // here.
        Py_LeaveRecursiveCall();
        raise(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    }
}

}  // namespace host
