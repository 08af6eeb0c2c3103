// tavril.utils.folder_shelf: the persist provider that keeps each key's state as one file of a
// folder, named by the key and holding the raw bytes.
#include "host/host.h"

namespace {
using namespace host;

// The key's file inside the folder: os.path.join(self._path, key), for a key that names a plain
// file of the folder. The key is a file name and nothing else, so that no key reads or writes
// outside the folder: a separator, ".", "..", an empty name or a NUL is refused.
Ref key_path(NativeFn *fn, PyObject *self, PyObject *key) {
    if (!PyUnicode_Check(key))
        raise(PyExc_TypeError, "persist key must be text, not %.200s", Py_TYPE(key)->tp_name);
    Ref os = global(fn, ID(os));
    const Py_ssize_t size = PyUnicode_GET_LENGTH(key);
    bool refused = size == 0 || PyUnicode_CompareWithASCIIString(key, ".") == 0 ||
                   PyUnicode_CompareWithASCIIString(key, "..") == 0 ||
                   PyUnicode_FindChar(key, '/', 0, size, 1) >= 0 ||
                   PyUnicode_FindChar(key, '\0', 0, size, 1) >= 0;
    for (PyObject *name : {ID(sep), ID(altsep)}) {
        if (refused) break;
        Ref separator = getattr(os, name);
        if (separator.get() != Py_None) refused = contains(key, separator);
    }
    if (refused) {
        Ref shown = repr(key);
        raise(PyExc_ValueError, "persist key must name a file inside the persist folder, not %U",
              shown.get());
    }
    return call_method(getattr(os, ID(path)), ID(join), getattr(self, ID(_path)), key);
}

// def __init__(self, path="./persist"):
//     self._path = path
//     os.makedirs(self._path, exist_ok=True)
// A folder that cannot be made is reported here: a provider that could never store must not
// look usable.
Ref DiskPersistProvider_init(NativeFn *fn, Args &a) {
    setattr(a[0], ID(_path), a[1]);
    Ref makedirs = getattr(global(fn, ID(os)), ID(makedirs));
    call_kw(makedirs, {getattr(a[0], ID(_path))}, {{ID(exist_ok), Py_True}});
    return none();
}

// assert isinstance(value, bytes), "value must be bytes" -- skipped under -O, as the host's is
void assert_bytes(PyObject *value) {
    if (PyBytes_Check(value)) return;
    Ref flags = Ref::borrow(PySys_GetObject("flags"));
    if (flags && truth(getattr(flags, ID(optimize)))) return;
    raise_obj(call(PyExc_AssertionError, IDS("value must be bytes")));
}

// Inside an `except BaseException:` body: runs `undo`, drops any error of its own, and raises
// the caught error again, which is the one to report.
template <class F>
[[noreturn]] void undo_and_reraise(F &&undo) {
    Caught caught;
    try {
        undo();
    } catch (Error &) {
        PyErr_Clear();
    }
    caught.reraise();
}

// Writes `value` whole to the new file `fd` names and forces it to the disk.
//     with open(fd, "wb") as f:
//         f.write(value)
//         f.flush()
//         os.fsync(f.fileno())
void write_synced(PyObject *os, PyObject *fd, PyObject *value) {
    Ref file;
    try {
        file = call(builtin(ID(open)), fd, IDS("wb"));
        call_method(file, ID(write), value);
        call_method(file, ID(flush));
        call(getattr(os, ID(fsync)), fd);
        call_method(file, ID(close));
    } catch (Error &) {
        undo_and_reraise([&] {
            if (file) call_method(file, ID(close));
            else call(getattr(os, ID(close)), fd);
        });
    }
}

// def store(self, key, value):
//     assert isinstance(value, bytes), "value must be bytes"
//     path = <key_path>
//     fd, temp = tempfile.mkstemp(prefix=".persist-", suffix=".tmp", dir=self._path)
//     try:
//         <write_synced>
//         os.replace(temp, path)
//     except BaseException:
//         os.unlink(temp)
//         raise
// The old file is replaced only by a complete new one: a crash or a full disk during the write
// leaves the last good state in place.
Ref DiskPersistProvider_store(NativeFn *fn, Args &a) {
    assert_bytes(a[2]);
    Ref path = key_path(fn, a[0], a[1]);
    Ref os = global(fn, ID(os));
    Ref made = call_kw(getattr(global(fn, ID(tempfile)), ID(mkstemp)), {},
                       {{ID(prefix), IDS(".persist-")}, {ID(suffix), IDS(".tmp")},
                        {ID(dir), getattr(a[0], ID(_path))}});
    auto [fd, temp] = unpack_pair(made);
    try {
        write_synced(os.get(), fd.get(), a[2]);
        call(getattr(os, ID(replace)), temp, path);
    } catch (Error &) {
        undo_and_reraise([&] { call(getattr(os, ID(unlink)), temp); });
    }
    return none();
}

// def load(self, key, large_file=False):
//     path = <key_path>
//     try:
//         f = open(path, "rb")
//     except FileNotFoundError:
//         return None
//     with f:
//         return f.read()
// Only a missing file means nothing stored: a file that exists but cannot be read must not pass
// for an empty state, which the next store would overwrite.
Ref DiskPersistProvider_load(NativeFn *fn, Args &a) {
    Ref path = key_path(fn, a[0], a[1]);
    Ref file;
    try {
        file = call(builtin(ID(open)), path, IDS("rb"));
    } catch (Error &) {
        if (!pending(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
        return none();
    }
    Ref data;
    try {
        data = call_method(file, ID(read));
    } catch (Error &) {
        undo_and_reraise([&] { call_method(file, ID(close)); });
    }
    call_method(file, ID(close));
    return data;
}

// ---- module -------------------------------------------------------------------------------------

void build(Module &m) {
    m.add("os", import_module("os"));
    m.add("tempfile", import_module("tempfile"));
    Ref base = import_from("tavril.interface", "AbstractPersistProvider");
    m.add("AbstractPersistProvider", base);

    ClassBuilder provider(m, "DiskPersistProvider", {base});
    provider.method("__init__", "self, path='./persist'", DiskPersistProvider_init);
    provider.method("store", "self, key, value", DiskPersistProvider_store);
    provider.method("load", "self, key, large_file=False", DiskPersistProvider_load);
    m.add("DiskPersistProvider", provider.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_folder_shelf() { return host::init_module("tavril.utils.folder_shelf", build); }
