#include "tables.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "files.h"
#include "names.h"
#include "numbers.h"
#include "object.h"

namespace host {

namespace {

// bcolz keeps the byte size of a chunk in a C int.
constexpr long long MAX_CHUNK_BYTES = INT_MAX;

// A chunk file (data/__N.blp) is a 16-byte container header, then the compressed block. The
// block's own 16-byte header states, little-endian, the size of a value at byte 3, the size of
// the values at bytes 4 to 7 and the size of the block, its header included, at bytes 12 to 15.
// bcolz reads as many bytes as the block says it has and hands them to the decompressor, which
// trusts every stated size: a short file is read past its end, and values larger than the
// column's are written past the end of the rows read out.
constexpr Py_ssize_t CONTAINER_HEADER = 16, BLOCK_HEADER = 16, CHUNK_HEADERS = CONTAINER_HEADER + BLOCK_HEADER;

long long little_endian_u32(const unsigned char *p) {
    return static_cast<long long>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                  std::uint32_t{p[3]} << 24);
}

// A metadata file is a few lines of JSON; one larger than this is no metadata bcolz wrote.
constexpr long long MAX_METADATA_BYTES = 1 << 20;

// os.fsencode(path), as the system calls take it.
std::string file_system_path(Obj path) {
    Ref encoded = call(getattr(import_module("os"), ID(fsencode)), path);
    if (!PyBytes_Check(encoded.get())) raise(PyExc_TypeError, "os.fsencode gave no bytes");
    return std::string(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
}

// "table T: column C" or, for an array folder, "table T".
Ref where(Obj table, PyObject *column) {
    if (column) return check(PyUnicode_FromFormat("bundle table %R: column %R", table.get(), column));
    return check(PyUnicode_FromFormat("bundle table %R", table.get()));
}

// json.loads(open(folder/name, "rb").read().decode("ascii")), as bcolz reads its metadata files;
// empty when the file is not there or does not read that way, which bcolz then reports itself.
// A file there that is no plain file (a pipe, a device, a folder, or a link to one) is never
// read, and neither is one far larger than any metadata: ValueError naming it.
Ref read_metadata(Obj table, PyObject *column, const std::string &folder, const char *name) {
    std::string bytes;
    const Py_ssize_t got = read_plain_file(folder + "/" + name, bytes, MAX_METADATA_BYTES);
    if (got == kNotPlainFile)
        raise(PyExc_ValueError, "%U: the file %s is not a plain file", where(table, column).get(), name);
    if (got == kTooLarge)
        raise(PyExc_ValueError, "%U: the file %s holds more than %lld bytes, more than any metadata",
              where(table, column).get(), name, MAX_METADATA_BYTES);
    if (got < 0) return Ref();
    try {
        Ref text = check(PyUnicode_DecodeASCII(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
        return call(getattr(import_module("json"), ID(loads)), text);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        return Ref();
    }
}

// The attribute file that bcolz reads whole as it opens a folder: refused, unread, when it is no
// plain file; left to bcolz when it is missing.
void check_attributes_file(Obj table, PyObject *column, const std::string &folder) {
    if (plain_file(folder + "/__attrs__") == 0)
        raise(PyExc_ValueError, "%U: the file __attrs__ is not a plain file", where(table, column).get());
}

// metadata[key] of a metadata dict; empty when it is no dict or lacks the key.
Ref entry(Obj metadata, PyObject *key) {
    if (!metadata || !PyDict_Check(metadata.get())) return Ref();
    return dict_get(metadata, key);
}

// The headers of the chunk files bcolz reads for `rows` rows in chunks of `chunk_rows` rows of
// `item` bytes: the full chunks, then the leftover rows in a chunk of their own. Of each file only
// its headers are read; a file that is missing or cannot be read is left to bcolz, which reports
// it as it reads the chunk.
void check_chunk_files(Obj table, const std::string &folder, PyObject *column, long long rows, long long chunk_rows,
                       long long item) {
    const long long full = rows / chunk_rows, leftover = rows % chunk_rows;
    const long long count = full + (leftover ? 1 : 0);
    if (count == 0) return;
    const std::string data = folder + "/data/";
    // Chunk by chunk, up to the first file that is missing or cannot be read: a row count far
    // beyond the files there costs one failed open.
    for (long long n = 0; n < count; ++n) {
        const std::string name = "__" + std::to_string(n) + ".blp";
        unsigned char bytes[CHUNK_HEADERS];
        long long size = 0;
        const Py_ssize_t got = read_head(data + name, bytes, CHUNK_HEADERS, size);
        if (got == kNotPlainFile)
            raise(PyExc_ValueError, "%U: the chunk file %s is not a plain file", where(table, column).get(),
                  name.c_str());
        if (got < 0) return;
        if (got < CHUNK_HEADERS)
            raise(PyExc_ValueError, "%U: the chunk file %s holds %zd bytes, less than its headers of %zd bytes",
                  where(table, column).get(), name.c_str(), got, CHUNK_HEADERS);
        const long long block = little_endian_u32(bytes + CONTAINER_HEADER + 12);
        if (block < BLOCK_HEADER)
            raise(PyExc_ValueError, "%U: the chunk file %s says its block holds %lld bytes, less than its header",
                  where(table, column).get(), name.c_str(), block);
        if (CONTAINER_HEADER + block > size)
            raise(PyExc_ValueError, "%U: the chunk file %s holds %lld bytes; its header says %lld",
                  where(table, column).get(), name.c_str(), size, CONTAINER_HEADER + block);
        const long long value_size = bytes[CONTAINER_HEADER + 3];
        const long long values = little_endian_u32(bytes + CONTAINER_HEADER + 4);
        const long long expected = (n < full ? chunk_rows : leftover) * item;
        if (value_size != item || values != expected)
            raise(PyExc_ValueError,
                  "%U: the chunk file %s holds %lld bytes of values of %lld bytes; its rows are %lld bytes of "
                  "values of %lld bytes",
                  where(table, column).get(), name.c_str(), values, value_size, expected, item);
    }
}

// The checks of one column folder (the table's own folder for an array, `folder` as the file
// system names it); `column` is its name, or nullptr for an array. Its stored rows and chunk
// length, -1 and 0 when unknown.
struct ColumnSize {
    long long rows = -1, chunk_rows = 0;
};
ColumnSize check_column(Obj table, const std::string &folder, PyObject *column) {
    check_attributes_file(table, column, folder);
    Ref storage = read_metadata(table, column, folder, "meta/storage");
    Ref sizes = read_metadata(table, column, folder, "meta/sizes");
    Ref stored_type = entry(storage, ID(dtype));
    if (!stored_type) return ColumnSize();
    Ref dtype;
    try {
        dtype = call(getattr(import_module("numpy"), ID(dtype)), stored_type);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;  // not a type bcolz can open either
        return ColumnSize();
    }
    Ref kind = getattr(dtype, ID(kind));
    const std::string_view k = PyUnicode_Check(kind.get()) ? utf8(kind) : std::string_view();
    if (k.size() != 1 || (k[0] != 'i' && k[0] != 'u' && k[0] != 'f' && k[0] != 'b'))
        raise(PyExc_ValueError, "%U stores values of type %S; a bundle table holds numbers only",
              where(table, column).get(), dtype.get());

    long long row_count = -1;  // unknown, or more than bcolz can open
    if (Ref shape = entry(sizes, ID(shape))) {
        bool one_dimension = PyList_Check(shape.get()) && PyList_GET_SIZE(shape.get()) == 1;
        if (one_dimension) {
            Ref rows = Ref::borrow(PyList_GET_ITEM(shape.get(), 0));
            one_dimension = PyLong_Check(rows.get()) && !compare(rows, INT(0), Py_LT);
            int overflow = 0;
            if (one_dimension) row_count = PyLong_AsLongLongAndOverflow(rows.get(), &overflow);
            if (overflow) row_count = -1;
        }
        if (!one_dimension)
            raise(PyExc_ValueError, "%U has the shape %R; a bundle table holds one value per row",
                  where(table, column).get(), shape.get());
    }

    if (Ref chunk_rows = entry(storage, ID(chunklen))) {
        const long long item = as_long(getattr(dtype, ID(itemsize)));
        int overflow = 0;
        const long long n = PyLong_Check(chunk_rows.get()) ? PyLong_AsLongLongAndOverflow(chunk_rows.get(), &overflow) : 0;
        if (n == -1 && PyErr_Occurred()) fail();
        if (overflow || n < 1 || item < 1 || n > MAX_CHUNK_BYTES / item)
            raise(PyExc_ValueError, "%U has a chunk length of %R rows of %lld bytes", where(table, column).get(),
                  chunk_rows.get(), item);
        if (row_count >= 0) check_chunk_files(table, folder, column, row_count, n, item);
        return ColumnSize{row_count, n};
    }
    return ColumnSize{row_count, 0};
}

// Inside the `except` body of an error of bcolz's reading `file`: BundleFileError saying that
// the file cannot be read, and why.
[[noreturn]] void raise_unreadable(Obj file, Obj error) {
    Ref message = check(PyUnicode_FromFormat("the bundle file %S cannot be read: %s: %S", file.get(),
                                             Py_TYPE(error.get())->tp_name, error.get()));
    raise_bundle_file_error(message, file);
}

// What bcolz raises when a file it reads is damaged or gone: a chunk that does not decompress
// (RuntimeError), a chunk file that is missing (ValueError), a file it cannot open (OSError).
bool pending_read_error() {
    return pending(PyExc_RuntimeError) || pending(PyExc_ValueError) || pending(PyExc_OSError);
}

// The chunk file of a bcolz column whose rows do not read, tried chunk by chunk; empty when each
// reads on its own.
Ref failing_chunk(Obj column) {
    const long long rows = static_cast<long long>(len(column));
    const long long chunk_rows = as_long(getattr(column, ID(chunklen)));
    if (chunk_rows < 1) return Ref();
    for (long long start = 0, n = 0; start < rows; start += chunk_rows, ++n) {
        try {
            getitem(column, check(PySlice_New(new_int(start).get(), new_int(std::min(rows, start + chunk_rows)).get(),
                                              nullptr)));
        } catch (Error &) {
            if (!pending(PyExc_Exception)) throw;
            Caught caught;
            const std::string name = "__" + std::to_string(n) + ".blp";
            return call_method(getattr(import_module("os"), ID(path)), ID(join), getattr(column, ID(rootdir)),
                               IDS("data"), new_text(name.c_str()));
        }
    }
    return Ref();
}

// The file at fault when rows of `stored` (a bcolz table or column) do not read: the first chunk
// file that fails alone, else the folder.
Ref failing_file(Obj stored) {
    if (hasattr(stored, ID(cols))) {
        Ref cols = getattr(stored, ID(cols));
        for (Ref name : iterate(getattr(stored, ID(names))))
            if (Ref file = failing_chunk(getitem(cols, name))) return file;
    } else if (Ref file = failing_chunk(stored)) {
        return file;
    }
    return getattr(stored, ID(rootdir));
}

}  // namespace

void raise_bundle_file_error(Obj message, Obj file) {
    raise_obj(call(import_from("tavril.data.bundle_folder", "BundleFileError"), message, file));
}

Ref open_table(Obj bcolz, Obj path) {
    Ref os_path = getattr(import_module("os"), ID(path));
    const std::string folder = file_system_path(path);
    // A folder with a list of column folders is a table, as bcolz.open decides; else an array.
    // each column folder, with the chunk file that bcolz decompresses as it opens the column
    std::vector<std::pair<Ref, Ref>> columns;
    auto last_chunk = [&](Obj column_folder, const ColumnSize &size) {
        if (size.rows < 0 || size.chunk_rows < 1) return Ref::borrow(column_folder.get());
        const std::string name = "__" + std::to_string(size.rows / size.chunk_rows) + ".blp";
        return call_method(os_path, ID(join), column_folder, IDS("data"), new_text(name.c_str()));
    };
    if (truth(call_method(os_path, ID(exists), call_method(os_path, ID(join), path, IDS("__rootdirs__"))))) {
        check_attributes_file(path, nullptr, folder);
        Ref names = entry(read_metadata(path, nullptr, folder, "__rootdirs__"), ID(names));
        if (names && PyList_Check(names.get())) {
            Ref first;  // the first column whose rows are known, and their count
            long long first_rows = -1;
            for (Ref name : iterate(names)) {
                Ref column = str(name);
                Ref column_folder = call_method(os_path, ID(join), path, column);
                const ColumnSize size = check_column(path, file_system_path(column_folder), column.get());
                columns.emplace_back(column_folder.copy(), last_chunk(column_folder, size));
                if (size.rows < 0) continue;
                if (!first) {
                    first = column.copy();
                    first_rows = size.rows;
                } else if (size.rows != first_rows) {
                    raise(PyExc_ValueError, "%U holds %lld rows; column %R holds %lld", where(path, column.get()).get(),
                          size.rows, first.get(), first_rows);
                }
            }
        }
    } else {
        columns.emplace_back(Ref::borrow(path.get()), last_chunk(path, check_column(path, folder, nullptr)));
    }
    try {
        return call_kw(getattr(bcolz, ID(open)), {path}, {{ID(mode), IDS("r")}});
    } catch (Error &) {
        // bcolz decompresses the last chunk of each column as it opens it, and the checks above
        // cannot tell whether a block decompresses: the column that fails names the file
        if (!pending(PyExc_RuntimeError)) throw;
        Caught caught;
        for (const auto &[column, chunk] : columns) {
            try {
                call_kw(getattr(bcolz, ID(carray)), {}, {{ID(rootdir), column}, {ID(mode), IDS("r")}});
            } catch (Error &) {
                if (!pending(PyExc_RuntimeError)) throw;
                Caught failed;
                raise_unreadable(chunk, failed.get());
            }
        }
        raise_unreadable(path, caught.get());
    }
}

Ref read_rows(Obj stored, Obj key) {
    try {
        return getitem(stored, key);
    } catch (Error &) {
        if (!pending_read_error()) throw;
        Caught caught;
        raise_unreadable(failing_file(stored), caught.get());
    }
}

}  // namespace host
