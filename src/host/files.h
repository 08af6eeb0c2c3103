// Reading an opened file whole, as host code does it:
//     try:
//         return f.read()
//     finally:
//         f.close()
// A failed read closes the file with the error handled (a failing close then takes it as its
// context), and the read's error goes on.
#pragma once
#include <Python.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "errors.h"
#include "object.h"
#include "ref.h"

namespace host {

// What the file readers below give for a file they do not read.
constexpr Py_ssize_t kNoFile = -1, kNotPlainFile = -2, kTooLarge = -3;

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

// os.fsencode(path), as the system calls take it: the name a host `open(path)` opens. ValueError
// for a name holding a NUL byte, as the host's own open gives, so that no shorter name is opened.
inline std::string encoded_path(Obj path) {
    Ref encoded = call(getattr(import_module("os"), ID(fsencode)), path);
    if (!PyBytes_Check(encoded.get())) raise(PyExc_TypeError, "os.fsencode gave no bytes");
    std::string name(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    if (name.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return name;
}

// The file at `path` opened for reading, with its size, when it is a plain file; kNoFile when it
// cannot be opened or looked at, kNotPlainFile (closed again) when it is no plain file. Opening
// never waits, not even on a pipe.
inline int open_plain(const std::string &path, long long &size) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return static_cast<int>(kNoFile);
    struct stat status;
    const int kind = ::fstat(fd, &status) != 0 ? static_cast<int>(kNoFile)
                     : S_ISREG(status.st_mode) ? 0 : static_cast<int>(kNotPlainFile);
    if (kind < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return kind;
    }
    size = static_cast<long long>(status.st_size);
    return fd;
}

// The whole of the plain file at `path` (as the file system names it) into `out`: its size; kNoFile
// when it cannot be opened or read (errno says why), kNotPlainFile when it is no plain file (a
// pipe, a device, a folder, or a link to one), which is never read: a pipe so named would keep
// its reader waiting and a device such as /dev/zero would never end; kTooLarge when it holds more
// than `limit` bytes, which are not read (a file of exactly `limit` bytes is read). Opening never
// waits.
inline Py_ssize_t read_plain_file(const std::string &path, std::string &out, long long limit) {
    long long size = 0;
    const int fd = open_plain(path, size);
    if (fd < 0) return fd;
    // one byte more than the limit tells a file that grew past it meanwhile
    const std::size_t most = static_cast<std::size_t>(limit) + 1;
    Py_ssize_t got = size > limit ? kTooLarge : 0;
    if (got == 0) out.resize(static_cast<std::size_t>(size) + 1);
    while (got >= 0) {
        if (static_cast<std::size_t>(got) == out.size()) {
            if (out.size() >= most) break;
            out.resize(std::min(most, out.size() + 4096));
        }
        const ssize_t n = ::read(fd, &out[static_cast<std::size_t>(got)], out.size() - static_cast<std::size_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) got = kNoFile;
        if (n <= 0) break;
        got += n;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    if (got > limit) got = kTooLarge;
    if (got >= 0) out.resize(static_cast<std::size_t>(got));
    return got;
}

// Whether the file at `path` (through links) is a plain file: 1; 0 when it is something else (a
// pipe, a device, a folder); -1 when there is none or it cannot be looked at.
inline int plain_file(const std::string &path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return -1;
    return S_ISREG(status.st_mode) ? 1 : 0;
}

// Whether there is a folder at `path` (through links): 1; 0 when there is something else; -1 when
// there is nothing or it cannot be looked at (errno says why).
inline int folder_at(const std::string &path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return -1;
    return S_ISDIR(status.st_mode) ? 1 : 0;
}

// The first bytes of the file at `path` (as the file system names it), up to `want` of them, into
// `out`, and the file's size: the number read; kNoFile when it cannot be opened or read (errno says
// why), kNotPlainFile when it is no plain file (a pipe so named would keep its reader waiting).
// Plain system calls, for the many small reads of a bundle's chunk headers; opening never waits.
inline Py_ssize_t read_head(const std::string &path, unsigned char *out, Py_ssize_t want, long long &size) {
    const int fd = open_plain(path, size);
    if (fd < 0) return fd;
    Py_ssize_t got = 0;
    while (got >= 0 && got < want) {
        const ssize_t n = ::pread(fd, out + got, static_cast<size_t>(want - got), static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) got = kNoFile;
        if (n <= 0) break;
        got += n;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return got;
}

// The names in the folder at `path` (as the file system names it), "." and ".." left out, into
// `out`: false when it cannot be opened or read (errno says why).
inline bool folder_names(const std::string &path, std::vector<std::string> &out) {
    DIR *folder = ::opendir(path.c_str());
    if (!folder) return false;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(folder);
        if (!entry) break;
        const std::string name(entry->d_name);
        if (name != "." && name != "..") out.push_back(name);
    }
    const int error = errno;
    ::closedir(folder);
    errno = error;
    return error == 0;
}

}  // namespace host
