#include "rows.h"

#include <cstring>

#include "errors.h"
#include "names.h"
#include "object.h"

namespace host {

namespace {

// One numpy scalar type that a field may be read as.
struct Scalar {
    PyTypeObject *type = nullptr;   // numpy.float64, numpy.int64, numpy.uint64
    PyObject *dtype = nullptr;      // numpy.dtype of it, native byte order
    bool in_place = false;          // its instances are a header and the 8-byte value
};

// numpy's types, found once numpy has been imported by someone; never released.
struct Numpy {
    bool looked = false;
    PyTypeObject *row = nullptr;  // numpy.void
    Scalar float64, int64, uint64;
};
Numpy g_numpy;

// Where numpy keeps a scalar's value: right after the object header, as its C API lays out
// float64 (a float subclass, float's own layout), int64 and uint64 scalars. Checked on a sample
// before any scalar is made in place.
constexpr Py_ssize_t kValueOffset = sizeof(PyObject);

Scalar scalar_type(PyObject *np, PyObject *name, PyObject *sample_value) {
    Scalar s;
    Ref type = getattr(np, name);
    if (!PyType_Check(type.get())) raise(PyExc_TypeError, "numpy.%U must be a type", name);
    s.dtype = call(getattr(np, ID(dtype)), type).release();
    Ref sample = call(type, sample_value);
    auto *tp = reinterpret_cast<PyTypeObject *>(type.get());
    if (Py_TYPE(sample.get()) == tp && tp->tp_basicsize == kValueOffset + 8 && tp->tp_itemsize == 0 &&
        tp->tp_alloc) {
        // The sample's bytes must be its value in this machine's order.
        Ref as_array = call(getattr(np, ID(array)), sample, s.dtype);
        Ref raw = call_method(as_array, ID(tobytes));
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

// Where the fields of one dtype sit, for the names asked so far. An entry is valid for the
// dtype object it holds while the dtype keeps the `names` tuple it had (renaming the fields of
// a dtype puts a new tuple in place).
struct Layout {
    static constexpr int kNames = 24;
    struct Slot {
        PyObject *name;  // interned, lives for the process (ID())
        RowField kind;
        Py_ssize_t offset;
    };
    PyObject *dtype = nullptr;  // owned
    PyObject *names = nullptr;  // owned
    Py_ssize_t itemsize = 0;
    Slot slots[kNames];
    int used = 0;

    const Slot *find(PyObject *name) const {
        for (int i = 0; i < used; ++i)
            if (slots[i].name == name) return &slots[i];
        return nullptr;
    }
};

constexpr int kLayouts = 8;
Layout g_layouts[kLayouts];
int g_next_layout = 0;

Layout *find_layout(PyObject *dtype, PyObject *names) {
    for (Layout &l : g_layouts)
        if (l.dtype == dtype && l.names == names) return &l;
    return nullptr;
}

// A new entry for the dtype, taking the place of the oldest. The old entry's objects are
// dropped last: that may run host code, which then finds the table consistent.
Layout *add_layout(PyObject *dtype, PyObject *names, Py_ssize_t itemsize) {
    Layout &l = g_layouts[g_next_layout];
    g_next_layout = (g_next_layout + 1) % kLayouts;
    PyObject *old_dtype = l.dtype, *old_names = l.names;
    l.dtype = Py_NewRef(dtype);
    l.names = Py_NewRef(names);
    l.itemsize = itemsize;
    l.used = 0;
    Py_XDECREF(old_dtype);
    Py_XDECREF(old_names);
    return &l;
}

// What the dtype's `fields` say of `name`: absent, a native 8-byte number at an offset inside
// the item, or another kind. Runs host code.
Layout::Slot resolve(const Numpy &np, PyObject *dtype, PyObject *name, Py_ssize_t itemsize) {
    Ref fields = getattr(dtype, ID(fields));
    Ref entry = call_method(fields, ID(get), name);
    if (entry.get() == Py_None) return {name, RowField::absent, 0};
    if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) < 2) return {name, RowField::other, 0};
    Ref field_dtype = Ref::borrow(PyTuple_GET_ITEM(entry.get(), 0));
    Ref offset_obj = Ref::borrow(PyTuple_GET_ITEM(entry.get(), 1));
    if (!PyLong_CheckExact(offset_obj.get())) return {name, RowField::other, 0};
    const Py_ssize_t offset = PyLong_AsSsize_t(offset_obj.get());
    if (offset == -1 && PyErr_Occurred()) throw Error{};
    if (offset < 0 || offset > itemsize - 8) return {name, RowField::other, 0};
    const std::pair<const Scalar *, RowField> kinds[] = {
        {&np.float64, RowField::float64}, {&np.int64, RowField::int64}, {&np.uint64, RowField::uint64}};
    for (const auto &[scalar, kind] : kinds)
        if (scalar->in_place && eq(field_dtype, scalar->dtype)) return {name, kind, offset};
    return {name, RowField::other, 0};
}

}  // namespace

RowRead read_row_field(PyObject *record, PyObject *name) {
    const Numpy &np = numpy();
    if (!np.row || Py_TYPE(record) != np.row) return {};
    Ref dtype = getattr(record, ID(dtype));
    Ref names = getattr(dtype, ID(names));
    if (!PyTuple_Check(names.get())) return {};  // a plain void, without fields
    const Layout *layout = find_layout(dtype.get(), names.get());
    const Layout::Slot *slot = layout ? layout->find(name) : nullptr;
    if (!slot) {
        const Py_ssize_t itemsize = PyLong_AsSsize_t(getattr(dtype, ID(itemsize)).get());
        if (itemsize == -1 && PyErr_Occurred()) throw Error{};
        const Layout::Slot found = resolve(np, dtype.get(), name, itemsize);
        // Host code ran: the table may have changed meanwhile, so look again before storing.
        Layout *now = find_layout(dtype.get(), names.get());
        if (!now) now = add_layout(dtype.get(), names.get(), itemsize);
        if (!now->find(name) && now->used < Layout::kNames) now->slots[now->used++] = found;
        layout = now;
        slot = now->find(name);
        if (!slot) return {found.kind == RowField::absent ? RowField::absent : RowField::unknown, {}};
    }
    RowRead out;
    if (slot->kind < RowField::float64) {
        out.kind = slot->kind;
        return out;
    }
    const RowField kind = slot->kind;
    const Py_ssize_t offset = slot->offset, itemsize = layout->itemsize;
    Py_buffer view;
    // No format asked: the row hands over its bytes without describing them.
    if (PyObject_GetBuffer(record, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return out;
    }
    if (view.buf && view.len == itemsize && offset + 8 <= view.len) {
        out.kind = kind;
        std::memcpy(&out.value, static_cast<const char *>(view.buf) + offset, 8);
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
