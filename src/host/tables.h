// The stored tables of a data bundle (bcolz table and array folders), opened for reading only once
// the files bcolz reads as it opens them have been checked: bcolz trusts its metadata as it opens a
// folder (it unpickles the values of a column of objects as they are read, divides by the stored
// chunk length, books the memory the stored sizes ask for) and the sizes each chunk file states
// as it reads one.
//
// Every refusal is a BundleFileError of tavril.data.bundle_folder naming the file at fault:
// "the bundle file F cannot be read: ..." for a file that is damaged, missing or no plain file,
// "the bundle file F cannot be used: ..." for one that reads but is not what its reader reads.
#pragma once
#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ref.h"

namespace host {

// What a reader of a bundle table reads of a column, by kind. The stored types each kind takes
// are those its reader reads as the same values: a day (YYYYMMDD) of any integer type of 32 bits
// or more, a time (YYYYMMDDHHMMSS) of any integer type of 64 bits, a price of any integer type
// (fixed point) or float type (currency units), any other number of any integer or float type;
// either byte order. Which of those a bundle stores is its writer's choice.
enum class Reads { day, time, price, number };

// One column that a reader of a bundle table reads, by name (nullptr: an array's values), and
// what it reads of it; whether a table must hold it (an array's values always are), or it is read
// only where the table has it; and whether the engine reads its values at all (a column it never
// reads need not be wide enough for a day or a time: only its kind of type is checked).
struct ColumnRule {
    const char *name;
    Reads kind;
    bool required = true;
    bool read = true;
};

// What a reader expects of one entry of a bundle: a table holding at least the required ones of
// `columns` (the others where it has them, other columns besides), or an array (`table` false) of what its one unnamed rule reads; with a
// line map (a mapping named "line_map") in its attributes or not. A table of day bars (`bars`)
// holds two columns or more besides its day, the column of its first rule: its reader reads a
// table of one such column as that column alone, not as bars.
struct TableLayout {
    bool table;
    const ColumnRule *columns;
    std::size_t count;
    bool line_map;
    bool bars = false;
};

// bcolz.open(path, mode="r"), `bcolz` being the module the caller reads it from, after every file
// that bcolz reads as it opens the folder has been checked: `__rootdirs__` (a table's list of
// column folders, each a plain name listed once), the table's and each column's `__attrs__`,
// `meta/sizes` and `meta/storage` are plain files of at most 1 MiB, the metadata holding the JSON
// fields bcolz reads, with values it can hold (an attribute file is read whole only when bcolz
// fails: one that holds no JSON is named then); the columns of a table hold as many rows each; their values are
// numbers (integer, unsigned, floating or boolean), one per row, in chunks of at least one row and
// of at most what a chunk can hold, a chunk longer than the column's rows of at most 1 GiB, and the
// chunks of all its columns booking no more than 16 GiB (the project's bound on a bundle as a
// whole, which check_layout counts over the tables open at once); each of the chunk files that
// the rows take is there, a plain file, whose
// header states a block that the file holds whole, of the column's values, as many as the chunk
// has rows; and no chunk file lies past them (but the one that bcolz's own cut of a column to a
// chunk boundary leaves). A type in the metadata that states values of the size the chunks hold
// cannot be told from the type they were written as, and is taken as it says. A folder that is not there is left to bcolz, which fails with its own
// error. Whatever bcolz raises as it opens a checked folder is reported as the file it was
// reading (the column's last chunk for a block that does not decompress).
Ref open_table(Obj bcolz, Obj path);

// What bcolz books for the tables of a bundle open at once: as it opens a table or an array it
// allocates a whole chunk of each column, however few its rows, and keeps it while the table is
// open. The allocation is zeroed and only the rows of the column's last chunk are written into
// it: it takes address space (and, where the system counts it so, committed memory) rather than
// memory. A data source keeps one for the tables its stores keep open.
struct ChunkReserve {
    struct Table {
        std::string name;  // its entry in the bundle
        long long bytes;   // what its columns book
    };
    Ref bundle;                // the bundle's folder, as the caller names it
    std::vector<Table> kept;   // the tables kept open, in the order they were opened
};

// Refuses the folder at `path` unless it is a table or an array as `layout` asks, each required
// column of its rules there, and each column of its rules that is there of a type that holds what
// its rule reads; then counts what bcolz would book for the chunks of its columns as it opens it,
// with those of the tables `reserve` keeps open: refused when that passes the project's bound on
// a bundle as a whole (16 GiB), naming the bundle and the tables that reach it. The table, the
// entry `name` of the bundle, joins `reserve` when its store keeps it open (`kept`). It reads no
// more than that needs (the list of a table's columns and each column's meta/storage), each file
// checked as open_table checks it. A folder that is not there is left to its reader.
void check_layout(Obj path, const TableLayout &layout, ChunkReserve &reserve, const char *name, bool kept);

// Refuses the folder at `path` when its attribute file holds no JSON object, or one without a line
// map, naming the file; returns otherwise. For a reader that failed to find the line map.
void check_line_map(Obj path);

// The files that bcolz reads of the folder at `path` laid out as `layout` (line map aside), each
// checked as check_layout and open_table check it: their names relative to `path`, as a list of texts
// ("__attrs__", "close/meta/sizes", "close/data/__0.blp", ...).
Ref table_files(Obj path, const TableLayout &layout);

// stored[key]: bcolz's read of rows of an opened table or column of the bundle. What bcolz raises
// as it reads a damaged or missing chunk file (RuntimeError, ValueError, OSError) is reported as
// BundleFileError naming the chunk file that fails to read (the folder, when none fails alone).
Ref read_rows(Obj stored, Obj key);

// raise BundleFileError(message, file): the data layer's report of a bundle file that cannot be
// read or used (tavril.data.bundle_folder), which a run takes for the bundle's fault.
[[noreturn]] void raise_bundle_file_error(Obj message, Obj file);

}  // namespace host
