#include "classes.h"

namespace host {

ClassBuilder::ClassBuilder(PyObject *module, const char *name, std::vector<PyObject *> bases)
    : module_(module), name_(name), bases_(std::move(bases)) {}

// Once one step has failed, the later ones do nothing: no C API call may run while its error
// is pending.

ClassBuilder &ClassBuilder::doc(const char *text) {
    if (failed_) return *this;
    doc_.reset(PyUnicode_FromString(text));
    if (!doc_) failed_ = true;
    return *this;
}

ClassBuilder &ClassBuilder::add(const char *name, PyObject *value) {
    Ref owned{value};
    if (failed_ || !owned) {
        failed_ = true;
        return *this;
    }
    members_.emplace_back(name, std::move(owned));
    return *this;
}

ClassBuilder &ClassBuilder::text(const char *name, const char *value) {
    return failed_ ? *this : add(name, PyUnicode_FromString(value));
}

ClassBuilder &ClassBuilder::number(const char *name, long value) {
    return failed_ ? *this : add(name, PyLong_FromLong(value));
}

PyObject *ClassBuilder::function(const char *name, const Params &params, Body body,
                                 const char *doc, PyObject *defaults) {
    if (failed_) return nullptr;
    std::string qualname = name_ + "." + name;
    FunctionInfo info{name, qualname.c_str(), doc, defaults};
    return new_function(module_, info, params, body);
}

ClassBuilder &ClassBuilder::method(const char *name, const Params &params, Body body,
                                   const char *doc, PyObject *defaults) {
    return add(name, function(name, params, body, doc, defaults));
}

PyObject *make_property(PyObject *fget, const char *doc) {
    Ref text{doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None)};
    if (!text) return nullptr;
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyProperty_Type), fget,
                                        Py_None, Py_None, text.get(), nullptr);
}

ClassBuilder &ClassBuilder::property(const char *name, Body getter, const char *doc) {
    static const Params self_only{{"self"}};
    if (failed_) return *this;
    Ref fget{function(name, self_only, getter, nullptr)};
    return add(name, fget ? make_property(fget.get(), doc) : nullptr);
}

// The host's classmethod and staticmethod types copy the function's metadata when called;
// PyClassMethod_New and PyStaticMethod_New would not.
ClassBuilder &ClassBuilder::classmethod(const char *name, const Params &params, Body body,
                                        const char *doc) {
    Ref fn{function(name, params, body, doc)};
    return add(name, fn ? PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyClassMethod_Type),
                                              fn.get())
                        : nullptr);
}

ClassBuilder &ClassBuilder::staticmethod(const char *name, const Params &params, Body body,
                                         const char *doc) {
    Ref fn{function(name, params, body, doc)};
    return add(name, fn ? PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyStaticMethod_Type),
                                              fn.get())
                        : nullptr);
}

PyObject *ClassBuilder::build() {
    if (failed_) return nullptr;
    Ref bases{PyTuple_New(bases_.empty() ? 1 : static_cast<Py_ssize_t>(bases_.size()))};
    if (!bases) return nullptr;
    if (bases_.empty()) {
        PyTuple_SET_ITEM(bases.get(), 0, Py_NewRef(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    } else {
        for (size_t i = 0; i < bases_.size(); ++i)
            PyTuple_SET_ITEM(bases.get(), i, Py_NewRef(bases_[i]));
    }
    PyObject *meta = reinterpret_cast<PyObject *>(Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0)));
    Ref name{PyUnicode_FromString(name_.c_str())};
    Ref module_name{PyModule_GetNameObject(module_)};
    if (!name || !module_name) return nullptr;
    Ref ns{PyObject_CallMethod(meta, "__prepare__", "OO", name.get(), bases.get())};
    if (!ns) return nullptr;
    // Through the namespace's own __setitem__: an enum namespace decides there what is a member.
    if (PyMapping_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyMapping_SetItemString(ns.get(), "__qualname__", name.get()) < 0 ||
        (doc_ && PyMapping_SetItemString(ns.get(), "__doc__", doc_.get()) < 0))
        return nullptr;
    for (auto &[key, value] : members_)
        if (PyMapping_SetItemString(ns.get(), key.c_str(), value.get()) < 0) return nullptr;
    return PyObject_CallFunctionObjArgs(meta, name.get(), bases.get(), ns.get(), nullptr);
}

}  // namespace host
