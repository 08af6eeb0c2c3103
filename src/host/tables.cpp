#include "tables.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors.h"
#include "files.h"
#include "names.h"
#include "numbers.h"
#include "object.h"

namespace host {

namespace {

// bcolz keeps the byte size of a chunk in a C int, and counts rows and bytes in a C ssize_t.
constexpr long long MAX_CHUNK_BYTES = INT_MAX;
constexpr long long MAX_COUNT = PY_SSIZE_T_MAX;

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

// A metadata file is a few lines of JSON, an attribute file a map of ids to rows; one larger than
// this is no file bcolz wrote for a bundle.
constexpr long long MAX_METADATA_BYTES = 1 << 20;

// bcolz books a whole chunk of each column as it opens it (the rows past the last full chunk are
// kept there), whether its rows fill it or not: zeroed memory that only those rows are written
// into, address space more than memory. The largest chunk that bcolz chooses on its own is 4 MiB;
// a writer may choose any length, and one that chooses long chunks for its tables (2**24 rows,
// 128 MiB of eight-byte values, in every column of every table books some 9 GiB) reads. The
// project bounds the booking all the same: a chunk longer than all its column's rows may book no
// more than MAX_SPARE_CHUNK_BYTES (one near the largest chunk for a few rows is no writer's choice
// for them), and the tables of a bundle open at once no more than MAX_BOOKED_BYTES together.
constexpr long long MAX_SPARE_CHUNK_BYTES = 1LL << 30;
constexpr long long MAX_BOOKED_BYTES = 16LL << 30;

// The compression levels and shuffle filters bcolz knows.
constexpr long long MAX_LEVEL = 9, MAX_SHUFFLE = 2;

// repr(value), cut short: metadata values are named in messages, and a file may hold a long one.
Ref brief(Obj value) {
    Ref text = repr(value);
    constexpr Py_ssize_t MOST = 60;
    if (PyUnicode_GET_LENGTH(text.get()) <= MOST) return text;
    return check(PyUnicode_FromFormat("%U...", slice(text, 0, MOST).get()));
}

const char *type_name(Obj value) { return Py_TYPE(value.get())->tp_name; }

// One folder of a bundle table being checked: the table's own folder, or one of its columns.
struct Place {
    Ref path;            // as the caller names it: messages and os.path.join take it
    std::string fs;      // as the file system names it
    std::string prefix;  // its files' names relative to the table's folder: "" or "close/"

    // os.path.join(path, name): the file `name` of the folder, as messages name it
    Ref file(const char *name) const {
        return call_method(getattr(import_module("os"), ID(path)), ID(join), path, new_text(name));
    }
};

// A file of a folder being checked, by name (nullptr: the folder itself); its path is made only
// for a message.
struct File {
    const Place &place;
    const char *name;
    Ref path() const { return name ? place.file(name) : Ref::borrow(place.path.get()); }
};

// raise BundleFileError("the bundle file F cannot be <how>: <problem>", F), the problem made as
// PyUnicode_FromFormat makes it.
[[noreturn]] void refuse(const File &at, const char *how, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyObject *problem = PyUnicode_FromFormatV(format, args);
    va_end(args);
    Ref text = check(problem);
    Ref file = at.path();
    raise_bundle_file_error(
        check(PyUnicode_FromFormat("the bundle file %S cannot be %s: %U", file.get(), how, text.get())), file);
}

// A plain file of at most MAX_METADATA_BYTES bytes that bcolz reads whole as it opens the folder,
// its name put to `files` when given; refused, unread, when it is not there, is no plain file or
// is larger. What it holds is left to bcolz.
void check_small_file(const Place &place, const char *name, std::vector<std::string> *files) {
    struct stat status;
    if (::stat((place.fs + "/" + name).c_str(), &status) != 0) {
        const int error = errno;
        refuse({place, name}, "read", "%s", error == ENOENT ? "it is not there" : std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) refuse({place, name}, "read", "it is not a plain file");
    if (status.st_size > MAX_METADATA_BYTES)
        refuse({place, name}, "read", "it holds more than %lld bytes, more than any metadata", MAX_METADATA_BYTES);
    if (files) files->push_back(place.prefix + name);
}

// The JSON that the plain file `name` of the folder holds, read as bcolz reads it:
//     json.loads(open(folder/name, "rb").read().decode("ascii"))
// Refused, naming the file, when it is not there, is no plain file (never read: a pipe would keep
// the reader waiting, a device such as /dev/zero never end), holds more than any metadata, cannot
// be read, or does not hold ASCII JSON. Its name goes to `files`, when given.
Ref read_json(const Place &place, const char *name, std::vector<std::string> *files) {
    std::string bytes;
    const Py_ssize_t got = read_plain_file(place.fs + "/" + name, bytes, MAX_METADATA_BYTES);
    if (got == kNoFile) {
        const int error = errno;
        refuse({place, name}, "read", "%s", error == ENOENT ? "it is not there" : std::strerror(error));
    }
    if (got == kNotPlainFile) refuse({place, name}, "read", "it is not a plain file");
    if (got == kTooLarge)
        refuse({place, name}, "read", "it holds more than %lld bytes, more than any metadata", MAX_METADATA_BYTES);
    try {
        Ref text = check(PyUnicode_DecodeASCII(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
        Ref value = call(getattr(import_module("json"), ID(loads)), text);
        if (files) files->push_back(place.prefix + name);
        return value;
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        refuse({place, name}, "read", "it does not hold ASCII JSON: %s: %S", type_name(caught.get()),
               caught.get());
    }
}

// metadata[key], `metadata` being what the file holds: refused, naming the file, when it is no
// JSON object or lacks the key.
Ref field(const File &file, Obj metadata, const char *key) {
    if (!PyDict_Check(metadata.get()))
        refuse(file, "read", "it holds %s, not a JSON object", type_name(metadata));
    Ref value = dict_get(metadata, new_text(key));
    if (!value) refuse(file, "read", "it has no %s", key);
    return value;
}

// Whether a metadata value is a whole number from `low` to `high`, put in `n`.
bool whole_in(Obj value, long long low, long long high, long long &n) {
    if (!PyLong_Check(value.get())) return false;
    int overflow = 0;
    n = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) fail();
    return !overflow && n >= low && n <= high;
}

// A whole number of a metadata file, from `low` to `high`; refused, naming the file, otherwise.
long long whole(const File &file, Obj value, const char *key, long long low, long long high) {
    long long n = 0;
    if (!whole_in(value, low, high, n))
        refuse(file, "read", "its %s is %U, not a whole number from %lld to %lld", key, brief(value).get(), low, high);
    return n;
}

// The numpy type of the values a column stores (meta/storage's dtype): numbers only, its kind
// ('i', 'u', 'f' or 'b') put in `kind`. A column of objects would have bcolz unpickle its values
// as they are read.
Ref stored_type(const File &file, Obj storage, char &kind_of) {
    Ref stored = field(file, storage, "dtype");
    if (!PyUnicode_Check(stored.get()))
        refuse(file, "read", "its dtype is %U, not the name of a type", brief(stored).get());
    Ref dtype;
    try {
        dtype = call(getattr(import_module("numpy"), ID(dtype)), stored);
    } catch (Error &) {
        if (!pending(PyExc_Exception)) throw;
        Caught caught;
        refuse(file, "read", "its dtype %U is no type numpy reads: %S", brief(stored).get(), caught.get());
    }
    Ref kind = getattr(dtype, ID(kind));
    const std::string_view k = PyUnicode_Check(kind.get()) ? utf8(kind) : std::string_view();
    if (k.size() != 1 || (k[0] != 'i' && k[0] != 'u' && k[0] != 'f' && k[0] != 'b'))
        refuse(file, "read", "it stores values of type %S; a bundle table holds numbers only", dtype.get());
    kind_of = k[0];
    return dtype;
}

// What the checks of one column folder (the table's own folder for an array) learn of it.
struct Column {
    Ref name;  // none for an array
    Place place;
    Ref dtype;
    char kind = 0;  // numpy's kind of dtype
    long long rows = 0, chunk_rows = 1, item = 1;

    long long chunk_count() const { return rows / chunk_rows + (rows % chunk_rows ? 1 : 0); }
    std::string chunk_name(long long n) const { return "data/__" + std::to_string(n) + ".blp"; }
};

// meta/storage's compression parameters, as bcolz takes them to open a folder.
void check_compression(const File &file, Obj storage) {
    Ref cparams = field(file, storage, "cparams");
    if (!PyDict_Check(cparams.get()))
        refuse(file, "read", "its cparams is %U, not a JSON object", brief(cparams).get());
    whole(file, field(file, cparams, "clevel"), "cparams clevel", 0, MAX_LEVEL);
    whole(file, field(file, cparams, "shuffle"), "cparams shuffle", 0, MAX_SHUFFLE);
    Ref name = dict_get(cparams, ID(cname));
    if (name && name.get() != Py_None) {
        Ref known = call(getattr(import_module("bcolz"), ID(blosc_compressor_list)));
        if (!PyUnicode_Check(name.get()) || !contains(known, name))
            refuse(file, "read", "its compressor %U is none that bcolz has (%S)", brief(name).get(), known.get());
    }
    Ref quantize = dict_get(cparams, ID(quantize));
    if (quantize && quantize.get() != Py_None) whole(file, quantize, "cparams quantize", 0, INT_MAX);
}

// The column folder at `place`: its attribute file, its metadata and its data folder, checked.
// `types_only` reads no more than the stored type of its values (meta/storage).
Column check_column(Ref name, Place place, bool types_only, std::vector<std::string> *files) {
    Column column{std::move(name), std::move(place)};
    const Place &at = column.place;
    const File sizes_file{at, "meta/sizes"}, storage_file{at, "meta/storage"};
    if (plain_file(at.fs + "/meta/storage") < 0) {  // the column's folder first, where it is at fault
        const int kind = folder_at(at.fs);
        const int error = errno;
        if (kind != 1)
            refuse({at, nullptr}, "read", "%s", kind == 0 ? "it is not a folder" : error == ENOENT ? "it is not there"
                                                                                : std::strerror(error));
    }
    if (!types_only) check_small_file(at, "__attrs__", files);
    Ref sizes = types_only ? Ref() : read_json(at, "meta/sizes", files);
    Ref storage = read_json(at, "meta/storage", files);
    column.dtype = stored_type(storage_file, storage, column.kind);
    column.item = as_long(getattr(column.dtype, ID(itemsize)));
    Ref chunk_rows = field(storage_file, storage, "chunklen");
    if (column.item < 1 || !whole_in(chunk_rows, 1, MAX_CHUNK_BYTES / column.item, column.chunk_rows))
        refuse(storage_file, "read", "it gives a chunk length of %U rows of %lld bytes", brief(chunk_rows).get(),
               column.item);
    if (types_only) return column;

    Ref shape = field(sizes_file, sizes, "shape");
    if (!PyList_Check(shape.get()) || PyList_GET_SIZE(shape.get()) != 1)
        refuse(sizes_file, "read", "it gives the shape %U; a bundle table holds one value per row", brief(shape).get());
    Ref rows = Ref::borrow(PyList_GET_ITEM(shape.get(), 0));
    column.rows = whole(sizes_file, rows, "count of rows", 0, MAX_COUNT / std::max(1LL, column.item));
    if (column.chunk_rows > column.rows && column.chunk_rows * column.item > MAX_SPARE_CHUNK_BYTES)
        refuse(storage_file, "used",
               "it gives a chunk length of %lld rows of %lld bytes, a chunk of %lld bytes for the column's %lld "
               "rows; bcolz books a whole chunk of each column as it opens it, and the project takes no chunk of "
               "more than %lld bytes that the rows do not fill",
               column.chunk_rows, column.item, column.chunk_rows * column.item, column.rows, MAX_SPARE_CHUNK_BYTES);
    whole(sizes_file, field(sizes_file, sizes, "nbytes"), "nbytes", 0, MAX_COUNT);
    whole(sizes_file, field(sizes_file, sizes, "cbytes"), "cbytes", 0, MAX_COUNT);

    check_compression(storage_file, storage);
    whole(storage_file, field(storage_file, storage, "expectedlen"), "expectedlen", 0, MAX_COUNT);
    field(storage_file, storage, "dflt");
    if (column.rows == 0 && folder_at(at.fs + "/data") != 1) refuse({at, "data"}, "read", "it is not a folder");
    return column;
}

// The index N of a chunk file's name "__N.blp", as bcolz names them (decimal, no leading zero);
// -1 for any other name.
long long chunk_index(const std::string &name) {
    constexpr std::string_view head = "__", tail = ".blp";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return -1;
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// What the headers of one chunk file state of its block: the size of a value and the bytes of
// values. Refused, naming the file, when it is not there, is no plain file, or does not hold the
// block its headers describe.
struct ChunkHead {
    long long value_size = 0, values = 0;
};

ChunkHead chunk_head(const Place &at, const std::string &name) {
    unsigned char bytes[CHUNK_HEADERS];
    long long size = 0;
    const Py_ssize_t got = read_head(at.fs + "/" + name, bytes, CHUNK_HEADERS, size);
    if (got == kNotPlainFile) refuse({at, name.c_str()}, "read", "it is not a plain file");
    if (got == kNoFile) {
        const int error = errno;
        if (error == ENOENT && folder_at(at.fs + "/data") != 1) refuse({at, "data"}, "read", "it is not a folder");
        refuse({at, name.c_str()}, "read", "%s", error == ENOENT ? "it is not there" : std::strerror(error));
    }
    if (got < CHUNK_HEADERS)
        refuse({at, name.c_str()}, "read", "it holds %zd bytes, less than its headers of %zd bytes", got, CHUNK_HEADERS);
    const long long block = little_endian_u32(bytes + CONTAINER_HEADER + 12);
    if (block < BLOCK_HEADER)
        refuse({at, name.c_str()}, "read", "it says its block holds %lld bytes, less than its header", block);
    if (CONTAINER_HEADER + block > size)
        refuse({at, name.c_str()}, "read", "it holds %lld bytes; its header says %lld", size, CONTAINER_HEADER + block);
    return {bytes[CONTAINER_HEADER + 3], little_endian_u32(bytes + CONTAINER_HEADER + 4)};
}

// The chunk files of the column: those that its rows take (the full chunks, then the leftover
// rows in a chunk of their own), each there, a plain file, whose headers describe a block it
// holds whole, of the column's values, as many as the chunk has rows; and none past them. Of each
// file only its headers are read.
void check_chunks(const Column &column, std::vector<std::string> *files) {
    const Place &at = column.place;
    const long long count = column.chunk_count();
    const long long full = column.rows / column.chunk_rows, leftover = column.rows % column.chunk_rows;
    // the chunk files there, by index
    std::vector<std::string> names;
    if (!folder_names(at.fs + "/data", names)) {
        const int error = errno;
        if (count == 0 && error == ENOENT) return;  // a column without rows has no chunk file to miss
        if (folder_at(at.fs + "/data") == 0 || error == ENOTDIR) refuse({at, "data"}, "read", "it is not a folder");
        refuse({at, "data"}, "read", "%s", error == ENOENT ? "it is not there" : std::strerror(error));
    }
    std::vector<long long> there;
    for (const std::string &name : names)
        if (const long long n = chunk_index(name); n >= 0) there.push_back(n);
    std::sort(there.begin(), there.end());
    const auto past = std::lower_bound(there.begin(), there.end(), count);
    // rows that the metadata claims far beyond the chunk files there (more than the last one
    // missing): the claim is at fault
    const long long last_there = past == there.begin() ? -1 : *(past - 1);
    if (count - 1 > last_there + 1)
        refuse({at, "meta/sizes"}, "used",
               "it says the column holds %lld rows, which take %lld chunk files of %lld rows; there is no %s",
               column.rows, count, column.chunk_rows, column.chunk_name(count - 1).c_str());
    for (long long n = 0; n < count; ++n) {
        const std::string name = column.chunk_name(n);
        const ChunkHead head = chunk_head(at, name);
        const long long expected = (n < full ? column.chunk_rows : leftover) * column.item;
        if (head.value_size != column.item && n == 0) {
            // values of another size in every chunk: the stored type is at fault
            bool every = true;
            for (long long m = 1; m < count && every; ++m)
                every = chunk_head(at, column.chunk_name(m)).value_size == head.value_size;
            if (every)
                refuse({at, "meta/storage"}, "used", "its dtype %S has values of %lld bytes; its chunk files hold "
                       "values of %lld bytes", column.dtype.get(), column.item, head.value_size);
        }
        if (head.value_size != column.item || head.values != expected)
            refuse({at, name.c_str()}, "read",
                   "it holds %lld bytes of values of %lld bytes; its rows are %lld bytes of values of %lld bytes",
                   head.values, head.value_size, expected, column.item);
        if (files) files->push_back(at.prefix + name);
    }
    // A chunk file past the rows would hold rows that meta/sizes no longer counts. bcolz's own
    // cut of a column to a chunk boundary leaves one: the old leftover chunk, just past the full
    // chunks, holding fewer rows than a chunk; that one stays unread, as bcolz leaves it.
    for (auto extra = past; extra != there.end(); ++extra) {
        const std::string name = column.chunk_name(*extra);
        if (extra == past && *extra == count && leftover == 0 && there.end() - past == 1) {
            const ChunkHead head = chunk_head(at, name);
            if (head.value_size == column.item && head.values > 0 && head.values % column.item == 0 &&
                head.values < column.chunk_rows * column.item)
                continue;
        }
        refuse({at, name.c_str()}, "used", "it lies past the column's %lld rows, which take %lld chunk files of "
               "%lld rows", column.rows, count, column.chunk_rows);
    }
}

// The UTF-8 form of a text, empty for one that has none (a lone surrogate).
std::string_view utf8_or_empty(Obj text) {
    Py_ssize_t size = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (bytes) return std::string_view(bytes, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) fail();
    PyErr_Clear();
    return std::string_view();
}

// A column name of `__rootdirs__` names a folder of the table: one plain name, no path.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// What the checks of a table or array folder learn of it.
struct Folder {
    Place place;
    bool there = false;
    bool table = false;
    Ref names;                    // a table's column names, as listed
    std::vector<Column> columns;  // a table's columns, as listed; an array's one
};

// The checks of the folder at `path` as bcolz opens it: a folder with a list of column folders
// (`__rootdirs__`) is a table, as bcolz.open decides; else an array. With `wanted`, only the list
// of a table's columns and the stored type and chunk length of each column are read
// (check_column's `types_only`): bcolz books a chunk of every column, those its reader does not
// read too. A folder that its reader reads as a table (`table_read`) and that
// has neither the list of a table nor the metadata of an array lacks the list. Each file checked
// goes to `files`, when given.
Folder check_folder(Obj path, std::vector<std::string> *files, const TableLayout *wanted = nullptr,
                    bool table_read = false) {
    Folder folder{{Ref::borrow(path.get()), encoded_path(path), ""}};
    const Place &place = folder.place;
    if (folder_at(place.fs) != 1) return folder;  // left to the reader, which names it
    folder.there = true;
    folder.table = plain_file(place.fs + "/__rootdirs__") >= 0 || errno != ENOENT;
    if (!folder.table && table_read && plain_file(place.fs + "/meta/storage") < 0 && errno == ENOENT)
        refuse({place, "__rootdirs__"}, "read", "it is not there");
    if (!folder.table) {
        folder.columns.push_back(check_column(Ref(), {place.path.copy(), place.fs, ""}, wanted != nullptr, files));
        if (!wanted) check_chunks(folder.columns.back(), files);
        return folder;
    }
    if (!wanted) check_small_file(place, "__attrs__", files);
    const File list_file{place, "__rootdirs__"};
    folder.names = field(list_file, read_json(place, "__rootdirs__", files), "names");
    if (!PyList_Check(folder.names.get()))
        refuse(list_file, "read", "its names are %U, not a list of column names", brief(folder.names).get());
    if (PyList_GET_SIZE(folder.names.get()) == 0) refuse(list_file, "read", "it lists no column");
    Ref names = list_of(folder.names);  // held: the checks below run host code
    std::unordered_set<std::string> seen;  // the list whole first, then each column it lists
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject *name = PyList_GET_ITEM(names.get(), i);
        if (!PyUnicode_Check(name) || !plain_name(utf8_or_empty(name)))
            refuse(list_file, "read", "it lists the column %U, which is no name of a column folder", brief(name).get());
        if (!seen.insert(std::string(utf8(name))).second)
            refuse(list_file, "read", "it lists the column %R more than once", name);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), i));
        const std::string text(utf8(name));
        Place column{place.file(text.c_str()), place.fs + "/" + text, text + "/"};
        folder.columns.push_back(check_column(std::move(name), std::move(column), wanted != nullptr, files));
    }
    if (wanted) return folder;
    const Column *first = nullptr;
    for (const Column &column : folder.columns) {
        if (!first) {
            first = &column;
        } else if (column.rows != first->rows) {
            refuse({column.place, "meta/sizes"}, "used", "column %R holds %lld rows; column %R holds %lld",
                   column.name.get(), column.rows, first->name.get(), first->rows);
        }
    }
    for (const Column &column : folder.columns) check_chunks(column, files);
    return folder;
}

// ", ".join(names)
Ref joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return new_text(text);
}

// What a reader reads of a column, as messages say it, and whether a stored type of numpy's kind
// `kind` holds it.
const char *described(Reads what) {
    switch (what) {
        case Reads::day: return "a day (YYYYMMDD) of an integer type";
        case Reads::time: return "a time (YYYYMMDDHHMMSS) of an integer type";
        case Reads::price: return "a price of an integer type (fixed point) or a float type";
        default: return "a number of an integer or a float type";
    }
}

bool holds(Reads what, char kind) {
    const bool integer = kind == 'i' || kind == 'u';
    return what == Reads::day || what == Reads::time ? integer : integer || kind == 'f';
}

// The fewest bytes of an integer type that hold every value of what a reader reads: no YYYYMMDD
// fits in 16 bits, no YYYYMMDDHHMMSS in 32.
long long least_bytes(Reads what) { return what == Reads::day ? 4 : what == Reads::time ? 8 : 1; }

const char *narrow_described(Reads what) {
    return what == Reads::day ? "a day (YYYYMMDD) of an integer type of 32 bits or more"
                              : "a time (YYYYMMDDHHMMSS) of an integer type of 64 bits";
}

// The checked folder against what its reader expects of it: a table or an array, each column it
// must read there, each column it reads that is there of a type that holds what it reads, and a
// table of day bars of two bar columns or more.
void check_against(const Folder &folder, const TableLayout &layout) {
    const File itself{folder.place, nullptr};
    if (folder.table != layout.table) {
        if (!layout.table)
            refuse(itself, "used", "it is a table of the columns %S; its reader reads an array, each value %s",
                   folder.names.get(), described(layout.columns[0].kind));
        std::vector<std::string> wanted;
        for (std::size_t i = 0; i < layout.count; ++i) wanted.push_back(layout.columns[i].name);
        refuse(itself, "used", "it is an array; its reader reads a table of the columns %U", joined(wanted).get());
    }
    for (std::size_t i = 0; i < layout.count; ++i) {
        const ColumnRule &rule = layout.columns[i];
        const Column *column = nullptr;
        for (const Column &stored : folder.columns)
            if (!rule.name || (stored.name && utf8(stored.name) == rule.name)) column = &stored;
        if (!column && !rule.required) continue;
        if (!column)
            refuse({folder.place, "__rootdirs__"}, "used", "it lists the columns %S; the table has no column '%s'",
                   folder.names.get(), rule.name);
        if (holds(rule.kind, column->kind) && (!rule.read || column->item >= least_bytes(rule.kind))) continue;
        if (holds(rule.kind, column->kind)) {
            if (rule.name)
                refuse({column->place, "meta/storage"}, "used", "column '%s' stores %S, too narrow; its reader reads %s",
                       rule.name, column->dtype.get(), narrow_described(rule.kind));
            refuse({column->place, "meta/storage"}, "used", "the array stores %S, too narrow; its reader reads an "
                   "array, each value %s", column->dtype.get(), narrow_described(rule.kind));
        }
        if (rule.name)
            refuse({column->place, "meta/storage"}, "used", "column '%s' stores %S; its reader reads %s", rule.name,
                   column->dtype.get(), described(rule.kind));
        refuse({column->place, "meta/storage"}, "used", "the array stores %S; its reader reads an array, each value %s",
               column->dtype.get(), described(rule.kind));
    }
    if (layout.bars) {
        const char *day = layout.columns[0].name;
        std::size_t bar_columns = 0;
        for (const Column &stored : folder.columns) bar_columns += utf8(stored.name) != day;
        if (bar_columns < 2)
            refuse({folder.place, "__rootdirs__"}, "used", "it lists the columns %S; a table of day bars holds two "
                   "columns or more besides '%s' (its reader reads one alone as that column, not as bars)",
                   folder.names.get(), day);
    }
}

// What bcolz books for the chunks of a checked folder's columns as it opens it.
long long booked(const Folder &folder) {
    long long bytes = 0;
    for (const Column &column : folder.columns) bytes += column.chunk_rows * column.item;  // each at most 2 GiB
    return bytes;
}

// Refuses the tables `open` at once when what they book passes MAX_BOOKED_BYTES, naming the
// bundle's folder at `path` and, largest first, the fewest tables that pass it alone, each with
// its bytes, and what the others book; or, for a table opened on its own (`bundle` false), naming
// the table at `path`.
void check_booked(Obj path, bool bundle, std::vector<ChunkReserve::Table> open) {
    long long total = 0;
    for (const ChunkReserve::Table &table : open) total += table.bytes;
    if (total <= MAX_BOOKED_BYTES) return;
    std::string named;
    if (bundle) {
        std::stable_sort(open.begin(), open.end(), [](const auto &a, const auto &b) { return a.bytes > b.bytes; });
        long long reach = 0;
        std::size_t n = 0;
        while (reach <= MAX_BOOKED_BYTES) {
            named += (named.empty() ? " (" : ", ") + open[n].name + " " + std::to_string(open[n].bytes);
            reach += open[n++].bytes;
        }
        if (n < open.size()) named += ", " + std::to_string(total - reach) + " in the others";
        named += ")";
    }
    raise_bundle_file_error(
        check(PyUnicode_FromFormat("the %s %S cannot be used: bcolz books a whole chunk of each column of a table as "
                                   "it opens it, and %s would book %lld bytes%s, more than the project's bound of "
                                   "%lld bytes on a bundle as a whole",
                                   bundle ? "bundle" : "bundle file", path.get(),
                                   bundle ? "its tables open at once" : "its columns", total, named.c_str(),
                                   MAX_BOOKED_BYTES)),
        path);
}

// The attribute files of a checked folder (its own, and its columns' for a table) as bcolz reads
// them: JSON, refused naming the file otherwise.
void check_attributes(const Folder &folder) {
    if (folder.table) read_json(folder.place, "__attrs__", nullptr);
    for (const Column &column : folder.columns) read_json(column.place, "__attrs__", nullptr);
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
    const Folder folder = check_folder(path, nullptr);
    check_booked(path, false, {{"", booked(folder)}});
    try {
        return call_kw(getattr(bcolz, ID(open)), {path}, {{ID(mode), IDS("r")}});
    } catch (Error &) {
        // A folder that is not there is bcolz's to name. The checks above leave it little else to
        // refuse: an attribute file that holds no JSON (read whole only now, on the way out), and
        // a block that does not decompress, which it meets as it decompresses the last chunk of
        // each column: the column that fails names the file. Whatever else it raises is the
        // folder's, named as such.
        if (!folder.there || !pending(PyExc_Exception)) throw;
        Caught caught;
        check_attributes(folder);
        for (const Column &column : folder.columns) {
            try {
                call_kw(getattr(bcolz, ID(carray)), {}, {{ID(rootdir), column.place.path}, {ID(mode), IDS("r")}});
            } catch (Error &) {
                if (!pending(PyExc_Exception)) throw;
                Caught failed;
                const bool chunk = PyErr_GivenExceptionMatches(failed.get(), PyExc_RuntimeError);
                const long long count = column.chunk_count();
                raise_unreadable(chunk && count > 0 ? column.place.file(column.chunk_name(count - 1).c_str())
                                                    : Ref::borrow(column.place.path.get()),
                                 failed.get());
            }
        }
        raise_unreadable(path, caught.get());
    }
}

void check_layout(Obj path, const TableLayout &layout, ChunkReserve &reserve, const char *name, bool kept) {
    const Folder folder = check_folder(path, nullptr, &layout, layout.table);
    if (!folder.there) return;
    check_against(folder, layout);
    std::vector<ChunkReserve::Table> open = reserve.kept;
    open.push_back({name, booked(folder)});
    check_booked(reserve.bundle, true, open);
    if (kept) reserve.kept.push_back(open.back());
}

void check_line_map(Obj path) {
    Place place{Ref::borrow(path.get()), encoded_path(path), ""};
    Ref attrs = read_json(place, "__attrs__", nullptr);
    if (!PyDict_Check(attrs.get()))
        refuse({place, "__attrs__"}, "used", "it holds %s, not a JSON object of attributes", type_name(attrs));
    if (!dict_get(attrs, ID(line_map)))
        refuse({place, "__attrs__"}, "used", "it holds no line_map, the map of ids to rows its reader reads");
}

Ref table_files(Obj path, const TableLayout &layout) {
    std::vector<std::string> files;
    const Folder folder = check_folder(path, &files, nullptr, layout.table);
    if (!folder.there) refuse({folder.place, nullptr}, "read", "it is not there");
    check_against(folder, layout);
    Ref names = new_list();
    for (const std::string &name : files) list_append(names, new_text(name));
    return names;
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
