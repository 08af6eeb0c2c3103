// One-dimensional numpy arrays as raw rows, read and written in bulk without numpy headers. The
// buffer is taken without a format, which every dtype can give: a multi-field selection puts its
// fields out of offset order, and a formatted buffer cannot describe that. What the bytes of a
// row hold comes from the dtype itself (its names and fields). Every row index and every field
// access is checked against the buffer.
#pragma once
#include <Python.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "buffer.h"
#include "errors.h"
#include "ref.h"

namespace host {

// A held buffer of a one-dimensional array: size() rows of itemsize() bytes each, from any
// exporter (HeldRows says what is refused as it is taken).
class RowsView {
public:
    // BufferError from the exporter when it has no buffer, or none that can be written;
    // ValueError when the array is not one-dimensional. A view for writing refuses (TypeError)
    // memory that holds host object references, whatever dtype or format the array shows: raw
    // values written there would stand where references are read.
    explicit RowsView(Obj array, bool writable = false);
    RowsView(const RowsView &) = delete;
    RowsView &operator=(const RowsView &) = delete;

    Py_ssize_t size() const { return rows_.size(); }
    Py_ssize_t itemsize() const { return rows_.itemsize(); }
    Py_ssize_t stride() const { return rows_.stride(); }
    // The bytes of row i; IndexError unless 0 <= i < size().
    const char *row(Py_ssize_t i) const { return rows_.row(i); }
    // The same, for writing; BufferError unless the view was taken for writing.
    char *mutable_row(Py_ssize_t i) {
        if (!writable_) raise_readonly();
        return rows_.row(i);
    }
    // The T at `offset` within row i; IndexError when it does not lie inside the row.
    template <class T>
    T get(Py_ssize_t i, Py_ssize_t offset) const {
        check_span(offset, sizeof(T));
        T out;
        std::memcpy(&out, row(i) + offset, sizeof(T));
        return out;
    }
    template <class T>
    void set(Py_ssize_t i, Py_ssize_t offset, T value) {
        check_span(offset, sizeof(T));
        std::memcpy(mutable_row(i) + offset, &value, sizeof(T));
    }
    bool writable() const { return writable_; }

private:
    void check_span(Py_ssize_t offset, size_t bytes) const {
        if (offset < 0 || offset + static_cast<Py_ssize_t>(bytes) > itemsize()) raise_span(offset);
    }
    [[noreturn]] void raise_span(Py_ssize_t offset) const;
    [[noreturn]] static void raise_readonly();
    HeldRows rows_;
    bool writable_;
};

// TypeError unless `array.dtype` is the plain kind `want`.
void check_plain_kind(Obj array, Kind want);
// TypeError unless the rows of the array's buffer are each one value of the kind its dtype
// shows: the dtype and the buffer are asked apart, and need not agree.
void check_row_size(const RowsView &rows, Kind kind);

// The T at one offset of every row of a RowsView, for loops over the rows: the offset is
// checked once, each row index against the row count (IndexError). Valid while the view lives.
template <class T>
class FieldRun {
public:
    FieldRun(const RowsView &rows, Py_ssize_t offset, bool writable)
        : size_(rows.size()), stride_(rows.stride()), writable_(writable) {
        if (offset < 0 || offset + static_cast<Py_ssize_t>(sizeof(T)) > rows.itemsize())
            raise(PyExc_IndexError, "field at byte %zd lies outside a record of %zd bytes", offset,
                  rows.itemsize());
        if (size_ > 0) first_ = const_cast<char *>(rows.row(0)) + offset;
    }
    Py_ssize_t size() const { return size_; }
    T operator[](Py_ssize_t i) const {
        T out;
        std::memcpy(&out, at(i), sizeof(T));
        return out;
    }
    void set(Py_ssize_t i, T value) {
        if (!writable_) raise(PyExc_BufferError, "the array was not taken for writing");
        std::memcpy(at(i), &value, sizeof(T));
    }

private:
    char *at(Py_ssize_t i) const {
        if (static_cast<size_t>(i) >= static_cast<size_t>(size_))
            raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", i, size_);
        return first_ + i * stride_;
    }
    char *first_ = nullptr;
    Py_ssize_t size_, stride_;
    bool writable_;
};

// What a dtype holds, as far as bulk reads need it.
struct DtypeInfo {
    bool plain;  // a little-endian or one-byte number: `kind` says which
    Kind kind;
    Py_ssize_t itemsize;
};
// The dtype's kind and size. Dtypes are immutable in these respects, so the answers for recently
// seen dtype objects are kept (with a reference to each) and given again without asking.
DtypeInfo dtype_info(Obj dtype);

// One field of a structured dtype.
struct RecordField {
    Ref name;           // the field's name, a text
    Py_ssize_t offset;  // where it starts within a record
    Py_ssize_t size;    // its itemsize
    bool plain;         // a little-endian or one-byte number: `kind` says which
    Kind kind;
};
using RecordLayout = std::vector<RecordField>;

// The fields of `dtype` in the order of dtype.names; empty for a dtype without fields. The layouts
// of recently seen dtypes are kept, each with the names tuple it was read under: renaming a
// dtype's fields gives it a new names tuple, which makes the kept layout miss.
std::shared_ptr<const RecordLayout> record_fields(Obj dtype);
// The field whose name equals `name`, or nullptr.
const RecordField *find_field(const RecordLayout &fields, Obj name);

// A one-dimensional array of T read or written in bulk: a RowsView whose rows are T.
// TypeError unless the rows are sizeof(T) bytes and the dtype holds T.
template <class T>
class TypedRows {
public:
    TypedRows(Obj array, bool writable = false) : view_(array, writable), run_(checked(array)) {}
    Py_ssize_t size() const { return run_.size(); }
    T operator[](Py_ssize_t i) const { return run_[i]; }
    void set(Py_ssize_t i, T value) { run_.set(i, value); }

private:
    FieldRun<T> checked(Obj array) {
        check_plain_kind(array, kind_of<T>::value);
        check_row_size(view_, kind_of<T>::value);
        return FieldRun<T>(view_, 0, view_.writable());
    }
    RowsView view_;
    FieldRun<T> run_;
};

// A run of rows, start to end exclusive.
struct RowSpan {
    Py_ssize_t start, end;
};
// The rows start to end (host integers, as a table's row map gives them) checked against a table
// of `rows` rows: IndexError, naming `key` when it is given, unless 0 <= start <= end <= rows.
// A run that is not inside the table is refused rather than cut short as a slice would cut it.
RowSpan row_span(Obj start, Obj end, Py_ssize_t rows, PyObject *key = nullptr);

// start, end = row_map[key], or nullopt when the map has no entry for the key (only that
// KeyError is caught; an entry that is not a pair fails as unpacking fails).
std::optional<std::pair<Ref, Ref>> row_map_entry(Obj row_map, Obj key);
// table[start:end] for the key's entry of `row_map`, checked against the table (row_span), or
// None when the map has no entry for the key.
Ref rows_of_key(Obj row_map, Obj table, Obj key);

// The plain kind of `array.dtype`; false for anything else (records, big-endian, objects, ...).
bool plain_kind(Obj array, Kind &out);

}  // namespace host
