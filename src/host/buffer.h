// Zero-copy reads of numpy arrays and structured-array rows through the buffer protocol (no numpy
// headers). A view holds the exporter's buffer, so the array can be neither freed nor resized
// while it lives, and host code may run between reads. Every index is checked: IndexError.
#pragma once
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "ref.h"

namespace host {

// The element kinds a column may be read as, from the buffer's format character.
enum class Kind { int8, uint8, int16, uint16, int32, uint32, int64, uint64, float32, float64, boolean };
template <class T> struct kind_of;
template <> struct kind_of<std::int8_t> { static constexpr Kind value = Kind::int8; };
template <> struct kind_of<std::uint8_t> { static constexpr Kind value = Kind::uint8; };
template <> struct kind_of<std::int16_t> { static constexpr Kind value = Kind::int16; };
template <> struct kind_of<std::uint16_t> { static constexpr Kind value = Kind::uint16; };
template <> struct kind_of<std::int32_t> { static constexpr Kind value = Kind::int32; };
template <> struct kind_of<std::uint32_t> { static constexpr Kind value = Kind::uint32; };
template <> struct kind_of<std::int64_t> { static constexpr Kind value = Kind::int64; };
template <> struct kind_of<std::uint64_t> { static constexpr Kind value = Kind::uint64; };
template <> struct kind_of<float> { static constexpr Kind value = Kind::float32; };
template <> struct kind_of<double> { static constexpr Kind value = Kind::float64; };
template <> struct kind_of<bool> { static constexpr Kind value = Kind::boolean; };
const char *kind_name(Kind k);
// The bytes one value of the kind takes.
Py_ssize_t kind_size(Kind k);
// A dtype's text ("<f8", "|u1", "=i4") as a plain kind on this little-endian host; false for
// any other text.
bool kind_of_dtype_text(std::string_view s, Kind &out);
// TypeError "array of <have>, expected <want>" unless they are the same.
void check_column_kind(Kind have, Kind want);

// A held buffer of a one-dimensional array from any exporter, read as the exporter describes it:
// rows `stride()` bytes apart as its strides say, or packed one after another when it gives no
// strides (the buffer protocol's word for C-contiguous memory). What cannot be read that way is
// refused as it is taken: ValueError unless the buffer is one-dimensional; BufferError for one
// without a length, with items of no size, with indirect rows, or shorter than its shape says.
class HeldRows {
public:
    HeldRows(Obj array, int flags);  // `flags` for PyObject_GetBuffer; its errors go on
    ~HeldRows() { PyBuffer_Release(&view_); }
    HeldRows(const HeldRows &) = delete;
    HeldRows &operator=(const HeldRows &) = delete;

    Py_ssize_t size() const { return view_.shape[0]; }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    Py_ssize_t stride() const { return stride_; }
    bool readonly() const { return view_.readonly != 0; }
    // The struct-module format, when it was asked for and given ("B" when the exporter gave none).
    const char *format() const { return view_.format ? view_.format : "B"; }
    // The bytes of row i; IndexError unless 0 <= i < size().
    char *row(Py_ssize_t i) const {
        if (i < 0 || i >= size()) raise_index(i);
        return static_cast<char *>(view_.buf) + i * stride_;
    }

private:
    [[noreturn]] void raise_index(Py_ssize_t i) const;
    Py_buffer view_;
    Py_ssize_t stride_;
};

// A held buffer of a one-dimensional array (any stride), with its format.
class ArrayView {
public:
    explicit ArrayView(Obj array) : rows_(array, PyBUF_RECORDS_RO) {}
    Py_ssize_t size() const { return rows_.size(); }
    Py_ssize_t itemsize() const { return rows_.itemsize(); }
    const char *format() const { return rows_.format(); }
    // The bytes of element i; IndexError unless 0 <= i < size().
    const char *element(Py_ssize_t i) const { return rows_.row(i); }
    // The element kind of a plain (non-record) array; TypeError for any other format.
    Kind kind() const;

private:
    HeldRows rows_;
};

// Whether a struct-module format describes object references anywhere ('O', also as a field of
// a record; field names are skipped).
bool format_holds_objects(const char *format);

// A one-dimensional array read as T: its element type must be T exactly (TypeError otherwise).
template <class T>
class Column {
public:
    explicit Column(Obj array) : view_(array) { check_column_kind(view_.kind(), kind_of<T>::value); }
    Py_ssize_t size() const { return view_.size(); }
    T operator[](Py_ssize_t i) const {
        T out;
        std::memcpy(&out, view_.element(i), sizeof(T));
        return out;
    }
    // The last element (column[-1] on purpose); IndexError when empty.
    T back() const { return (*this)[size() - 1]; }

private:
    ArrayView view_;
};

// A field of a structured array: where it sits in a row and what it holds.
template <class T>
struct Field {
    Py_ssize_t offset;
};

// The rows of a one-dimensional structured array; fields found by name from `dtype.fields`.
class Records {
public:
    explicit Records(Obj array);
    Py_ssize_t size() const { return view_.size(); }
    // KeyError for an unknown field, TypeError when it does not hold T.
    template <class T>
    Field<T> field(const char *name) const {
        return Field<T>{find(name, kind_of<T>::value)};
    }
    template <class T>
    T get(Py_ssize_t row, Field<T> f) const {
        if (f.offset < 0 || f.offset + static_cast<Py_ssize_t>(sizeof(T)) > view_.itemsize())
            raise(PyExc_IndexError, "field outside the record");
        T out;
        std::memcpy(&out, view_.element(row) + f.offset, sizeof(T));
        return out;
    }
    bool has_field(const char *name) const;

private:
    struct Entry {
        std::string name;
        Py_ssize_t offset;
        Kind kind;
    };
    Py_ssize_t find(const char *name, Kind want) const;
    ArrayView view_;
    std::vector<Entry> fields_;
};

}  // namespace host
