// tavril.utils.folder_shelf: the persist provider that keeps each key's state as one file of a
// folder, named by the key and holding the raw bytes.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "host/host.h"

namespace {
using namespace host;

// Whether a key, split at the separators, stays below the folder it is joined to: no ".."
// component climbs out, and some component other than "." names something inside (an empty
// key, ".", "./" and the like name the folder itself). A subfolder's file ("day/context") is
// a key like any other.
bool components_stay_below(std::u32string_view key, char32_t sep, char32_t altsep) {
    bool names_something = false;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = start;
        while (end < key.size() && key[end] != sep && key[end] != altsep) ++end;
        const std::u32string_view part = key.substr(start, end - start);
        if (part == U"..") return false;
        if (!part.empty() && part != U".") names_something = true;
        start = end + 1;
    }
    return names_something;
}

// The characters of a text, for the checks above and below to read.
std::u32string chars_of(PyObject *text) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    std::u32string chars(static_cast<std::size_t>(size), U'\0');
    for (Py_ssize_t i = 0; i < size; ++i) chars[static_cast<std::size_t>(i)] = PyUnicode_READ_CHAR(text, i);
    return chars;
}

char32_t separator(PyObject *os, PyObject *name) {
    Ref text = getattr(os, name);
    if (text.get() == Py_None || !PyUnicode_Check(text.get()) || PyUnicode_GET_LENGTH(text.get()) != 1)
        return U'\0';
    return PyUnicode_READ_CHAR(text.get(), 0);
}

// The key's file: os.path.join(self._path, key), for a key that names a file below the folder.
// A key that would leave it -- absolute, on another drive, with a ".." component or a NUL -- or
// that names the folder itself is refused before any file is touched.
Ref key_path(NativeFn *fn, PyObject *self, PyObject *key) {
    if (!PyUnicode_Check(key))
        raise(PyExc_TypeError, "persist key must be text, not %.200s", Py_TYPE(key)->tp_name);
    Ref os = global(fn, ID(os));
    Ref os_path = getattr(os, ID(path));
    const Py_ssize_t size = PyUnicode_GET_LENGTH(key);
    bool refused = PyUnicode_FindChar(key, '\0', 0, size, 1) >= 0 ||
                   truth(call_method(os_path, ID(isabs), key)) ||
                   truth(getitem_at(call_method(os_path, ID(splitdrive), key), 0));
    if (!refused)
        refused = !components_stay_below(chars_of(key), separator(os.get(), ID(sep)),
                                         separator(os.get(), ID(altsep)));
    if (refused) {
        Ref shown = repr(key);
        raise(PyExc_ValueError, "persist key must name a file inside the persist folder, not %U",
              shown.get());
    }
    return call_method(os_path, ID(join), getattr(self, ID(_path)), key);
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

// Inside an `except BaseException:` body: runs each step of `undo` in turn, dropping any error
// of its own so that the next step still runs, and raises the caught error again, which is the
// one to report.
template <class... F>
[[noreturn]] void undo_and_reraise(F &&...undo) {
    Caught caught;
    auto run = [](auto &step) {
        try {
            step();
        } catch (Error &) {
            PyErr_Clear();
        }
    };
    (run(undo), ...);
    caught.reraise();
}

// Writes `value` whole to the new file `fd` names and forces it to the disk. The descriptor stays
// open, and with it the store's lock on the file (see new_temp_beside).
//     with open(fd, "wb", closefd=False) as f:
//         f.write(value)
//         f.flush()
//         os.fsync(f.fileno())
void write_synced(PyObject *os, PyObject *fd, PyObject *value) {
    Ref file;
    try {
        file = call_kw(builtin(ID(open)), {fd, IDS("wb")}, {{ID(closefd), Py_False}});
        call_method(file, ID(write), value);
        call_method(file, ID(flush));
        call(getattr(os, ID(fsync)), fd);
        call_method(file, ID(close));
    } catch (Error &) {
        undo_and_reraise([&] {
            if (file) call_method(file, ID(close));
        });
    }
}

// The temporary files of stores: ".persist-" + 16 lowercase hex digits (8 random bytes) + ".tmp".
constexpr char kTempPrefix[] = ".persist-";
constexpr char kTempSuffix[] = ".tmp";
constexpr int kTempTokenBytes = 8;
constexpr std::size_t kTempTokenStart = sizeof kTempPrefix - 1;
constexpr std::size_t kTempTokenEnd = kTempTokenStart + 2 * kTempTokenBytes;
constexpr std::size_t kTempNameLength = kTempTokenEnd + sizeof kTempSuffix - 1;

// Whether a file name is one that new_temp_beside gives, and so one a store may leave behind.
bool is_temp_name(std::u32string_view name) {
    if (name.size() != kTempNameLength) return false;
    for (std::size_t i = 0; i < kTempTokenStart; ++i)
        if (name[i] != static_cast<unsigned char>(kTempPrefix[i])) return false;
    for (std::size_t i = kTempTokenStart; i < kTempTokenEnd; ++i)
        if (!((name[i] >= U'0' && name[i] <= U'9') || (name[i] >= U'a' && name[i] <= U'f'))) return false;
    for (std::size_t i = kTempTokenEnd; i < kTempNameLength; ++i)
        if (name[i] != static_cast<unsigned char>(kTempSuffix[i - kTempTokenEnd])) return false;
    return true;
}

// The errors os.fsync gives for a folder on file systems that cannot sync one, and those of
// opening a folder the process may write to but not read.
bool folder_sync_unsupported(long code) {
    return code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP || code == EBADF;
}
bool folder_unreadable(long code) { return code == EACCES || code == EPERM; }

// stat.S_ISREG(mode): a plain file, neither a folder nor a symlink nor a device.
bool is_regular_file(long long mode) { return (mode & S_IFMT) == S_IFREG; }

// Whether two os.stat results are of one file.
bool same_file(Obj a, Obj b) {
    return eq(getattr(a, ID(st_dev)), getattr(b, ID(st_dev))) &&
           eq(getattr(a, ID(st_ino)), getattr(b, ID(st_ino)));
}

// Whether `error` is an OSError whose errno `which` accepts.
template <class Which>
bool os_error_with(PyObject *error, Which &&which) {
    if (!PyErr_GivenExceptionMatches(error, PyExc_OSError)) return false;
    Ref code = getattr(error, ID(errno));
    if (!PyLong_Check(code.get())) return false;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(code.get(), &overflow);
    return !overflow && which(value);
}

// A store's temporary file is locked (flock: it holds per open file, so it also keeps out another
// thread of this process) from just after it is made until it has the target's name. A leftover
// is removed only under its lock, so a file whose lock is held, another store's still being
// written, is left alone.
//     fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)   # BlockingIOError while another holds it
void lock_at_once(PyObject *fcntl, Obj fd) {
    Ref operation = new_int(as_long(getattr(fcntl, ID(LOCK_EX))) | as_long(getattr(fcntl, ID(LOCK_NB))));
    call(getattr(fcntl, ID(flock)), fd, operation);
}

// The errors flock gives where the file system keeps no locks (a network share without its lock
// service). There no store can lock, so none removes another's file either: a store goes on
// without its lock.
bool locks_unsupported(long code) {
    return code == ENOLCK || code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP;
}

// Locks the new temporary file `fd`, made at `temp`, and says whether `temp` still names it. A
// store that removed leftovers may have found it before it was locked: then it is gone, or held
// by that store, which removes it.
//     if fcntl is None:
//         return True                     # no locks here, and so no leftovers are removed
//     try:
//         <lock_at_once(fd)>
//     except BlockingIOError:
//         return False
//     except OSError as e:
//         if e.errno not in (ENOLCK, EINVAL, ENOTSUP, EOPNOTSUPP):
//             raise
//     try:
//         return <same_file(os.stat(temp), os.fstat(fd))>
//     except FileNotFoundError:
//         return False
bool locked_and_still_named(PyObject *os, PyObject *fcntl, PyObject *fd, PyObject *temp) {
    if (fcntl == Py_None) return true;
    try {
        lock_at_once(fcntl, fd);
    } catch (Error &) {
        if (pending(PyExc_BlockingIOError)) {
            PyErr_Clear();
            return false;
        }
        Caught caught;
        if (!os_error_with(caught.get(), locks_unsupported)) caught.reraise();
    }
    Ref named;
    try {
        named = call(getattr(os, ID(stat)), temp);
    } catch (Error &) {
        if (!pending(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
        return false;
    }
    return same_file(named, call(getattr(os, ID(fstat)), fd));
}

// A new, empty file in `folder` (the target's), for the state to be written to before it takes
// the target's place, and locked until its descriptor is closed. It is made as open(path, "wb")
// makes a file, with the mode 0o666 less the process's umask, which the system applies itself:
// the states keep the mode they always had.
//     while True:
//         temp = os.path.join(folder, ".persist-" + os.urandom(8).hex() + ".tmp")
//         try:
//             fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | O_BINARY, 0o666)
//         except FileExistsError:
//             <give up after kTempAttempts names>
//             continue
//         try:
//             if <locked_and_still_named(fd, temp)>:
//                 return fd, temp
//         except BaseException:
//             os.unlink(temp); os.close(fd)
//             raise
//         os.close(fd)                    # lost to a removal of leftovers: another name
//         <give up after kTempAttempts names: BlockingIOError>
// A folder that does not exist fails here, with the error open() would give.
constexpr int kTempAttempts = 100;

std::pair<Ref, Ref> new_temp_beside(PyObject *os, PyObject *fcntl, PyObject *folder) {
    Ref os_path = getattr(os, ID(path));
    long long flags = as_long(getattr(os, ID(O_WRONLY))) | as_long(getattr(os, ID(O_CREAT))) |
                      as_long(getattr(os, ID(O_EXCL)));
    Ref binary = getattr(os, ID(O_BINARY), Py_None);  // only where text and bytes files differ
    if (binary.get() != Py_None) flags |= as_long(binary);
    Ref open_flags = new_int(flags);
    Ref mode = new_int(0666);
    for (int attempt = 1;; ++attempt) {
        Ref token = call_method(call(getattr(os, ID(urandom)), new_int(kTempTokenBytes)), ID(hex));
        Ref name = check(PyUnicode_FromFormat("%s%U%s", kTempPrefix, token.get(), kTempSuffix));
        Ref temp = call_method(os_path, ID(join), folder, name);
        Ref fd;
        try {
            fd = call(getattr(os, ID(open)), temp, open_flags, mode);
        } catch (Error &) {
            if (attempt == kTempAttempts || !pending(PyExc_FileExistsError)) throw;
            PyErr_Clear();
            continue;
        }
        bool ours = false;
        try {
            ours = locked_and_still_named(os, fcntl, fd.get(), temp.get());
        } catch (Error &) {
            undo_and_reraise([&] { call(getattr(os, ID(unlink)), temp); },
                             [&] { call(getattr(os, ID(close)), fd); });
        }
        if (ours) return {std::move(fd), std::move(temp)};
        call(getattr(os, ID(close)), fd);
        if (attempt == kTempAttempts) {
            errno = EAGAIN;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, temp.get());
            fail();
        }
    }
}

// Forces the folder's list of names to the disk, so that a power cut cannot undo a rename in it.
//     if not hasattr(os, "O_DIRECTORY"):
//         return                              # no folder can be opened to be synced
//     try:
//         fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
//     except OSError as e:
//         if e.errno in (EACCES, EPERM):
//             return                          # written to, but not ours to read: nothing to sync
//         raise
//     try:
//         os.fsync(fd)
//     except OSError as e:
//         if e.errno not in (EINVAL, ENOTSUP, EOPNOTSUPP, EBADF):
//             raise
//     finally:
//         os.close(fd)
void sync_folder(PyObject *os, PyObject *folder) {
    Ref directory = getattr(os, ID(O_DIRECTORY), Py_None);
    if (directory.get() == Py_None) return;
    Ref flags = new_int(as_long(getattr(os, ID(O_RDONLY))) | as_long(directory));
    Ref fd;
    try {
        fd = call(getattr(os, ID(open)), folder, flags);
    } catch (Error &) {
        Caught caught;
        if (!os_error_with(caught.get(), folder_unreadable)) caught.reraise();
        return;
    }
    try {
        try {
            call(getattr(os, ID(fsync)), fd);
        } catch (Error &) {
            Caught caught;
            if (!os_error_with(caught.get(), folder_sync_unsupported)) caught.reraise();
        }
    } catch (Error &) {
        undo_and_reraise([&] { call(getattr(os, ID(close)), fd); });
    }
    call(getattr(os, ID(close)), fd);
}

// Removes the leftover `leftover` (a path with a temporary file's name) if it is one: a plain
// file whose lock no store holds. The lock is taken on a descriptor of its own and the name read
// again under it, so that what is removed is the very file found unlocked, which no store can
// take back. A folder or a symlink so named is not one of ours, and a device is not even opened.
//     try:
//         if not stat.S_ISREG(os.lstat(leftover).st_mode):
//             return
//         fd = os.open(leftover, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
//     except OSError:                     # gone meanwhile, or not ours to read
//         return
//     try:
//         <lock_at_once(fd)>              # held: another store's, still being written
//         status = os.lstat(leftover)
//         if stat.S_ISREG(status.st_mode) and <same_file(status, os.fstat(fd))>:
//             os.unlink(leftover)
//     except OSError:                     # held, gone meanwhile, or not ours to remove
//         pass
//     finally:
//         os.close(fd)
void remove_if_leftover(PyObject *os, PyObject *fcntl, PyObject *leftover) {
    Ref fd;
    try {
        Ref status = call(getattr(os, ID(lstat)), leftover);
        if (!is_regular_file(as_long(getattr(status, ID(st_mode))))) return;
        Ref flags = new_int(as_long(getattr(os, ID(O_RDONLY))) | as_long(getattr(os, ID(O_NOFOLLOW))) |
                            as_long(getattr(os, ID(O_NONBLOCK))));
        fd = call(getattr(os, ID(open)), leftover, flags);
    } catch (Error &) {
        if (!pending(PyExc_OSError)) throw;
        PyErr_Clear();
        return;
    }
    try {
        lock_at_once(fcntl, fd);
        Ref status = call(getattr(os, ID(lstat)), leftover);
        if (is_regular_file(as_long(getattr(status, ID(st_mode)))) &&
            same_file(status, call(getattr(os, ID(fstat)), fd)))
            call(getattr(os, ID(unlink)), leftover);
    } catch (Error &) {
        if (!pending(PyExc_OSError)) undo_and_reraise([&] { call(getattr(os, ID(close)), fd); });
        PyErr_Clear();
    }
    call(getattr(os, ID(close)), fd);
}

// Removes the temporary files that stores cut short (a killed process) left in `folder`, and
// none that a store still writes, in this process or another. The state is stored already, so a
// listing that fails is passed over, as is any file that cannot be removed.
//     if fcntl is None:
//         return                          # no lock tells a live temporary file from a leftover
//     try:
//         names = os.listdir(folder)
//     except OSError:
//         return
//     for name in names:
//         if <is_temp_name(name)>:
//             <remove_if_leftover(os.path.join(folder, name))>
void remove_leftovers(PyObject *os, PyObject *fcntl, PyObject *folder) {
    if (fcntl == Py_None) return;
    Ref names;
    try {
        names = call(getattr(os, ID(listdir)), folder);
    } catch (Error &) {
        if (!pending(PyExc_OSError)) throw;
        PyErr_Clear();
        return;
    }
    Ref os_path = getattr(os, ID(path));
    for (Py_ssize_t i = 0; i < len(names); ++i) {
        Ref name = getitem_at(names, i);
        if (!PyUnicode_Check(name.get()) ||
            PyUnicode_GET_LENGTH(name.get()) != static_cast<Py_ssize_t>(kTempNameLength) ||
            !is_temp_name(chars_of(name.get())))
            continue;
        remove_if_leftover(os, fcntl, call_method(os_path, ID(join), folder, name).get());
    }
}

// def store(self, key, value):
//     assert isinstance(value, bytes), "value must be bytes"
//     path = <key_path>
//     folder = os.path.dirname(path)
//     fd, temp = <new_temp_beside(folder)>
//     try:
//         <write_synced>
//         os.replace(temp, path)
//     except BaseException:
//         os.unlink(temp); os.close(fd)
//         raise
//     os.close(fd)
//     <sync_folder(folder or os.curdir)>
//     <remove_leftovers(folder or os.curdir)>
// The old file is replaced only by a complete new one: a crash or a full disk during the write
// leaves the last good state in place. The new file is made in the target's own folder, so the
// rename never crosses file systems. Its descriptor, and so its lock, is closed only once the
// rename is done: a file that still has a temporary name is never unlocked while in use. A folder
// that cannot be synced fails the store although the new state is in place: it might not
// survive a power cut.
Ref DiskPersistProvider_store(NativeFn *fn, Args &a) {
    assert_bytes(a[2]);
    Ref path = key_path(fn, a[0], a[1]);
    Ref os = global(fn, ID(os));
    Ref fcntl = global(fn, ID(fcntl));
    Ref folder = call_method(getattr(os, ID(path)), ID(dirname), path);
    auto [fd, temp] = new_temp_beside(os.get(), fcntl.get(), folder.get());
    try {
        write_synced(os.get(), fd.get(), a[2]);
        call(getattr(os, ID(replace)), temp, path);
    } catch (Error &) {
        undo_and_reraise([&] { call(getattr(os, ID(unlink)), temp); },
                         [&] { call(getattr(os, ID(close)), fd); });
    }
    call(getattr(os, ID(close)), fd);
    if (!truth(folder)) folder = getattr(os, ID(curdir));  // the key's folder is the working one
    sync_folder(os.get(), folder.get());
    remove_leftovers(os.get(), fcntl.get(), folder.get());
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
    // try: import fcntl / except ImportError: fcntl = None -- where files cannot be locked
    Ref fcntl;
    try {
        fcntl = import_module("fcntl");
    } catch (Error &) {
        if (!pending(PyExc_ImportError)) throw;
        PyErr_Clear();
        fcntl = none();
    }
    m.add("fcntl", fcntl);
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
