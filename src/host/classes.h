// Genuine host classes, made as a class statement makes them: the metaclass's __prepare__, the
// namespace filled in definition order, then the metaclass call.
#pragma once
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "function.h"
#include "ref.h"

namespace host {

class ClassBuilder {
public:
    // `bases` empty means (object,). The metaclass is the first base's type, as for a class
    // statement with a single metaclass in play.
    ClassBuilder(PyObject *module, const char *name, std::vector<PyObject *> bases = {});

    ClassBuilder &doc(const char *text);
    // Adds `value` (a new reference, taken over; nullptr records a failure) under `name`.
    ClassBuilder &add(const char *name, PyObject *value);
    // Adds a text or an integer; after a failure nothing more is made.
    ClassBuilder &text(const char *name, const char *value);
    ClassBuilder &number(const char *name, long value);
    ClassBuilder &method(const char *name, const Params &params, Body body,
                         const char *doc = nullptr, PyObject *defaults = nullptr);
    // A host `property` whose getter takes `self`; `doc` nullptr leaves __doc__ None.
    ClassBuilder &property(const char *name, Body getter, const char *doc = nullptr);
    ClassBuilder &classmethod(const char *name, const Params &params, Body body,
                              const char *doc = nullptr);
    ClassBuilder &staticmethod(const char *name, const Params &params, Body body,
                               const char *doc = nullptr);

    // The class (new reference), or nullptr with the first error raised.
    PyObject *build();

    // A native function named as a member of this class ("Cls.name").
    PyObject *function(const char *name, const Params &params, Body body, const char *doc,
                       PyObject *defaults = nullptr);

private:
    PyObject *module_;
    std::string name_;
    std::vector<PyObject *> bases_;
    Ref doc_;
    std::vector<std::pair<std::string, Ref>> members_;
    bool failed_ = false;
};

// property(fget, None, None, doc) through the host's own type.
PyObject *make_property(PyObject *fget, const char *doc);

}  // namespace host
