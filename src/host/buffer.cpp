/*
 * Takes hold of array buffers and settles, before an element is read, how the rows are laid out
 * and which element kind they hold. A plain array gets its kind from the buffer's format
 * character, a structured one from the dtype text of each field, gathered once into a list that is
 * then searched by name. Both end in the same Kind values, which are compared exactly, so no read
 * converts between types. Every refusal leaves as a host exception.
 */
#include "buffer.h"

#include <cstring>

#include "names.h"
#include "object.h"

namespace host {

namespace {

// The kind of a struct-module format ("<d", "=q", "l", "?") on this little-endian, LP64 host;
// false for anything else (records, big-endian, pointers).
bool parse_kind(const char *format, Kind &out) {
    if (!format) return false;
    const char *p = format;
    if (*p == '<' || *p == '=' || *p == '@') ++p;
    // Exactly one character may remain. A '>' is not skipped above, so ">d" fails here, as do
    // record formats and repeat counts.
    if (!*p || p[1]) return false;
    switch (*p) {
        case 'b': out = Kind::int8; return true;
        case 'B': out = Kind::uint8; return true;
        case 'h': out = Kind::int16; return true;
        case 'H': out = Kind::uint16; return true;
        case 'i': out = Kind::int32; return true;
        case 'I': out = Kind::uint32; return true;
        // After '<' or '=' the struct module gives 'l' four bytes, not eight; ArrayView::kind()
        // compares the size with the item size and so refuses such a mismatch.
        case 'l': case 'q': out = Kind::int64; return true;
        case 'L': case 'Q': out = Kind::uint64; return true;
        case 'f': out = Kind::float32; return true;
        case 'd': out = Kind::float64; return true;
        case '?': out = Kind::boolean; return true;
        default: return false;
    }
}

}  // namespace

bool kind_of_dtype_text(std::string_view s, Kind &out) {
    struct Row { char kind; char size; Kind value; };
    // Here 'b' is a boolean, as numpy's dtype text has it, while in the struct formats of
    // parse_kind() 'b' is int8.
    static const Row rows[] = {
        {'i', '1', Kind::int8},    {'u', '1', Kind::uint8},   {'i', '2', Kind::int16},
        {'u', '2', Kind::uint16},  {'i', '4', Kind::int32},   {'u', '4', Kind::uint32},
        {'i', '8', Kind::int64},   {'u', '8', Kind::uint64},  {'f', '4', Kind::float32},
        {'f', '8', Kind::float64}, {'b', '1', Kind::boolean},
    };
    // Texts of another length, such as "<U10", and big-endian ones such as ">f8" stop here.
    if (s.size() != 3 || (s[0] != '<' && s[0] != '|' && s[0] != '=')) return false;
    for (const Row &row : rows)
        if (row.kind == s[1] && row.size == s[2]) {
            out = row.value;
            return true;
        }
    return false;
}

Py_ssize_t kind_size(Kind k) {
    switch (k) {
        case Kind::int8: case Kind::uint8: case Kind::boolean: return 1;
        case Kind::int16: case Kind::uint16: return 2;
        case Kind::int32: case Kind::uint32: case Kind::float32: return 4;
        // The 64-bit kinds; a new kind of another size needs its own case.
        default: return 8;
    }
}

const char *kind_name(Kind k) {
    switch (k) {
        case Kind::int8: return "int8";
        case Kind::uint8: return "uint8";
        case Kind::int16: return "int16";
        case Kind::uint16: return "uint16";
        case Kind::int32: return "int32";
        case Kind::uint32: return "uint32";
        case Kind::int64: return "int64";
        case Kind::uint64: return "uint64";
        case Kind::float32: return "float32";
        case Kind::float64: return "float64";
        case Kind::boolean: return "bool";
    }
    return "?";
}

// No widening, even where the values would fit: Column copies sizeof(T) bytes from each element,
// so an int32 array read as int64 would run into the next element.
void check_column_kind(Kind have, Kind want) {
    if (have != want)
        raise(PyExc_TypeError, "array of %s, expected %s", kind_name(have), kind_name(want));
}

// When a constructor throws, its destructor does not run, so each refusal after the buffer is
// obtained must release it by hand.
HeldRows::HeldRows(Obj array, int flags) {
    check(PyObject_GetBuffer(array, &view_, flags));
    const Py_buffer &v = view_;
    if (v.ndim != 1) {
        const int ndim = v.ndim;
        PyBuffer_Release(&view_);
        raise(PyExc_ValueError, "expected a one-dimensional array, got %d dimensions", ndim);
    }
    // The order matters: the item size is known to be positive before it divides. Dividing the
    // byte length, rather than multiplying the row count, cannot overflow; 20 bytes of 8-byte
    // items allow at most 2 rows.
    const char *fault = nullptr;
    if (!v.shape || v.shape[0] < 0)
        fault = "the array's buffer gives no length";
    else if (v.itemsize <= 0)
        fault = "the array's buffer gives items of no size";
    else if (v.suboffsets && v.suboffsets[0] >= 0)
        fault = "the array's buffer has indirect rows, which cannot be read in place";
    else if (v.shape[0] > v.len / v.itemsize || (v.shape[0] > 0 && !v.buf))
        fault = "the array's buffer is shorter than its shape says";
    if (fault) {
        PyBuffer_Release(&view_);
        raise(PyExc_BufferError, "%s", fault);
    }
    // May be negative: a reversed numpy array points `buf` at its logical first element, and row i
    // is still buf + i * stride.
    stride_ = v.strides ? v.strides[0] : v.itemsize;
}

void HeldRows::raise_index(Py_ssize_t i) const {
    raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", i, size());
}

// Names are skipped because they may contain the letter themselves: "T{d:Open:}" holds no objects.
// A null format gives false.
bool format_holds_objects(const char *format) {
    for (const char *p = format; p && *p; ++p) {
        if (*p == 'O') return true;
        if (*p == ':') {  // a field name, ":name:"
            p = std::strchr(p + 1, ':');
            if (!p) return false;
        }
    }
    return false;
}

Kind ArrayView::kind() const {
    Kind k;
    // `k` is set only when parsing succeeds, so the parse must come first in this test.
    if (!parse_kind(format(), k) || kind_size(k) != itemsize())
        raise(PyExc_TypeError, "unsupported array element format '%s'", format());
    return k;
}

Records::Records(Obj array) : view_(array) {
    Ref dtype = getattr(array, ID(dtype));
    Ref fields = getattr(dtype, ID(fields));
    // numpy gives None as the fields of a dtype that is not structured.
    if (fields.get() == Py_None) raise(PyExc_TypeError, "expected a structured array");
    const long long itemsize = as_long(getattr(dtype, ID(itemsize)));
    // The offsets below come from the dtype but are applied to the buffer's bytes, so both must
    // agree on the record size.
    if (itemsize != view_.itemsize())
        raise(PyExc_TypeError, "records of %lld bytes in a buffer of %zd-byte items", itemsize, view_.itemsize());
    Ref names = getattr(dtype, ID(names));
    for (Ref name : iterate(names)) {
        Ref info = getitem(fields, name);  // (dtype, offset[, title])
        Ref field_dtype = getitem_at(info, 0);
        const long long offset = as_long(getitem_at(info, 1));
        Ref text = getattr(field_dtype, ID(str));
        Kind k;
        bool known = kind_of_dtype_text(utf8(text), k);
        if (!known) k = Kind::uint8;  // read only as raw bytes: find() refuses it
        // A known field must fit whole: a float64 at offset 8 of a 12-byte record ends at 16 and
        // is refused.
        if (offset < 0 || offset + (known ? kind_size(k) : 0) > view_.itemsize())
            raise(PyExc_ValueError, "field outside the record");
        fields_.push_back(Entry{std::string(utf8(name)), static_cast<Py_ssize_t>(offset),
                                known ? k : Kind::boolean});
        // Keeps the field listed but marks it unreadable, so that find() can answer TypeError for
        // it and KeyError for a name that does not exist.
        if (!known) fields_.back().offset = -1;
    }
}

// True also for a field of an unsupported type, which find() would refuse.
bool Records::has_field(const char *name) const {
    for (const Entry &e : fields_)
        if (e.name == name) return true;
    return false;
}

// The offset holds for every row, so one search by name serves a whole column.
Py_ssize_t Records::find(const char *name, Kind want) const {
    for (const Entry &e : fields_) {
        if (e.name != name) continue;
        if (e.offset < 0) raise(PyExc_TypeError, "field '%s' has an unsupported type", name);
        if (e.kind != want)
            raise(PyExc_TypeError, "field '%s' holds %s, expected %s", name, kind_name(e.kind),
                  kind_name(want));
        return e.offset;
    }
    Ref key = new_text(name);
    raise_key_error(key);
}

}  // namespace host
