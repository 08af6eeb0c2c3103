"""A bundle folder as a run takes it: checked for its entries, opened through the data source with
the file at fault named when one cannot be read, its trading calendar checked, and its data
digested so that a stored run can tell its own bundle again.

Every refusal is a ``BundleError`` whose text names the folder or the file at fault.
"""
import hashlib
import os
import pickle

from tavril.data.bundle_writer import ENTRIES, PUBLIC_FUND_ENTRIES

__all__ = ["BundleError", "missing_entry", "open_source", "digest"]

# What reading a bundle's files raises when one is damaged or missing: only these are taken for
# a bundle that cannot be read; anything else is a fault of the engine and goes on as it is.
READ_ERRORS = (OSError, ValueError, EOFError, pickle.UnpicklingError)


class BundleError(Exception):
    """A folder that is not a bundle a run can use; the text says what and where."""


def _has_public_funds(path):
    return os.path.exists(os.path.join(path, PUBLIC_FUND_ENTRIES[0]))


def missing_entry(path):
    """The first entry a bundle folder lacks, or None when it has every one it needs: the public
    funds' entries are needed together or not at all."""
    needed = [entry for entry in ENTRIES if entry not in PUBLIC_FUND_ENTRIES]
    if _has_public_funds(path):
        needed += PUBLIC_FUND_ENTRIES
    for entry in needed:
        if not os.path.exists(os.path.join(path, entry)):
            return entry
    return None


def _check_entries(path):
    if not os.path.isdir(path):
        raise BundleError("the bundle folder {} does not exist".format(path))
    missing = missing_entry(path)
    if missing is not None:
        what = "is empty" if not os.listdir(path) else "is not a data bundle"
        raise BundleError("the bundle folder {} {}: it has no {}".format(path, what, missing))


def _damaged_entry(path):
    """The first of the bundle's files that its store, as the data source opens it, cannot read,
    with the error; (None, None) when each reads on its own."""
    from tavril.data import bundle_reader

    public_funds = _has_public_funds(path)
    for entry, store, converter in bundle_reader.BaseDataSource.__stores__:
        if entry in PUBLIC_FUND_ENTRIES and not public_funds:
            continue
        where = os.path.join(path, entry)
        args = (where,) if converter is None else (where, getattr(bundle_reader, converter))
        try:
            getattr(bundle_reader, store)(*args)
        except READ_ERRORS as exc:
            return where, exc
    return None, None


def _check_calendar(path, source):
    """Refuses a trading calendar that repeats a day or runs backwards: a run would trade such a
    day twice, or run its days out of order."""
    days = source.get_trading_calendar()
    for before, after in zip(days[:-1], days[1:]):
        if after <= before:
            what = ("repeats {}".format(after.date()) if after == before
                    else "runs backwards from {} to {}".format(before.date(), after.date()))
            raise BundleError("the bundle {} cannot be used: its trading calendar {}".format(
                path, what))


def open_source(path):
    """The data source over the bundle in `path`, its entries and its calendar checked. A bundle
    that cannot be read raises BundleError naming the file at fault and what is wrong with it."""
    from tavril.data.bundle_reader import BaseDataSource

    _check_entries(path)
    try:
        source = BaseDataSource(path)
    except READ_ERRORS as exc:
        where, error = _damaged_entry(path)
        if where is None:
            where, error = path, exc
            what = "the bundle folder"
        else:
            what = "the bundle file"
        raise BundleError("{} {} cannot be read: {}: {}".format(
            what, where, type(error).__name__, error)) from None
    _check_calendar(path, source)
    return source


def _entry_files(path, entry):
    """The names, relative to `path`, of the files of one entry that its store may read: every
    file below it, through symbolic links, less hidden files and folders (a ``.DS_Store``)."""
    top = os.path.join(path, entry)
    if not os.path.isdir(top):
        return [entry] if os.path.exists(top) else []
    names, seen = [], {os.path.realpath(top)}
    for folder, subfolders, files in os.walk(top, followlinks=True):
        kept = []
        for name in sorted(subfolders):
            real = os.path.realpath(os.path.join(folder, name))
            if not name.startswith(".") and real not in seen:  # a link back up is walked once
                seen.add(real)
                kept.append(name)
        subfolders[:] = kept
        names.extend(os.path.relpath(os.path.join(folder, name), path)
                     for name in sorted(files) if not name.startswith("."))
    return names


def digest(path):
    """A digest of the data of the bundle in `path`: the names, sizes and bytes of the files of
    its entries. The same bundle written to another folder gives the same digest."""
    total = hashlib.sha256()
    for entry in ENTRIES:
        for name in _entry_files(path, entry):
            with open(os.path.join(path, name), "rb") as data:
                size = os.fstat(data.fileno()).st_size
                total.update("{}\0{}\0".format(name.replace(os.sep, "/"), size).encode(
                    "utf-8", "surrogateescape"))
                for block in iter(lambda: data.read(1 << 20), b""):
                    total.update(block)
    return "sha256:" + total.hexdigest()
