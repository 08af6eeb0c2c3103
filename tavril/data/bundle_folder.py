"""A bundle folder as a run takes it: checked for its entries, opened through the data source with
the file at fault named when one cannot be read, its instrument list, line maps and trading
calendar checked, and its data digested so that a stored run can tell its own bundle again.

Every refusal is a ``BundleError`` whose text names the folder or the file at fault. A file that
cannot be read or used met while the data are read, during a run too, is a ``BundleFileError``
(one kind of ``BundleError``), which the stores raise themselves: the data's fault, never the
strategy's (``bundle_fault`` finds it behind the error a run stops with).
"""
import datetime
import functools
import hashlib
import json
import os
import pickle
import stat

from tavril.data.bundle_writer import ENTRIES, INSTRUMENTS, PUBLIC_FUND_ENTRIES
from tavril.plain_file import NotPlainFile, not_a_folder, open_plain

__all__ = ["BundleError", "BundleFileError", "bundle_fault", "missing_entry", "open_source",
           "digest"]

# What reading a bundle's files raises when one is damaged or missing: only these are taken for
# a bundle that cannot be read; anything else is a fault of the engine and goes on as it is. A
# store that misses a key of its stored attributes or columns fails with KeyError.
READ_ERRORS = (OSError, ValueError, EOFError, KeyError, pickle.UnpicklingError)


class BundleError(Exception):
    """A folder that is not a bundle a run can use; the text says what and where."""


class BundleFileError(BundleError):
    """A file of the bundle that cannot be read or used, met as the bundle opens or as its data are
    read during a run: the data's fault, never the strategy's. `path` names the file (a table's
    folder when the fault is in its rows as a whole)."""

    def __init__(self, message, path):
        super().__init__(message)
        self.path = path


def bundle_fault(error):
    """The BundleFileError that `error` stands for, or None: the error itself, the error that a
    strategy's CustomException reports (the strategy may have caught it and raised it again), or
    one that either follows from (as cause or context)."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, BundleFileError):
            return error
        reported = getattr(getattr(error, "error", None), "exc_val", None)
        if isinstance(reported, BaseException) and id(reported) not in seen:
            found = bundle_fault(reported)
            if found is not None:
                return found
        error = error.__cause__ or error.__context__
    return None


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
        kind = not_a_folder(path)
        if kind:
            raise BundleError("the bundle folder {} is no folder: it is {}".format(path, kind))
        raise BundleError("the bundle folder {} does not exist".format(path))
    missing = missing_entry(path)
    if missing is not None:
        what = "is empty" if not os.listdir(path) else "is not a data bundle"
        raise BundleError("the bundle folder {} {}: it has no {}".format(path, what, missing))
    # the one file no table check looks at: a pipe would keep its reader waiting, a device such
    # as /dev/zero never end
    instruments = os.path.join(path, INSTRUMENTS)
    try:
        plain = stat.S_ISREG(os.stat(instruments).st_mode)
    except OSError:
        plain = True  # gone or unreadable: its store names it
    if not plain:
        raise BundleError("the bundle file {} cannot be read: it is not a plain file".format(
            instruments))


def _raise_damaged_entry(path):
    """Raises BundleError naming the first of the bundle's files that its store, as the data
    source opens it, cannot read or use; returns when each reads on its own."""
    from tavril.data import bundle_reader, listing_book

    public_funds = _has_public_funds(path)
    for entry, store, converter in bundle_reader.BaseDataSource.__stores__:
        if entry in PUBLIC_FUND_ENTRIES and not public_funds:
            continue
        where = os.path.join(path, entry)
        args = (where,) if converter is None else (where, getattr(bundle_reader, converter))
        try:
            if entry == INSTRUMENTS:
                _check_instruments(where, listing_book.PlainUnpickler.load_file(where), True)
            getattr(bundle_reader, store)(*args)
        except BundleError:
            raise
        except READ_ERRORS as exc:
            raise BundleError("the bundle file {} cannot be read: {}: {}".format(
                where, type(exc).__name__, exc)) from None


def _is_date(text):
    """Whether `text` is a listed date as the instrument records take it: "0000-00-00" (none) or
    year, month and day joined by "-"."""
    if not isinstance(text, str):
        return False
    if text == "0000-00-00":
        return True
    parts = text.split("-")
    try:
        return len(parts) == 3 and bool(datetime.datetime(*(int(part) for part in parts)))
    except (ValueError, OverflowError):
        return False


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _every(order_book_id, kind):
    return True


# The fields of an instrument record that the engine reads besides its order_book_id and type:
# what each must hold, and which records must have it. The catalogue indexes by symbol every
# record whose id does not end "INDX" (and takes the symbol of SSE180.INDX for 000010.XSHG); the
# universe, holdings and the listing views read both listing dates of any record; a stock is
# looked up by sector and industry, a future by its product, which also keys its commission, its
# margin rate is read as a number and its maturity date counts its days to expiry (not the
# continuous "88" and dominant "99" contracts'); a public fund's fund type keys its fees.
_FIELDS = (
    ("symbol", "text", lambda order_book_id, kind: (not order_book_id.endswith("INDX")
                                                    or order_book_id == "SSE180.INDX")),
    ("listed_date", "date", _every),
    ("de_listed_date", "date", _every),
    ("maturity_date", "date", lambda order_book_id, kind: (kind == "Future" and
                                                           order_book_id[-2:] not in ("88", "99"))),
    ("sector_code", "text", lambda order_book_id, kind: kind == "CS"),
    ("industry_code", "text", lambda order_book_id, kind: kind == "CS"),
    ("underlying_symbol", "text", lambda order_book_id, kind: kind == "Future"),
    ("margin_rate", "number", lambda order_book_id, kind: kind == "Future"),
    ("fund_type", "text", lambda order_book_id, kind: kind == "PublicFund"),
)

# The forms a field must take, as loaded (`raw`) and as the records hold it: the records hold a
# listed date as a datetime.
_FORMS = {
    "text": (lambda value: isinstance(value, str), "which is no text"),
    "number": (_is_number, "which is no number"),
    "date": (_is_date, "which is not a date"),
}
_HELD_DATE = (lambda value: isinstance(value, datetime.datetime), "which is not a date")


def _shown(value):
    """`value` as the host writes it, cut short: a record's value may be any size or depth."""
    import reprlib

    short = reprlib.Repr()
    short.maxlevel, short.maxstring, short.maxother = 3, 60, 60
    for limit in ("maxtuple", "maxlist", "maxarray", "maxdict", "maxset", "maxfrozenset",
                  "maxdeque"):
        setattr(short, limit, 4)
    text = short.repr(value)
    return text if isinstance(value, (str, int, float, type(None))) else "{} ({})".format(
        text, type(value).__name__)


@functools.lru_cache(None)
def _own_names():
    """The names of what the instrument record has of its own: its methods, properties and class
    attributes, and those every object has."""
    from tavril.model.instrument import Instrument

    return frozenset(dir(Instrument))


def _own_attribute(name):
    """What the instrument record has of its own under `name`, one of its own names: "method",
    "property" or "attribute". A field of that name would replace the method or attribute for the
    record, or stay hidden behind the property."""
    import inspect

    from tavril.model.instrument import Instrument

    own = inspect.getattr_static(Instrument, name)
    if isinstance(own, property):
        return "property"
    return "method" if callable(own) or isinstance(own, (staticmethod, classmethod)) else \
        "attribute"


def _check_instruments(where, items, raw):
    """Refuses an instrument list whose records the engine cannot use, naming the record and the
    field: `items` as loaded from the file (`raw`), or the attribute dicts of its records. Each
    record has its order_book_id, no other record's; a type the engine knows; no field named as a
    method or attribute of the instrument record itself; and each field the engine reads of such
    a record (``_FIELDS``), in the form it reads."""
    from tavril.data.bundle_reader import BaseDataSource

    def refuse(problem):
        raise BundleError("the bundle file {} cannot be used: {}".format(where, problem))

    if not isinstance(items, list):
        refuse("it holds {}, not a list of instrument records".format(type(items).__name__))
    kinds = BaseDataSource.INSTRUMENT_TYPE_MAP
    own_names = _own_names()
    numbers = {}
    for number, record in enumerate(items):
        if not isinstance(record, dict):
            refuse("record {} is {}, not a dict".format(number, type(record).__name__))
        order_book_id = record.get("order_book_id")
        if not isinstance(order_book_id, str):
            refuse("record {} has {}".format(number, "no order_book_id" if order_book_id is None
                                             else "the order_book_id {}, which is no text"
                                             .format(_shown(order_book_id))))
        first = numbers.setdefault(order_book_id, number)
        if first != number:
            # the look-ups keep one record per id: the other would vanish, or trade as the kind
            # of the one kept
            refuse("records {} and {} both have the order_book_id {}".format(
                first, number, order_book_id))
        kind = record.get("type")
        if not isinstance(kind, str) or kind not in kinds:
            refuse("record {} ({}) has {}".format(
                number, order_book_id, "no type" if kind is None else
                "the type {}, which is no kind of instrument the engine knows".format(
                    _shown(kind))))
        for field in record:
            if field in own_names:
                own = _own_attribute(field)
                refuse("record {} ({}) has the field {}, which names {} {} of the instrument "
                       "record".format(number, order_book_id, field,
                                       "an" if own == "attribute" else "a", own))
        for field, form, needed in _FIELDS:
            if field not in record:
                if needed(order_book_id, kind):
                    refuse("record {} ({}) has no {}".format(number, order_book_id, field))
                continue
            fits, what = _FORMS[form] if raw or form != "date" else _HELD_DATE
            if not fits(record[field]):
                refuse("record {} ({}) has the {} {}, {}".format(
                    number, order_book_id, field, _shown(record[field]), what))


def _indexed_stores(path, source):
    """(entry, line map, rows) of each store of `source` that finds an id's rows by a line map."""
    from tavril.data.bundle_reader import BaseDataSource

    day_bars = iter(source._day_bars)
    # the other stores are kept as attributes, in the order of their entries
    kept = iter([store for name, store in vars(source).items()
                 if name != "_day_bars" and not callable(store)])
    public_funds = _has_public_funds(path)
    for entry, store_type, _ in BaseDataSource.__stores__:
        if entry in PUBLIC_FUND_ENTRIES and not public_funds:
            continue
        store = next(day_bars) if store_type == "DayBarStore" else next(kept)
        if hasattr(store, "_index"):  # which may hold anything the attribute file does
            rows = getattr(store, "_table", None)
            yield entry, store._index, len(rows if rows is not None else store._dates)


class _Repeated(dict):
    """A JSON object that names keys more than once (`repeated`, each such key in the order they
    first repeat): the object as json.loads gives it, each key's last value winning."""

    def __init__(self, pairs, repeated):
        super().__init__(pairs)
        self.repeated = repeated


def _seen_once(pairs):
    """json.loads' object_pairs_hook: the object as a dict, a _Repeated when a key comes twice."""
    made = dict(pairs)
    if len(made) == len(pairs):
        return made
    seen, repeated = set(), []
    for key, _ in pairs:
        if key in seen and key not in repeated:
            repeated.append(key)
        seen.add(key)
    return _Repeated(pairs, repeated)


def _check_named_once(where, index, refuse):
    """Refuses, through `refuse`, an attribute file `where` that gives its line map twice, or
    whose line map names an id twice: the store keeps the last, and the file means one of them.
    `index` is the line map as bcolz read it from the file. What bcolz could not read is refused
    as it opens the table.

    Every key of a JSON text is followed by a colon, and a colon stands nowhere else but in a
    text. A file with no more colons than the line map's ids and its own key names each once: it
    is not read again. Any other (a file with other attributes, or a colon in a text) is read
    again, each object's keys seen."""
    try:
        with _plain_file(where) as data:
            text = data.read((1 << 20) + 1)
    except OSError as exc:
        raise BundleError("the bundle file {} cannot be read: {}: {}".format(
            where, type(exc).__name__, exc)) from None
    if text.count(b":") == len(index) + 1:
        return
    try:
        attrs = json.loads(text.decode("ascii"), object_pairs_hook=_seen_once)
    except ValueError as exc:
        raise BundleError("the bundle file {} cannot be read: {}: {}".format(
            where, type(exc).__name__, exc)) from None
    if isinstance(attrs, _Repeated) and "line_map" in attrs.repeated:
        refuse("it gives its line_map more than once")
    line_map = attrs.get("line_map") if isinstance(attrs, dict) else None
    if isinstance(line_map, _Repeated):
        refuse("its line_map names {} more than once".format(line_map.repeated[0]))


def _check_line_maps(path, source):
    """Refuses a table whose line map is not a map of ids to two whole numbers, a start and an
    end within the table's rows, or names an id twice, naming the table's attribute file and the
    id, or gives two ids rows they share, naming both."""
    for entry, index, rows in _indexed_stores(path, source):
        where = os.path.join(path, entry, "__attrs__")

        def refuse(problem):
            raise BundleError("the bundle file {} cannot be used: {}".format(where, problem))

        if not isinstance(index, dict):
            refuse("its line_map is {}, not a map of ids to rows".format(_shown(index)))
        for order_book_id, span in index.items():
            if not isinstance(order_book_id, str):
                refuse("its line_map has the id {!r}, which is no text".format(order_book_id))
            if (not isinstance(span, (list, tuple)) or len(span) != 2
                    or not all(type(end) is int for end in span)):
                refuse("its line_map gives {} the rows {!r}, not two whole numbers".format(
                    order_book_id, span))
            if not 0 <= span[0] <= span[1] <= rows:
                refuse("its line_map gives {} the rows {} to {}, outside the table's {} rows"
                       .format(order_book_id, span[0], span[1], rows))
        _check_named_once(where, index, refuse)
        # no two ids share a row: by start, each span begins where the furthest end before it
        # is reached (an empty span holds no row)
        furthest = None
        for start, end, order_book_id in sorted((span[0], span[1], order_book_id)
                                                for order_book_id, span in index.items()
                                                if span[0] < span[1]):
            if furthest is not None and start < furthest[1]:
                refuse("its line_map gives {} the rows {} to {} and {} the rows {} to {}, which "
                       "overlap".format(furthest[2], furthest[0], furthest[1], order_book_id,
                                        start, end))
            if furthest is None or end > furthest[1]:
                furthest = (start, end, order_book_id)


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
    """The data source over the bundle in `path`, its entries, instrument list, line maps and
    calendar checked. A bundle that cannot be read or used raises BundleError naming the file at
    fault and what is wrong with it."""
    from tavril.data.bundle_reader import BaseDataSource

    _check_entries(path)
    try:
        source = BaseDataSource(path)
    except BundleError:
        raise
    except Exception as exc:
        _raise_damaged_entry(path)
        if not isinstance(exc, READ_ERRORS):
            raise
        raise BundleError("the bundle folder {} cannot be read: {}: {}".format(
            path, type(exc).__name__, exc)) from None
    _check_instruments(os.path.join(path, INSTRUMENTS),
                       [vars(record) for record in source.get_all_instruments()], False)
    _check_line_maps(path, source)
    _check_calendar(path, source)
    return source


def _walk_order(name):
    """The place of a file's name, relative to its entry, in a walk of the entry's folder: files
    before folders, each by name."""
    parts = name.split("/")
    return [(1, part) for part in parts[:-1]] + [(0, parts[-1])]


def _plain_file(name):
    """The plain file `name` opened for reading, never waiting (``open_plain``); BundleFileError
    for anything else."""
    try:
        return open_plain(name)
    except NotPlainFile:
        raise BundleFileError("the bundle file {} cannot be read: it is not a plain file".format(
            name), name) from None


def digest(path):
    """A digest of the data of the bundle in `path`: the names, sizes and bytes of the files its
    stores read, and of nothing else beside them. The same bundle written to another folder gives
    the same digest. The files are those that the data source checks as it opens the bundle, each
    checked again as it does (a file that is damaged or gone meanwhile raises BundleFileError)."""
    from tavril.data.bundle_reader import BaseDataSource

    total = hashlib.sha256()
    for names in BaseDataSource.__files__(path):
        for name in sorted(names, key=_walk_order):
            file = os.path.join(path, *name.split("/"))
            try:
                data = _plain_file(file)
            except OSError as exc:
                raise BundleFileError("the bundle file {} cannot be read: {}".format(
                    file, exc.strerror or exc), file) from None
            with data:
                size = os.fstat(data.fileno()).st_size
                total.update("{}\0{}\0".format(name, size).encode("utf-8", "surrogateescape"))
                for block in iter(lambda: data.read(1 << 20), b""):
                    total.update(block)
    return "sha256:" + total.hexdigest()
