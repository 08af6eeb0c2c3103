// The native function type and the host-style argument binder.
#include "function.h"

#include <structmember.h>

#include "errors.h"

#include <cstddef>

namespace host {

namespace {

PyTypeObject *g_type = nullptr;  // one per extension module: the toolkit is linked into each

PyObject *nf_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);  // Cls.f is f itself
    return PyMethod_New(self, obj);
}

PyObject *nf_str_get(PyObject *o, void *offset) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + (size_t)offset);
    return Py_NewRef(v ? v : Py_None);
}

int nf_str_set(PyObject *o, PyObject *v, void *offset) {
    if (v == nullptr || !PyUnicode_Check(v)) {
        const char *which = (size_t)offset == offsetof(NativeFn, name) ? "__name__" : "__qualname__";
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", which);
        return -1;
    }
    Py_XSETREF(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + (size_t)offset),
               Py_NewRef(v));
    return 0;
}

PyObject *nf_defaults_get(PyObject *o, void *) {
    PyObject *v = as_native(o)->defaults;
    return Py_NewRef(v ? v : Py_None);
}

int nf_defaults_set(PyObject *o, PyObject *v, void *) {
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_native(o)->defaults, Py_XNewRef(v));
    return 0;
}

PyObject *nf_kwdefaults_get(PyObject *o, void *) {
    PyObject *v = as_native(o)->kwdefaults;
    return Py_NewRef(v ? v : Py_None);
}

int nf_kwdefaults_set(PyObject *o, PyObject *v, void *) {
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_native(o)->kwdefaults, Py_XNewRef(v));
    return 0;
}

PyObject *nf_text_signature_get(PyObject *o, void *) {
    NativeFn *fn = as_native(o);
    if (fn->params) return fn->params->text_signature(fn->defaults, fn->kwdefaults);
    return Py_NewRef(fn->text_sig ? fn->text_sig : Py_None);
}

// Pickled by reference, as host functions are: the name is looked up in __module__.
PyObject *nf_reduce(PyObject *o, PyObject *) {
    PyObject *q = as_native(o)->qualname;
    return Py_NewRef(q ? q : Py_None);
}

PyObject *nf_repr(PyObject *o) {
    return PyUnicode_FromFormat("<function %S at %p>", as_native(o)->qualname, o);
}

int nf_traverse(PyObject *o, visitproc visit, void *arg) {
    NativeFn *fn = as_native(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(fn->dict);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->text_sig);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->data);
    return 0;
}

int nf_clear(PyObject *o) {
    NativeFn *fn = as_native(o);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->text_sig);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->data);
    return 0;
}

void nf_dealloc(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    if (as_native(o)->weakrefs) PyObject_ClearWeakRefs(o);
    nf_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyObject *bound_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    NativeFn *fn = as_native(self);
    const Params &params = *fn->params;
    Args bound;
    if (!kwnames && params.plain() && PyVectorcall_NARGS(nargsf) == params.positional()) {
        for (int i = 0; i < params.positional(); ++i) bound.slot[i] = args[i];
    } else if (!params.bind(fn, args, nargsf, kwnames, bound)) {
        return nullptr;
    }
    return fn->body(fn, bound);
}

PyMemberDef nf_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFn, call), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFn, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeFn, weakrefs), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFn, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFn, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef nf_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", nf_str_get, nf_str_set, nullptr, (void *)offsetof(NativeFn, name)},
    {"__qualname__", nf_str_get, nf_str_set, nullptr, (void *)offsetof(NativeFn, qualname)},
    {"__defaults__", nf_defaults_get, nf_defaults_set, nullptr, nullptr},
    {"__kwdefaults__", nf_kwdefaults_get, nf_kwdefaults_set, nullptr, nullptr},
    {"__text_signature__", nf_text_signature_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef nf_methods[] = {{"__reduce__", nf_reduce, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

PyType_Slot nf_slots[] = {{Py_tp_call, (void *)PyVectorcall_Call},
                          {Py_tp_descr_get, (void *)nf_descr_get},
                          {Py_tp_repr, (void *)nf_repr},
                          {Py_tp_traverse, (void *)nf_traverse},
                          {Py_tp_clear, (void *)nf_clear},
                          {Py_tp_dealloc, (void *)nf_dealloc},
                          {Py_tp_members, nf_members},
                          {Py_tp_getset, nf_getset},
                          {Py_tp_methods, nf_methods},
                          {0, nullptr}};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets obj.f() call f(obj, ...) without building the bound method;
// the interpreter specialises that call site only for descriptors of an immutable type.
PyType_Spec nf_spec = {"tavril.native_function", sizeof(NativeFn), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
                       nf_slots};

PyTypeObject *function_type() {
    if (!g_type) g_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&nf_spec));
    return g_type;
}

// The interpreter's builtins dict (new reference), looked up once per module.
PyObject *builtins_dict() {
    static PyObject *builtins = nullptr;  // kept for the life of the process
    if (!builtins) {
        Ref module{PyImport_ImportModule("builtins")};
        builtins = module ? Py_XNewRef(PyModule_GetDict(module.get())) : nullptr;
    }
    return Py_XNewRef(builtins);
}

NativeFn *alloc_function(PyObject *module, const FunctionInfo &info) {
    PyTypeObject *tp = function_type();
    if (!tp) return nullptr;
    Ref self{tp->tp_alloc(tp, 0)};  // zeroed and GC-tracked
    if (!self) return nullptr;
    NativeFn *fn = as_native(self.get());
    fn->name = PyUnicode_FromString(info.name);
    fn->qualname = PyUnicode_FromString(info.qualname ? info.qualname : info.name);
    fn->module = PyModule_GetNameObject(module);
    fn->doc = info.doc ? PyUnicode_FromString(info.doc) : Py_NewRef(Py_None);
    fn->globals = Py_XNewRef(PyModule_GetDict(module));
    // A module made by a native initialiser has no __builtins__: like a host function defined
    // there, it uses the interpreter's own builtins, whoever calls it later.
    fn->builtins = builtins_dict();
    if (!fn->name || !fn->qualname || !fn->module || !fn->doc || !fn->globals || !fn->builtins)
        return nullptr;
    fn->defaults = Py_XNewRef(info.defaults);
    fn->kwdefaults = Py_XNewRef(info.kwdefaults);
    fn->data = Py_NewRef(info.data ? info.data : Py_None);
    return as_native(self.release());
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the host lists missing arguments.
std::string list_names(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

void raise_missing(NativeFn *fn, const std::vector<std::string> &missing, const char *kind) {
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", fn->qualname,
                 (Py_ssize_t)missing.size(), kind, missing.size() == 1 ? "" : "s",
                 list_names(missing).c_str());
}

}  // namespace

Params::Params(std::vector<std::string> positional, std::vector<std::string> kwonly,
               std::string varargs, std::string varkw)
    : names_(std::move(positional)),
      npos_(static_cast<int>(names_.size())),
      varargs_(std::move(varargs)),
      varkw_(std::move(varkw)) {
    names_.insert(names_.end(), kwonly.begin(), kwonly.end());
    plain_ = kwonly.empty() && varargs_.empty() && varkw_.empty();
}

bool Params::intern_names() const {
    if (!interned_.empty() || names_.empty()) return true;
    std::vector<PyObject *> made;
    for (const auto &n : names_) {
        PyObject *s = PyUnicode_InternFromString(n.c_str());
        if (!s) {
            for (PyObject *m : made) Py_DECREF(m);
            return false;
        }
        made.push_back(s);
    }
    interned_ = std::move(made);
    return true;
}

int Params::find(PyObject *keyword) const {
    const int n = total();
    for (int i = 0; i < n; ++i)
        if (interned_[i] == keyword) return i;
    for (int i = 0; i < n; ++i) {
        int eq = PyUnicode_Check(keyword) ? PyUnicode_Compare(keyword, interned_[i]) == 0 : 0;
        if (eq) return i;
    }
    return -1;
}

// Kept out of line: the calling trampoline stays small for the common, plain call.
[[gnu::noinline]] bool Params::bind(NativeFn *fn, PyObject *const *args, size_t nargsf,
                                    PyObject *kwnames, Args &out) const {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const int n = total();

    if (!intern_names()) return false;
    for (int i = 0; i < n; ++i) out.slot[i] = nullptr;

    const Py_ssize_t taken = nargs < npos_ ? nargs : npos_;
    for (Py_ssize_t i = 0; i < taken; ++i) out.slot[i] = args[i];
    if (!varargs_.empty()) {
        out.varargs.reset(PyTuple_New(nargs - taken));
        if (!out.varargs) return false;
        for (Py_ssize_t i = taken; i < nargs; ++i)
            PyTuple_SET_ITEM(out.varargs.get(), i - taken, Py_NewRef(args[i]));
    }
    if (!varkw_.empty()) {
        out.varkw.reset(PyDict_New());
        if (!out.varkw) return false;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        int at = find(key);
        if (at < 0) {
            if (PyErr_Occurred()) return false;
            if (!out.varkw) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             fn->qualname, key);
                return false;
            }
            if (PyDict_SetItem(out.varkw.get(), key, value) < 0) return false;
        } else if (out.slot[at]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         fn->qualname, key);
            return false;
        } else {
            out.slot[at] = value;
        }
    }

    PyObject *defaults = fn->defaults;
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    if (nargs > npos_ && varargs_.empty()) {
        Py_ssize_t kwonly_given = 0;
        for (int i = npos_; i < n; ++i) kwonly_given += out.slot[i] != nullptr;
        Ref sig{ndefaults ? PyUnicode_FromFormat("from %zd to %d", npos_ - ndefaults, npos_)
                          : PyUnicode_FromFormat("%d", npos_)};
        Ref kwonly_sig{kwonly_given
                           ? PyUnicode_FromFormat(
                                 " positional argument%s (and %zd keyword-only argument%s)",
                                 nargs != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                           : PyUnicode_FromString("")};
        if (!sig || !kwonly_sig) return false;
        const bool plural = ndefaults ? true : npos_ != 1;
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                     fn->qualname, sig.get(), plural ? "s" : "", nargs, kwonly_sig.get(),
                     nargs == 1 && !kwonly_given ? "was" : "were");
        return false;
    }

    std::vector<std::string> missing;
    const Py_ssize_t first_default = npos_ - ndefaults;
    for (Py_ssize_t i = nargs; i < npos_; ++i)
        if (!out.slot[i] && i < first_default) missing.push_back(names_[i]);
    if (!missing.empty()) {
        raise_missing(fn, missing, "positional");
        return false;
    }
    if (ndefaults) {
        out.defaults = Ref::borrow(defaults);  // the call may replace __defaults__
        for (Py_ssize_t i = first_default < 0 ? 0 : first_default; i < npos_; ++i)
            if (!out.slot[i]) out.slot[i] = PyTuple_GET_ITEM(defaults, i - first_default);
    }
    for (int i = npos_; i < n; ++i) {
        if (out.slot[i]) continue;
        PyObject *dflt = fn->kwdefaults ? PyDict_GetItemWithError(fn->kwdefaults, interned_[i])
                                        : nullptr;
        if (dflt) {
            if (!out.hold(dflt)) return false;
            out.slot[i] = dflt;
        } else if (PyErr_Occurred()) {
            return false;
        } else {
            missing.push_back(names_[i]);
        }
    }
    if (!missing.empty()) {
        raise_missing(fn, missing, "keyword-only");
        return false;
    }
    return true;
}

PyObject *Params::text_signature(PyObject *defaults, PyObject *kwdefaults) const {
    std::string text = "(";
    bool first = true;
    auto sep = [&]() {
        if (!first) text += ", ";
        first = false;
    };
    auto append_repr = [&](PyObject *value) {
        Ref r{PyObject_Repr(value)};
        if (!r) return false;
        const char *s = PyUnicode_AsUTF8(r.get());
        if (!s) return false;
        text += "=";
        text += s;
        return true;
    };
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    for (int i = 0; i < npos_; ++i) {
        sep();
        text += names_[i];
        const Py_ssize_t d = i - (npos_ - ndefaults);
        if (d >= 0 && d < ndefaults && !append_repr(PyTuple_GET_ITEM(defaults, d))) return nullptr;
    }
    if (!varargs_.empty()) {
        sep();
        text += "*" + varargs_;
    } else if (total() > npos_) {
        sep();
        text += "*";
    }
    for (int i = npos_; i < total(); ++i) {
        sep();
        text += names_[i];
        if (kwdefaults) {
            PyObject *d = PyDict_GetItemString(kwdefaults, names_[i].c_str());
            if (d && !append_repr(d)) return nullptr;
        }
    }
    if (!varkw_.empty()) {
        sep();
        text += "**" + varkw_;
    }
    text += ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject *new_function(PyObject *module, const FunctionInfo &info, const Params &params,
                       Body body) {
    if (params.total() > Args::kMaxParams)
        return PyErr_Format(PyExc_SystemError, "%s: more than %d parameters", info.name,
                            Args::kMaxParams);
    NativeFn *fn = alloc_function(module, info);
    if (!fn) return nullptr;
    fn->params = &params;
    fn->body = body;
    fn->call = bound_call;
    return reinterpret_cast<PyObject *>(fn);
}

PyObject *new_raw_function(PyObject *module, const FunctionInfo &info, vectorcallfunc call,
                           const char *text_sig) {
    NativeFn *fn = alloc_function(module, info);
    if (!fn) return nullptr;
    fn->call = call;
    fn->text_sig = text_sig ? PyUnicode_FromString(text_sig) : Py_NewRef(Py_None);
    if (!fn->text_sig) {
        Py_DECREF(fn);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(fn);
}

PyObject *global(NativeFn *fn, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(fn->globals, name);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(fn->builtins, name);
    if (v || PyErr_Occurred()) return Py_XNewRef(v);
    Ref message{PyUnicode_FromFormat("name '%U' is not defined", name)};
    Ref exc{message ? PyObject_CallOneArg(PyExc_NameError, message.get()) : nullptr};
    if (exc && PyObject_SetAttrString(exc.get(), "name", name) == 0) raise_obj(exc.get());
    return nullptr;
}

}  // namespace host
