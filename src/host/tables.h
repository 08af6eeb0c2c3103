// The stored tables of a data bundle (bcolz table and array folders), opened for reading only once
// the metadata they store has been checked: a bundle table holds numbers, and bcolz trusts its
// metadata as it opens a folder (it unpickles the values of a column of objects as they are read,
// and divides by the stored chunk length) and the sizes each chunk file states as it reads one.
#pragma once
#include <Python.h>

#include "ref.h"

namespace host {

// bcolz.open(path, mode="r"), `bcolz` being the module the caller reads it from, after each
// column's stored metadata has been checked: its values are numbers (integer, unsigned, floating
// or boolean), one per row, in chunks of at least one row and of at most what a chunk can hold;
// and the header of each chunk file it holds states a block that the file holds whole, of the
// column's values, as many as the chunk has rows. ValueError naming the table and the column
// otherwise. Metadata or chunk files that are missing or do not read as bcolz reads them are
// left to bcolz, which then fails with its own error.
Ref open_table(Obj bcolz, Obj path);

}  // namespace host
