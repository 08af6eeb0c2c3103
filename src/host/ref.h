// Owning and borrowed references to host objects.
//
// Which borrowed references may cross a call into host code
// ----------------------------------------------------------
// Almost every C API call can run host code: a __repr__, __format__, __eq__, __hash__, __iter__,
// a decref (a finaliser, a weakref callback), or any allocation, which can start a collection
// that runs finalisers. That code can replace attributes, shrink or clear containers and drop the
// last reference to anything it reaches.
//
// May cross such a call:
//   - a reference you own (a Ref);
//   - what the caller of the current function owns: the vectorcall argument array, the slots of
//     Args (the binder holds the defaults it used), an Obj parameter;
//   - an item of a tuple you hold (tuples never change);
//   - an interned name from ID()/IDS(), which lives for the rest of the process;
//   - a function's module dict and builtins dict (a function never replaces them).
// May not:
//   - anything read out of a mutable container or attribute: a list item, a dict value, an
//     object's __dict__, a function's __defaults__ or __kwdefaults__, sys.stdout, an element of a
//     list that other code can reach. Take a strong reference (Ref::borrow) before the next call.
//   - a dict you only borrowed, across a look-up in it: the look-up compares keys with __eq__,
//     which may replace it. Hold the dict first.
//   - an object's class, Py_TYPE(o): host code may assign o.__class__, and the old class may be
//     collected. Hold it (type_of) when it is read again after such a call.
//   - the old entry of a cache you replace: drop it only after the borrowed reads that follow,
//     for its release may run a finaliser.
// Every call of a native function takes one level of the host's recursion count (as built-in
// functions do), so that calls going round through native code alone end in RecursionError.
// A borrowed read is fine when nothing at all runs between the read and taking the reference.
#pragma once
#include <Python.h>

namespace host {

// An owning reference: DECREF on destruction, move-only.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *owned) : p_(owned) {}  // takes over a new reference
    static Ref borrow(PyObject *o) { return Ref(Py_XNewRef(o)); }

    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    PyObject *release() {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    // A second owning reference to the same object.
    Ref copy() const { return borrow(p_); }
    // The old object is dropped after the new one is in place: its destructor may run host code.
    void reset(PyObject *owned = nullptr) {
        PyObject *old = p_;
        p_ = owned;
        Py_XDECREF(old);
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

// A borrowed argument: a raw pointer or a Ref, which the caller keeps alive across the call.
// Temporaries bound to it (a Ref returned by another call) live to the end of the full
// expression, so `call(f, getattr(o, ID(x)))` is sound; never store an Obj.
class Obj {
public:
    Obj(PyObject *p) : p_(p) {}
    Obj(const Ref &r) : p_(r.get()) {}
    PyObject *get() const { return p_; }
    operator PyObject *() const { return p_; }

private:
    PyObject *p_;
};

}  // namespace host
