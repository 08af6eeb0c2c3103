/*
 * Carries out a class statement step by step from native code. A public constructor resolves the
 * bases, picks the metaclass and opens the namespace; the member calls then write into that
 * namespace at once, in call order; build() finally calls the metaclass. A builder from onto()
 * skips the preparation and sets its members directly on a finished class. Native functions made
 * on the way collect in one list, and build() gives them their owner, so it must end both kinds of
 * use.
 */
#include "classes.h"

#include "errors.h"
#include "kept.h"
#include "names.h"
#include "object.h"

namespace host {

namespace {

// types.resolve_bases and types.prepare_class, looked up once.
PyObject *types_attr(KeptObject &kept, PyObject *name) {
    return kept.get([name] { return getattr(import_module("types"), name); });
}

}  // namespace

ClassBuilder::ClassBuilder(PyObject *module, const char *name, std::initializer_list<Obj> bases,
                           PyObject *metaclass)
    : module_(module), name_(name) {
    prepare(tuple(bases), metaclass);
}

ClassBuilder::ClassBuilder(PyObject *module, const char *name, Bases bases, PyObject *metaclass)
    : module_(module), name_(name) {
    if (!PyTuple_Check(bases.tuple)) raise(PyExc_TypeError, "bases must be a tuple");
    prepare(Ref::borrow(bases.tuple), metaclass);
}

void ClassBuilder::prepare(Ref written, PyObject *metaclass) {
    static KeptObject kept_resolve_bases, kept_prepare_class;
    PyObject *resolve_bases = types_attr(kept_resolve_bases, ID(resolve_bases));
    PyObject *prepare_class = types_attr(kept_prepare_class, ID(prepare_class));
    name_text_ = new_text(name_.c_str());
    bases_ = call(resolve_bases, written);
    // resolve_bases returns the very tuple it was given when no base is replaced through
    // __mro_entries__, so identity tells whether anything changed. If nothing did, orig_bases_
    // stays empty and build() adds no __orig_bases__.
    if (bases_.get() != written.get()) orig_bases_ = std::move(written);
    Ref kwds = new_dict();
    if (metaclass) setitem(kwds, ID(metaclass), metaclass);
    // (metaclass, namespace, kwds), the metaclass the most derived of the candidates
    Ref prepared = call(prepare_class, name_text_, bases_, kwds);
    meta_ = getitem_at(prepared, 0);
    ns_ = getitem_at(prepared, 1);
    // prepare_class works on a copy of the keywords and takes `metaclass` out, so these can go
    // straight into the metaclass call in build() without naming it again.
    kwds_ = getitem_at(prepared, 2);
    functions_ = new_list();
    Ref module_name = check(PyModule_GetNameObject(module_));
    setitem(ns_, ID(__module__), module_name);
    setitem(ns_, ID(__qualname__), name_text_);
}

// Leaves ns_, meta_ and bases_ empty: a set cls_ is what sends store() and build() down their
// other branch.
ClassBuilder::ClassBuilder(PyObject *module, const char *name, PyObject *cls, int)
    : module_(module), name_(name), cls_(Ref::borrow(cls)) {
    functions_ = new_list();
}

ClassBuilder ClassBuilder::onto(PyObject *module, const char *name, PyObject *cls) {
    return ClassBuilder(module, name, cls, 0);
}

void ClassBuilder::store(const char *name, Obj value) {
    Ref key = new_text(name);
    if (cls_)
        setattr(cls_, key, value);
    else  // through the namespace's own __setitem__: an enum namespace decides there what is a member
        setitem(ns_, key, value);
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    store("__doc__", new_text(text));
    return *this;
}

ClassBuilder &ClassBuilder::value(const char *name, Obj v) {
    store(name, v);
    return *this;
}

ClassBuilder &ClassBuilder::text(const char *name, const char *v) { return value(name, new_text(v)); }

ClassBuilder &ClassBuilder::number(const char *name, long long v) { return value(name, new_int(v)); }

// Records the function in functions_, so build() sets its owner even when the caller stores it by
// other means. With name_ "EventBus" and name "publish" the qualified name is "EventBus.publish".
Ref ClassBuilder::function(const char *name, const char *params, Body body, const char *doc,
                           Defaults defaults) const {
    const std::string qualname = name_ + "." + name;
    Ref fn = new_function(module_, name, params, body, doc, defaults, qualname.c_str());
    list_append(functions_, fn);
    return fn;
}

ClassBuilder &ClassBuilder::method(const char *name, const char *params, Body body, const char *doc,
                                   Defaults defaults) {
    return value(name, function(name, params, body, doc, defaults));
}

Ref make_property(Obj fget, const char *doc, PyObject *fset) {
    Ref text = doc ? new_text(doc) : none();
    return call(reinterpret_cast<PyObject *>(&PyProperty_Type), fget, fset ? fset : Py_None,
                Py_None, text);
}

ClassBuilder &ClassBuilder::property(const char *name, Body getter, const char *doc, Body setter) {
    Ref fget = function(name, "self", getter);
    // Without a setter the empty Ref yields nullptr, which make_property turns into None: a
    // read-only property.
    Ref fset = setter ? function(name, "self, value", setter) : Ref();
    return value(name, make_property(fget, doc, fset.get()));
}

// The host's classmethod and staticmethod types copy the function's metadata when called;
// PyClassMethod_New and PyStaticMethod_New would not.
ClassBuilder &ClassBuilder::classmethod(const char *name, const char *params, Body body,
                                        const char *doc, Defaults defaults) {
    Ref fn = function(name, params, body, doc, defaults);
    return value(name, call(reinterpret_cast<PyObject *>(&PyClassMethod_Type), fn));
}

ClassBuilder &ClassBuilder::staticmethod(const char *name, const char *params, Body body,
                                         const char *doc, Defaults defaults) {
    Ref fn = function(name, params, body, doc, defaults);
    return value(name, call(reinterpret_cast<PyObject *>(&PyStaticMethod_Type), fn));
}

ClassBuilder &ClassBuilder::decorated(const char *name, Obj decorator, const char *params, Body body,
                                      const char *doc, Defaults defaults) {
    // functions_ keeps the bare function, not what the decorator returns, so build() can still set
    // its owner behind a wrapper.
    Ref fn = function(name, params, body, doc, defaults);
    return value(name, call(decorator, fn));
}

Ref ClassBuilder::build() {
    Ref cls;
    if (cls_) {
        // The members are on the class already, so only the owners remain to be set.
        cls = cls_.copy();
    } else {
        // Written after the members and before the metaclass call below, which takes the namespace
        // as it then stands.
        if (orig_bases_) setitem(ns_, ID(__orig_bases__), orig_bases_);
        Ref args = tuple({name_text_, bases_, ns_});
        cls = check(PyObject_Call(meta_.get(), args.get(), kwds_.get()));
    }
    // What zero-argument super() would use in these methods.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functions_.get()); ++i)
        detail::set_owner(PyList_GET_ITEM(functions_.get(), i), cls.get());
    return cls;
}

}  // namespace host
