// Genuine host classes, made as a class statement makes them:
//     class EventBus(Base, metaclass=M): ...
// The bases are resolved (__mro_entries__) and the metaclass chosen as types.prepare_class
// chooses it (an explicit one, else the most derived of the bases' metaclasses; TypeError on a
// conflict), its __prepare__ gives the namespace, and __module__, __qualname__, the docstring
// and the members go in through the namespace's own __setitem__ in the order they are added.
// build() calls the metaclass. Each step runs when it is written; a failure throws, so nothing
// after it is evaluated.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <string>

#include "function.h"
#include "ref.h"

namespace host {

// Bases given as a tuple made at run time: ClassBuilder(m, name, Bases{tuple}).
struct Bases {
    Obj tuple;
};

class ClassBuilder {
public:
    // `bases` empty means (object,). `metaclass` nullptr: chosen from the bases.
    ClassBuilder(PyObject *module, const char *name, std::initializer_list<Obj> bases = {},
                 PyObject *metaclass = nullptr);
    ClassBuilder(PyObject *module, const char *name, Bases bases, PyObject *metaclass = nullptr);

    // The docstring: call it first, as a class body's first statement.
    ClassBuilder &doc(const char *text);
    // name = value
    ClassBuilder &value(const char *name, Obj value);
    ClassBuilder &text(const char *name, const char *value);
    ClassBuilder &number(const char *name, long long value);
    // def name(params): ...
    ClassBuilder &method(const char *name, const char *params, Body body, const char *doc = nullptr,
                         Defaults defaults = {});
    // @classmethod / @staticmethod, through the host's own types (they copy the metadata).
    ClassBuilder &classmethod(const char *name, const char *params, Body body,
                              const char *doc = nullptr, Defaults defaults = {});
    ClassBuilder &staticmethod(const char *name, const char *params, Body body,
                               const char *doc = nullptr, Defaults defaults = {});
    // A host `property`: the getter takes (self), the setter (self, value); `doc` nullptr leaves
    // __doc__ None.
    ClassBuilder &property(const char *name, Body getter, const char *doc = nullptr,
                           Body setter = nullptr);
    // @decorator def name(params): ..., e.g. the memoiser lru_cache(None) applied to a method.
    ClassBuilder &decorated(const char *name, Obj decorator, const char *params, Body body,
                            const char *doc = nullptr, Defaults defaults = {});

    // A native function named as a member of this class ("Cls.name"), not yet stored.
    Ref function(const char *name, const char *params, Body body, const char *doc = nullptr,
                 Defaults defaults = {}) const;
    // The namespace being filled.
    PyObject *ns() const { return ns_.get(); }

    // metaclass(name, bases, namespace): the class.
    Ref build();

    // Members set in order as attributes of a class already made (NativeClass uses it).
    static ClassBuilder onto(PyObject *module, const char *name, PyObject *cls);

private:
    ClassBuilder(PyObject *module, const char *name, PyObject *cls, int);
    void store(const char *name, Obj value);
    void prepare(Ref written_bases, PyObject *metaclass);

    PyObject *module_;
    std::string name_;
    Ref name_text_;
    Ref bases_;
    Ref orig_bases_;  // the bases as written, when __mro_entries__ replaced them
    Ref meta_;
    Ref ns_;
    Ref kwds_;
    Ref cls_;        // onto(): the class receiving the members
    Ref functions_;  // list of the functions made here, whose owner build() sets
};

// property(fget, fset, None, doc) through the host's own type; `doc` nullptr gives None.
Ref make_property(Obj fget, const char *doc, PyObject *fset = nullptr);

}  // namespace host
