// Fields of bar-like records read by name: a dict, or one row of a numpy structured array (a
// numpy.void), read in place.
//
// numpy's own row[name] looks the name up in the dtype and builds the scalar through its generic
// machinery, which costs several times a host attribute read. A row exports its bytes through the
// buffer protocol, and its dtype's layout (record_fields) says where each field sits; a native
// float64, int64 or uint64 field then comes back as the very numpy scalar that row[name] gives,
// made as numpy makes it (the type's own allocation, the value stored in the scalar). Every other
// field, a missing one, and every other kind of record go through the host's subscription, so
// their values and errors stay numpy's.
#pragma once
#include <Python.h>

#include <cstdint>

#include "ref.h"

namespace host {

// What a row's dtype says of one field name.
enum class RowField {
    unknown,  // not a structured numpy row: ask record[name]
    other,    // no field of that name (a field title may still name one), or a field of
              // another type: ask record[name]
    float64,  // native-order fields read in place, value given
    int64,
    uint64,
};

struct RowRead {
    RowField kind = RowField::unknown;
    union {
        double f;
        std::int64_t i;
        std::uint64_t u;
    } value{};
    bool in_place() const { return kind >= RowField::float64; }
};

// The field `name` of `record` as its dtype places it, when `record` is exactly a numpy.void row
// of a structured dtype.
RowRead read_row_field(PyObject *record, PyObject *name);

// The numpy scalar of a value read in place (read.in_place()).
Ref row_scalar(const RowRead &read);

// record[name]: a dict's own look-up (KeyError(name) when absent), a numpy row's field read in
// place, anything else through the host's subscription.
Ref record_item(Obj record, PyObject *name);

}  // namespace host
