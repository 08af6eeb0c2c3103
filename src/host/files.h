// Reading an opened file whole, as host code does it:
//     try:
//         return f.read()
//     finally:
//         f.close()
// A failed read closes the file with the error handled (a failing close then takes it as its
// context), and the read's error goes on.
#pragma once
#include <Python.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "errors.h"
#include "object.h"
#include "ref.h"

namespace host {

inline Ref read_then_close(Obj file) {
    Ref content;
    try {
        content = call_method(file, ID(read));
    } catch (Error &) {
        Caught caught;
        call_method(file, ID(close));
        caught.reraise();
    }
    call_method(file, ID(close));
    return content;
}

// The first bytes of the file at `path` (as the file system names it), up to `want` of them, into
// `out`, and the file's size: the number read; kNoFile when it cannot be opened or read (a caller
// that leaves such a file to its reader), kNotPlainFile when it is no plain file (a pipe so named
// would keep its reader waiting). Plain system calls, for the many small reads of a bundle's chunk
// headers; opening never waits.
constexpr Py_ssize_t kNoFile = -1, kNotPlainFile = -2;

inline Py_ssize_t read_head(const std::string &path, unsigned char *out, Py_ssize_t want, long long &size) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
    struct stat status;
    Py_ssize_t got = ::fstat(fd, &status) != 0 ? kNoFile : S_ISREG(status.st_mode) ? 0 : kNotPlainFile;
    if (got == 0) size = static_cast<long long>(status.st_size);
    while (got >= 0 && got < want) {
        const ssize_t n = ::pread(fd, out + got, static_cast<size_t>(want - got), static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) got = kNoFile;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    return got;
}

}  // namespace host
