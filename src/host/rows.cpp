#include "rows.h"

#include <cstring>
#include <string_view>

#include "names.h"
#include "numbers.h"
#include "object.h"

namespace host {

namespace {

// Recently seen objects and what was read of them, kept with a reference to each object so
// that no other object can take its address while its entry lives. Replaced round robin.
template <class Value, size_t N>
struct RecentCache {
    struct Entry {
        Ref key, check;  // check: a second object the answer depends on (may be empty)
        Value value;
    };
    Entry entries[N];
    size_t next = 0;

    const Value *find(PyObject *key, PyObject *check) const {
        for (const Entry &e : entries)
            if (e.key.get() == key && e.check.get() == check) return &e.value;
        return nullptr;
    }
    // A copy: the return value is made before the old references go, whose release may run
    // host code that overwrites this entry.
    Value add(PyObject *key, PyObject *check, Value value) {
        Entry &e = entries[next];
        next = (next + 1) % N;
        // The old references go last: their release may run host code that reads this cache.
        Ref old_key = std::move(e.key), old_check = std::move(e.check);
        std::swap(e.value, value);
        e.key = Ref::borrow(key);
        e.check = Ref::borrow(check);
        return e.value;
    }
};

// Never destroyed: their references would be released after the interpreter has gone.
RecentCache<DtypeInfo, 16> &g_dtypes = *new RecentCache<DtypeInfo, 16>();
RecentCache<std::shared_ptr<const RecordLayout>, 16> &g_layouts =
    *new RecentCache<std::shared_ptr<const RecordLayout>, 16>();

// numpy's array class among the classes of `tp`. It is a static type, which no class made by
// host code can be, so a subclass that shows another dtype cannot pass for it.
PyTypeObject *numpy_array_class(PyTypeObject *tp) {
    PyObject *mro = tp->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && std::strcmp(base->tp_name, "numpy.ndarray") == 0)
            return base;
    }
    return nullptr;
}

// An attribute of a numpy array as numpy's array class reads it: the class is immutable, so the
// descriptor it holds stays in place, and a subclass cannot show another value.
Ref numpy_attribute(PyTypeObject *array_class, PyObject *array, PyObject *name) {
    PyObject *descriptor = _PyType_Lookup(array_class, name);
    if (!descriptor || !Py_TYPE(descriptor)->tp_descr_get)
        raise(PyExc_TypeError, "numpy.ndarray without a %U descriptor", name);
    return check(Py_TYPE(descriptor)->tp_descr_get(descriptor, array, reinterpret_cast<PyObject *>(array_class)));
}

bool memoryview_released(PyObject *view) {
    return reinterpret_cast<PyMemoryViewObject *>(view)->flags & _Py_MEMORYVIEW_RELEASED;
}

// What an exporter that is no numpy array says its memory holds: the format of its buffer.
bool described_with_objects(PyObject *exporter) {
    Py_buffer view;
    check(PyObject_GetBuffer(exporter, &view, PyBUF_RECORDS_RO));
    const bool objects = format_holds_objects(view.format);
    PyBuffer_Release(&view);
    return objects;
}

// Whether the memory of `array` holds object references. Every object the memory passed through
// is asked, back to the one that owns it: a numpy array by its dtype (its buffer cannot describe
// every dtype in a format), then its base; a memoryview by its format, then what it was taken
// from; any other exporter by the format of its buffer. So memory that one exporter describes as
// references is found however another shows it (a byte cast, an array of numbers over it). The
// walk ends at an object that exports no buffer: numpy took the memory from it by address, which
// says nothing of what lies there.
bool holds_objects(PyObject *array) {
    Ref link = Ref::borrow(array);
    while (link) {
        PyObject *o = link.get();
        if (PyTypeObject *array_class = numpy_array_class(Py_TYPE(o))) {
            if (truth(getattr(numpy_attribute(array_class, o, ID(dtype)), ID(hasobject)))) return true;
            Ref base = numpy_attribute(array_class, o, ID(base));
            link = base.get() == Py_None ? Ref() : std::move(base);
            continue;
        }
        // A released memoryview no longer holds what it was taken from: nothing to learn there.
        if (!PyObject_CheckBuffer(o) || (PyMemoryView_Check(o) && memoryview_released(o))) return false;
        if (described_with_objects(o)) return true;
        if (!PyMemoryView_Check(o)) return false;
        link = getattr(o, ID(obj));
        if (link.get() == Py_None) return false;
    }
    return false;
}

DtypeInfo read_dtype_info(Obj dtype) {
    DtypeInfo info{false, Kind::uint8, static_cast<Py_ssize_t>(as_long(getattr(dtype, ID(itemsize))))};
    Ref text = getattr(dtype, ID(str));
    info.plain = PyUnicode_Check(text.get()) && kind_of_dtype_text(utf8(text), info.kind);
    return info;
}

}  // namespace

RowsView::RowsView(Obj array, bool writable)
    : rows_(array, writable ? PyBUF_STRIDES | PyBUF_WRITABLE : PyBUF_STRIDES), writable_(writable) {
    if (!writable) return;
    if (rows_.readonly()) raise(PyExc_BufferError, "the array's buffer is read-only");
    if (holds_objects(array)) raise(PyExc_TypeError, "cannot write raw values into an array that holds objects");
}

void RowsView::raise_span(Py_ssize_t offset) const {
    raise(PyExc_IndexError, "field at byte %zd lies outside a record of %zd bytes", offset, itemsize());
}

void RowsView::raise_readonly() { raise(PyExc_BufferError, "the array was not taken for writing"); }

DtypeInfo dtype_info(Obj dtype) {
    if (const DtypeInfo *known = g_dtypes.find(dtype, nullptr)) return *known;
    return g_dtypes.add(dtype, nullptr, read_dtype_info(dtype));
}

std::shared_ptr<const RecordLayout> record_fields(Obj dtype) {
    Ref names = getattr(dtype, ID(names));
    if (const auto *known = g_layouts.find(dtype, names.get())) return *known;
    auto layout = std::make_shared<RecordLayout>();
    if (names.get() != Py_None) {
        Ref fields = getattr(dtype, ID(fields));
        for (Ref name : iterate(names)) {
            Ref info = getitem(fields, name);  // (dtype, offset[, title])
            const DtypeInfo field = dtype_info(getitem_at(info, 0));
            const auto offset = static_cast<Py_ssize_t>(as_long(getitem_at(info, 1)));
            layout->push_back(RecordField{std::move(name), offset, field.itemsize, field.plain, field.kind});
        }
    }
    return g_layouts.add(dtype, names.get(), std::move(layout));
}

const RecordField *find_field(const RecordLayout &fields, Obj name) {
    for (const RecordField &field : fields)
        if (field.name.get() == name.get() || eq(field.name, name)) return &field;
    return nullptr;
}

RowSpan row_span(Obj start, Obj end, Py_ssize_t rows, PyObject *key) {
    // Host integers of any size: one beyond the range of a C integer lies outside every table.
    Ref s = check(PyNumber_Index(start)), e = check(PyNumber_Index(end));
    int s_over = 0, e_over = 0;
    const long long first = PyLong_AsLongLongAndOverflow(s.get(), &s_over);
    if (first == -1 && PyErr_Occurred()) fail();
    const long long last = PyLong_AsLongLongAndOverflow(e.get(), &e_over);
    if (last == -1 && PyErr_Occurred()) fail();
    if (!s_over && !e_over && 0 <= first && first <= last && last <= rows)
        return RowSpan{static_cast<Py_ssize_t>(first), static_cast<Py_ssize_t>(last)};
    if (key) raise(PyExc_IndexError, "rows %S to %S of %R lie outside the %zd rows of the table", s.get(), e.get(), key, rows);
    raise(PyExc_IndexError, "rows %S to %S lie outside the %zd rows of the table", s.get(), e.get(), rows);
}

std::optional<std::pair<Ref, Ref>> row_map_entry(Obj row_map, Obj key) {
    try {
        return unpack_pair(getitem(row_map, key));
    } catch (Error &) {
        if (!pending(PyExc_KeyError)) throw;
        Caught caught;
        return std::nullopt;
    }
}

Ref rows_of_key(Obj row_map, Obj table, Obj key) {
    std::optional<std::pair<Ref, Ref>> entry = row_map_entry(row_map, key);
    if (!entry) return none();
    const RowSpan span = row_span(entry->first, entry->second, len(table), key);
    return check(PySequence_GetSlice(table, span.start, span.end));
}

bool plain_kind(Obj array, Kind &out) {
    const DtypeInfo info = dtype_info(getattr(array, ID(dtype)));
    out = info.kind;
    return info.plain;
}

void check_row_size(const RowsView &rows, Kind kind) {
    if (rows.itemsize() != kind_size(kind))
        raise(PyExc_TypeError, "an array of %s whose buffer holds items of %zd bytes", kind_name(kind), rows.itemsize());
}

void check_plain_kind(Obj array, Kind want) {
    Kind have;
    if (!plain_kind(array, have) || have != want)
        raise(PyExc_TypeError, "expected an array of %s", kind_name(want));
}

}  // namespace host
