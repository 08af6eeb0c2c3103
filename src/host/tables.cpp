#include "tables.h"

#include <climits>

#include "errors.h"
#include "files.h"
#include "names.h"
#include "numbers.h"
#include "object.h"

namespace host {

namespace {

// bcolz keeps the byte size of a chunk in a C int.
constexpr long long MAX_CHUNK_BYTES = INT_MAX;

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

    if (Ref shape = entry(read_metadata(join(os_path, meta, "sizes")), ID(shape))) {
        bool one_dimension = PyList_Check(shape.get()) && PyList_GET_SIZE(shape.get()) == 1;
        if (one_dimension) {
            Ref rows = Ref::borrow(PyList_GET_ITEM(shape.get(), 0));
            one_dimension = PyLong_Check(rows.get()) && !compare(rows, INT(0), Py_LT);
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
