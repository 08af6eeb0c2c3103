#include "records.h"

#include <cstring>

#include "errors.h"
#include "names.h"
#include "object.h"
#include "rows.h"

namespace host {

namespace {

// One numpy scalar type that a field may be read as.
struct Scalar {
    PyTypeObject *type = nullptr;  // numpy.float64, numpy.int64, numpy.uint64
    bool in_place = false;         // its instances are a header and the 8-byte value
};

// numpy's types, found once numpy has been imported by someone; never released.
struct Numpy {
    bool looked = false;
    PyTypeObject *row = nullptr;  // numpy.void
    Scalar float64, int64, uint64;
};
Numpy g_numpy;

// Where numpy keeps a scalar's value: right after the object header, as its C API lays out
// float64 (a float subclass, with float's own layout), int64 and uint64 scalars. Checked on a
// sample before any scalar is made in place.
constexpr Py_ssize_t kValueOffset = sizeof(PyObject);

// numpy's own types are static: a class made by host code (say one put in numpy's place) is a
// heap type, and may lay out an object reference where a scalar keeps its value.
bool static_type(PyTypeObject *tp) { return !PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE); }

Scalar scalar_type(PyObject *np, PyObject *name, PyObject *sample_value) {
    Scalar s;
    Ref type = getattr(np, name);
    if (!PyType_Check(type.get())) raise(PyExc_TypeError, "numpy.%U must be a type", name);
    Ref sample = call(type, sample_value);
    auto *tp = reinterpret_cast<PyTypeObject *>(type.get());
    if (static_type(tp) && Py_TYPE(sample.get()) == tp && tp->tp_basicsize == kValueOffset + 8 &&
        tp->tp_itemsize == 0 && tp->tp_alloc) {
        // The sample's bytes must be its value as an array of one holds it.
        Ref raw = call_method(call(getattr(np, ID(array)), sample), ID(tobytes));
        if (PyBytes_Check(raw.get()) && PyBytes_GET_SIZE(raw.get()) == 8)
            s.in_place = std::memcmp(reinterpret_cast<const char *>(sample.get()) + kValueOffset,
                                     PyBytes_AS_STRING(raw.get()), 8) == 0;
    }
    s.type = reinterpret_cast<PyTypeObject *>(type.release());
    return s;
}

const Numpy &numpy() {
    if (g_numpy.looked) return g_numpy;
    PyObject *module = PyImport_GetModule(IDS("numpy"));
    if (!module) {
        if (PyErr_Occurred()) throw Error{};
        return g_numpy;  // not imported: nothing can be a numpy row yet
    }
    Ref np(module);
    Ref row = getattr(np, ID(void));
    if (!PyType_Check(row.get())) raise(PyExc_TypeError, "numpy.void must be a type");
    Numpy found;
    found.float64 = scalar_type(np.get(), ID(float64), new_float(-1234.5625).get());
    found.int64 = scalar_type(np.get(), ID(int64), new_int(-1234567890123LL).get());
    found.uint64 = scalar_type(np.get(), ID(uint64), new_uint(0x8000000000001234ULL).get());
    found.row = reinterpret_cast<PyTypeObject *>(row.release());
    found.looked = true;
    g_numpy = found;
    return g_numpy;
}

// The in-place kind of a field, or `other`.
RowField in_place_kind(const Numpy &np, const RecordField &field) {
    if (!field.plain || field.size != 8) return RowField::other;
    switch (field.kind) {
        case Kind::float64: return np.float64.in_place ? RowField::float64 : RowField::other;
        case Kind::int64: return np.int64.in_place ? RowField::int64 : RowField::other;
        case Kind::uint64: return np.uint64.in_place ? RowField::uint64 : RowField::other;
        default: return RowField::other;
    }
}

}  // namespace

RowRead read_row_field(PyObject *record, PyObject *name) {
    const Numpy &np = numpy();
    RowRead out;
    if (!np.row || Py_TYPE(record) != np.row) return out;
    std::shared_ptr<const RecordLayout> layout = record_fields(getattr(record, ID(dtype)));
    if (layout->empty()) return out;  // a plain void, without fields
    // Field names written in source are the same interned texts as the names asked for, so a
    // pass by identity finds them before find_field compares texts.
    const RecordField *field = nullptr;
    for (const RecordField &f : *layout)
        if (f.name.get() == name) {
            field = &f;
            break;
        }
    if (!field) field = find_field(*layout, name);
    const RowField kind = field ? in_place_kind(np, *field) : RowField::other;
    if (kind == RowField::other) {
        out.kind = kind;
        return out;
    }
    Py_buffer view;
    // No format asked: the row hands over its bytes without describing them.
    if (PyObject_GetBuffer(record, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return out;
    }
    if (view.buf && field->offset >= 0 && field->offset + 8 <= view.len) {
        out.kind = kind;
        std::memcpy(&out.value, static_cast<const char *>(view.buf) + field->offset, 8);
    }
    PyBuffer_Release(&view);
    return out;
}

Ref row_scalar(const RowRead &read) {
    const Numpy &np = numpy();
    const Scalar &s = read.kind == RowField::float64 ? np.float64
                      : read.kind == RowField::int64 ? np.int64
                                                     : np.uint64;
    if (!read.in_place() || !s.in_place) raise(PyExc_SystemError, "not a value read in place");
    PyObject *o = s.type->tp_alloc(s.type, 0);
    if (!o) throw Error{};
    std::memcpy(reinterpret_cast<char *>(o) + kValueOffset, &read.value, 8);
    return Ref(o);
}

Ref record_item(Obj record, PyObject *name) {
    PyObject *r = record.get();
    if (PyDict_CheckExact(r)) {
        PyObject *value = PyDict_GetItemWithError(r, name);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) throw Error{};
        raise_key_error(name);
    }
    const RowRead read = read_row_field(r, name);
    if (read.in_place()) return row_scalar(read);
    return getitem(record, name);
}

}  // namespace host
