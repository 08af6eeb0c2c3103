"""Arrays that are no numpy arrays but show a numpy dtype: ctypes arrays, whose buffers come
without strides, and memory that holds object references behind a dtype of numbers."""
import ctypes

import numpy as np


def shown_as(item_type, length, dtype):
    """A new ctypes array of `length` items of `item_type` whose class shows `dtype` as its own."""
    return type("Shown", (item_type * length,), {"dtype": np.dtype(dtype)})()


def ctypes_copy(array):
    """The rows of a one-dimensional numpy array copied into a ctypes array that shows the array's
    dtype: the same bytes, given through a buffer without strides."""
    out = shown_as(np.ctypeslib.as_ctypes_type(array.dtype), len(array), array.dtype)
    ctypes.memmove(out, np.ascontiguousarray(array).tobytes(), array.nbytes)
    return out


class Showing(np.ndarray):
    """A numpy array that shows another dtype than the one it has."""

    @property
    def dtype(self):
        return self.shown


def object_memory(kind, n, dtype):
    """`n` rows of `dtype`'s size over memory that holds object references, shown as `dtype`:
    "subclass", a numpy array of objects whose subclass shows `dtype`; "ctypes", a ctypes array of
    references; "record", ctypes records holding a reference before numbers; "view", a numpy array
    of `dtype` over the references of a ctypes array, seen through a memoryview cast to bytes."""
    dtype = np.dtype(dtype)
    slots = dtype.itemsize // ctypes.sizeof(ctypes.py_object)
    if kind == "subclass":
        memory = np.empty(n, dtype=[("o%d" % i, object) for i in range(slots)]).view(Showing)
        memory.shown = dtype
        return memory
    if kind == "ctypes" and slots == 1:
        return shown_as(ctypes.py_object, n, dtype)
    if kind == "ctypes":
        fields = [("o%d" % i, ctypes.py_object) for i in range(slots)]
        return shown_as(type("References", (ctypes.Structure,), {"_fields_": fields}), n, dtype)
    if kind == "record":
        fields = [("Obj", ctypes.py_object)] + [("Open%d" % i, ctypes.c_double) for i in range(1, slots)]
        return shown_as(type("Record", (ctypes.Structure,), {"_fields_": fields}), n, dtype)
    references = (ctypes.py_object * (slots * n))(*[None] * (slots * n))
    return np.frombuffer(memoryview(references).cast("B"), dtype=dtype)


def numbers_memory(n, dtype=np.float64):
    """`n` rows of `dtype` in a new ctypes array that shows `dtype`: one number per row, or for a
    record dtype a ctypes record whose fields carry the dtype's names in capitals (so that its
    buffer's format spells letters such as "O" in its field names)."""
    dtype = np.dtype(dtype)
    if dtype.names is None:
        return shown_as(np.ctypeslib.as_ctypes_type(dtype), n, dtype)
    fields, end = [], 0
    for name, (field_type, offset) in sorted(dtype.fields.items(), key=lambda item: item[1][1]):
        if offset > end:
            fields.append(("_gap%d" % end, ctypes.c_char * (offset - end)))
        fields.append((name.upper(), np.ctypeslib.as_ctypes_type(field_type)))
        end = offset + field_type.itemsize
    if dtype.itemsize > end:
        fields.append(("_gap%d" % end, ctypes.c_char * (dtype.itemsize - end)))
    record = type("Numbers", (ctypes.Structure,), {"_fields_": fields})
    assert ctypes.sizeof(record) == dtype.itemsize
    return shown_as(record, n, dtype)
