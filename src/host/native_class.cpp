#include "native_class.h"

#include <structmember.h>

#include <string>
#include <vector>

#include "names.h"
#include "object.h"

namespace host {

namespace detail {

namespace {

// The layout each native type was made with, by type; kept for the life of the process.
struct LayoutRecord {
    PyTypeObject *type;
    NativeLayout layout;
};
std::vector<LayoutRecord> &layouts() {
    static std::vector<LayoutRecord> records;
    return records;
}

// The native class among the type's bases (the type itself, or what a subclass derives from).
const NativeLayout *layout_of(PyTypeObject *tp) {
    for (PyTypeObject *t = tp; t; t = t->tp_base)
        for (const LayoutRecord &r : layouts())
            if (r.type == t) return &r.layout;
    return nullptr;
}

PyObject *native_new(PyTypeObject *tp, PyObject *, PyObject *) {
    const NativeLayout *layout = layout_of(tp);
    if (!layout) {
        PyErr_SetString(PyExc_SystemError, "native class without a layout");
        return nullptr;
    }
    PyObject *self = tp->tp_alloc(tp, 0);
    if (!self) return nullptr;
    try {
        layout->construct(reinterpret_cast<char *>(self) + layout->value_offset);
    } catch (...) {
        // The value never existed: free the bare object.
        tp->tp_free(self);
        Py_DECREF(tp);
        set_error_from_current_exception();
        return nullptr;
    }
    return self;
}

void native_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    if (reinterpret_cast<NativeHeader *>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    if (const NativeLayout *layout = layout_of(tp))
        layout->destroy(reinterpret_cast<char *>(self) + layout->value_offset);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef native_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeHeader, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

Ref make_native_type(PyObject *module, const char *name, const char *doc, const NativeLayout &layout) {
    Ref module_name = check(PyModule_GetNameObject(module));
    // The type keeps the name it is given for the life of the process, so the text lives as long.
    auto *full = new std::string(std::string(utf8(module_name)) + "." + name);
    PyType_Slot slots[] = {{Py_tp_new, (void *)native_new},
                           {Py_tp_dealloc, (void *)native_dealloc},
                           {Py_tp_members, native_members},
                           {0, nullptr}};
    PyType_Spec type_spec = {full->c_str(), static_cast<int>(layout.basicsize), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    Ref type = check(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
    layouts().push_back(LayoutRecord{reinterpret_cast<PyTypeObject *>(type.get()), layout});
    Ref text = doc ? new_text(doc) : none();
    setattr(type, ID(__doc__), text);
    return type;
}

void check_instance(PyObject *self, PyTypeObject *type) {
    if (!type || !PyObject_TypeCheck(self, type))
        raise(PyExc_TypeError, "descriptor requires a '%s' object but received a '%s'",
              type ? type->tp_name : "?", Py_TYPE(self)->tp_name);
}

}  // namespace detail

}  // namespace host
