// The stored tables of a data bundle (bcolz table and array folders), opened for reading only once
// the metadata they store has been checked: a bundle table holds numbers, and bcolz trusts its
// metadata as it opens a folder (it unpickles the values of a column of objects as they are read,
// and divides by the stored chunk length).
#pragma once
#include <Python.h>

#include "ref.h"

namespace host {

// bcolz.open(path, mode="r"), `bcolz` being the module the caller reads it from, after each
// column's stored metadata has been checked: its values are numbers (integer, unsigned, floating
// or boolean), one per row, in chunks of at least one row and of at most what a chunk can hold.
// ValueError naming the table and the column otherwise. Metadata that is missing or does not
// read as bcolz reads it is left to bcolz, which then fails with its own error.
Ref open_table(Obj bcolz, Obj path);

}  // namespace host
