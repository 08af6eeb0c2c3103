// Owning reference to a host object: DECREF on destruction, move-only.
#pragma once
#include <Python.h>

namespace host {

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

}  // namespace host
