/*
 * Splits a two-item result such as divmod's into two owned references, directly for an exact
 * two-tuple and through the general unpack otherwise.
 */
#include "numbers.h"

#include "object.h"
#include "unpack.h"

namespace host {

std::pair<Ref, Ref> unpack_pair(Obj value) {
    PyObject *v = value.get();
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2)
        return {Ref::borrow(PyTuple_GET_ITEM(v, 0)), Ref::borrow(PyTuple_GET_ITEM(v, 1))};
    // The host's road, with its errors.
    Ref items = unpack(value, 2);
    return {Ref::borrow(PyTuple_GET_ITEM(items.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(items.get(), 1))};
}

}  // namespace host
