// The stored tables of a data bundle (bcolz table and array folders), opened for reading only once
// the metadata they store has been checked: a bundle table holds numbers, and bcolz trusts its
// metadata as it opens a folder (it unpickles the values of a column of objects as they are read,
// and divides by the stored chunk length) and the sizes each chunk file states as it reads one.
#pragma once
#include <Python.h>

#include "ref.h"

namespace host {

// bcolz.open(path, mode="r"), `bcolz` being the module the caller reads it from, after each
// column's stored metadata has been checked: every file bcolz reads as it opens the folder
// (`__rootdirs__`, `__attrs__`, `meta/sizes`, `meta/storage`) that is there is a plain file, never
// a pipe or a device that would keep it waiting or reading; the columns of a table hold as many
// rows each; its values are numbers (integer, unsigned, floating
// or boolean), one per row, in chunks of at least one row and of at most what a chunk can hold;
// and the header of each chunk file it holds states a block that the file holds whole, of the
// column's values, as many as the chunk has rows. ValueError naming the table and the column
// otherwise. Metadata or chunk files that are missing or do not read as bcolz reads them are
// left to bcolz, which then fails with its own error; a chunk it cannot decompress as it opens a
// column is reported as the bundle file that cannot be read (BundleFileError of
// tavril.data.bundle_folder, naming the chunk file).
Ref open_table(Obj bcolz, Obj path);

// stored[key]: bcolz's read of rows of an opened table or column of the bundle. What bcolz raises
// as it reads a damaged or missing chunk file (RuntimeError, ValueError, OSError) is reported as
// BundleFileError naming the chunk file that fails to read (the folder, when none fails alone).
Ref read_rows(Obj stored, Obj key);

// raise BundleFileError(message, file): the data layer's report of a bundle file that cannot be
// read or used (tavril.data.bundle_folder), which a run takes for the bundle's fault.
[[noreturn]] void raise_bundle_file_error(Obj message, Obj file);

}  // namespace host
