#include "tables.h"

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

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

Ref join(Obj os_path, Obj folder, const char *name) { return call_method(os_path, ID(join), folder, new_text(name)); }

// json.loads(open(path, "rb").read().decode("ascii")), as bcolz reads its metadata files; empty
// when the file is not there or does not read that way, which bcolz then reports itself.
Ref read_metadata(Obj path) {
    try {
        Ref bytes = read_then_close(call(builtin(ID(open)), path, IDS("rb")));
        return call(getattr(import_module("json"), ID(loads)), call_method(bytes, ID(decode), IDS("ascii")));
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        return Ref();
    }
}

// metadata[key] of a metadata dict; empty when it is no dict or lacks the key.
Ref entry(Obj metadata, PyObject *key) {
    if (!metadata || !PyDict_Check(metadata.get())) return Ref();
    return dict_get(metadata, key);
}

// "table T: column C" or, for an array folder, "table T".
Ref where(Obj table, PyObject *column) {
    if (column) return check(PyUnicode_FromFormat("bundle table %R: column %R", table.get(), column));
    return check(PyUnicode_FromFormat("bundle table %R", table.get()));
}

// The headers of the chunk files bcolz reads for `rows` rows in chunks of `chunk_rows` rows of
// `item` bytes: the full chunks, then the leftover rows in a chunk of their own. Of each file only
// its headers are read; a file that is missing or cannot be read is left to bcolz, which reports
// it as it reads the chunk.
void check_chunk_files(Obj os_path, Obj table, Obj folder, PyObject *column, long long rows, long long chunk_rows,
                       long long item) {
    const long long full = rows / chunk_rows, leftover = rows % chunk_rows;
    const long long count = full + (leftover ? 1 : 0);
    if (count == 0) return;
    Ref encoded = call(getattr(import_module("os"), ID(fsencode)), join(os_path, folder, "data"));
    if (!PyBytes_Check(encoded.get())) raise(PyExc_TypeError, "os.fsencode gave no bytes");
    const std::string data = std::string(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get())) + "/";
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

// The checks of one column folder (the table's own folder for an array); `column` is its name, or
// nullptr for an array.
void check_column(Obj os_path, Obj table, Obj folder, PyObject *column) {
    Ref meta = join(os_path, folder, "meta");
    Ref storage = read_metadata(join(os_path, meta, "storage"));
    Ref stored_type = entry(storage, ID(dtype));
    if (!stored_type) return;
    Ref dtype;
    try {
        dtype = call(getattr(import_module("numpy"), ID(dtype)), stored_type);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;  // not a type bcolz can open either
        return;
    }
    Ref kind = getattr(dtype, ID(kind));
    const std::string_view k = PyUnicode_Check(kind.get()) ? utf8(kind) : std::string_view();
    if (k.size() != 1 || (k[0] != 'i' && k[0] != 'u' && k[0] != 'f' && k[0] != 'b'))
        raise(PyExc_ValueError, "%U stores values of type %S; a bundle table holds numbers only",
              where(table, column).get(), dtype.get());

    long long row_count = -1;  // unknown, or more than bcolz can open
    if (Ref shape = entry(read_metadata(join(os_path, meta, "sizes")), ID(shape))) {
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
        if (row_count >= 0) check_chunk_files(os_path, table, folder, column, row_count, n, item);
    }
}

}  // namespace

Ref open_table(Obj bcolz, Obj path) {
    Ref os_path = getattr(import_module("os"), ID(path));
    // A folder with a list of column folders is a table, as bcolz.open decides; else an array.
    Ref roots = join(os_path, path, "__rootdirs__");
    if (truth(call_method(os_path, ID(exists), roots))) {
        Ref names = entry(read_metadata(roots), ID(names));
        if (names && PyList_Check(names.get()))
            for (Ref name : iterate(names)) {
                Ref column = str(name);
                check_column(os_path, path, call_method(os_path, ID(join), path, column), column.get());
            }
    } else {
        check_column(os_path, path, path, nullptr);
    }
    return call_kw(getattr(bcolz, ID(open)), {path}, {{ID(mode), IDS("r")}});
}

}  // namespace host
