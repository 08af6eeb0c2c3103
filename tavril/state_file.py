"""The runner's state file: one whole day of a run's state, with what defines the run, in the one
file ``run`` of its persist folder.

The file holds the UTF-8 bytes of a JSON object, its keys in order: "day" (YYYY-MM-DD); "run",
what defines the run: "id" (drawn when the run starts, kept by its resumes), "start" and "end"
(its first and last day, YYYY-MM-DD), "cash" (its starting cash), "bundle" (the digest of its
bundle's data), "bundle_folder" (the absolute path of its bundle folder, null for the command's
default bundle), "strategy" (the absolute path of its strategy file), "last_trading_day" (its
last trading day, YYYY-MM-DD, so that what is stored tells whether the run reached it) and
"unsafe" (true for a run without the sandbox; a run stored without it was sandboxed); and
"states", the name of each part of the run to its state in base 64: the account, the context,
the core objects and the universe, which every run stores each day (``PARTS``).

A state is put back only whole: its run recorded (as above, or, stored before runs recorded their
files, with its first day, cash and bundle only; a record written before runs recorded their last
trading day and "unsafe" holds neither), its day within the run's days and its last trading day
within them too and not before its day, and each of the four parts in the form the runner knows
(the universe, a list of order book ids; the account, its total cash and each position's id,
quantity (not 0: the account holds no flat position) and average price; the core objects, the
scheduler's last day, which is the day stored, as the scheduler runs every day before it is
stored; the context, a pickle stream), no JSON object in the file or in a part holding a key
twice (which of the two a reader takes is its guess). Anything else is damaged. What only the
calendar of the run's bundle tells (that its day is a trading day, and its last trading day the
last of its days) is checked by ``check_days``, given that calendar.

``RunState`` writes it (it is the persistable object the runner registers), ``read`` reads and
checks the whole of it, and ``read_head`` only its day and run, whatever the size of the states
behind them: what a stop reports must not wait for a large context to be parsed. Either reads a
plain file only (through a symbolic link too): a named pipe, a device or a folder named ``run`` is
refused before it is opened, and the file is opened without waiting and looked at again once
open. A file whose first bytes (128 KiB) do not hold its day and run is refused from those bytes
alone, and one that does not end as a state does from its last bytes, so that no more of
something that is no state file is read; a whole file too large for the process to hold is
refused as such.
"""
import base64
import codecs
import datetime
import json
import math
import os
import pickletools

from tavril.plain_file import NotPlainFile, entry_kind, open_plain

__all__ = ["STATE_KEY", "RECORD", "PARTS", "StoredRun", "RunState", "StateFileError", "read",
           "read_head", "check", "check_days", "parse", "run_record", "entry_kind"]

# the persist key, and so the file name, under which one whole day of the run's state is stored
STATE_KEY = "run"

# what the head of a state file may span: the day, and the run's id, days, cash, digest and two
# paths, each escaped at most six times over
_HEAD_BYTES = 1 << 17


class StateFileError(Exception):
    """A state file that cannot be read (`damaged` False) or holds no stored state (`damaged`
    True); the text says why, without the file's name."""

    def __init__(self, message, damaged):
        super().__init__(message)
        self.damaged = damaged


class StoredRun(object):
    """What a persist folder holds: the last day stored, the states of the run's parts by name
    (None when only the head was read), and what defines the run that stored it: `id`, which
    tells it from other runs; its first and last day, its starting cash, the digest of its
    bundle, its bundle folder (None for the command's default bundle), its strategy file and
    whether it ran without the sandbox (`unsafe`), and its last trading day (`last_trading_day`,
    None when it recorded none). A state stored before runs recorded their
    files holds only the first day, the cash and the bundle: the rest is None, and `recorded`
    False."""

    def __init__(self, day, states, definition):
        self.day = day
        self.states = states
        self.id = definition.get("id")
        self.start = definition.get("start")
        self.end = definition.get("end")
        self.cash = definition.get("cash")
        self.bundle = definition.get("bundle")
        self.bundle_folder = definition.get("bundle_folder")
        self.strategy = definition.get("strategy")
        self.unsafe = definition.get("unsafe", False)
        self.last_trading_day = definition.get("last_trading_day")
        self.recorded = "strategy" in definition
        self.raw = None  # the bytes of the state, when it was read whole
        self.position_ids = ()  # the ids of the account's positions, when it was read whole

    def bundle_text(self):
        """The stored run's bundle, as the messages name it."""
        if not self.recorded:
            return "its own"
        return self.bundle_folder or "the default bundle"


class RunState(object):
    """The state of the run at the end of one trading day, as one persistable object: the day,
    what defines the run, and the states of the run's own persistable objects, stored together
    under one key so that the persist folder always holds one whole day."""

    def __init__(self, parts, definition):
        self._parts = parts  # (name, persistable object) pairs
        self._definition = definition  # the "run" object of the document
        self.day = None  # the day whose end the objects are at; None before the first
        self.failure = None  # what stopped the last get_state, which the registry only logs

    def get_state(self):
        if self.day is None:
            return b""
        states = {}
        for name, part in self._parts:
            try:
                state = part.get_state()
            except Exception as exc:
                self.failure = exc
                raise
            if state:
                states[name] = base64.b64encode(state).decode("ascii")
        # sorted keys put the day and the run before the states: the head reads alone
        return json.dumps({"day": self.day.isoformat(), "run": self._definition,
                           "states": states}, sort_keys=True).encode("utf-8")

    def set_state(self, state):
        stored = parse(state)
        for name, part in self._parts:
            if name in stored.states:
                try:
                    part.set_state(stored.states[name])
                except Exception as exc:
                    raise ValueError("its part {!r} cannot be put back: {}: {}".format(
                        name, type(exc).__name__, exc)) from exc
        self.day = stored.day


class _NotWhole(ValueError):
    """A stored state that reads as one, but is not whole: the text says what is wrong."""


def parse(state):
    """The StoredRun of a whole stored state; ValueError, saying what is wrong with it in the
    state's own terms, when it is not one."""
    if not state:
        raise ValueError("the file is empty")
    document = _document(state)
    day = _day_of(document)
    definition = _definition(document, day)
    states = _states(document)
    position_ids = _check_parts(states, day)
    stored = StoredRun(day, states, definition)
    stored.position_ids = position_ids
    return stored


def _document(state):
    """The JSON object of the bytes of a state; ValueError when they hold none."""
    try:
        document = _json(state, lambda exc: "line {}, column {}".format(exc.lineno, exc.colno))
    except _NoJson as exc:
        raise ValueError("not the stored state of a run: {}".format(exc)) from None
    if not isinstance(document, dict):
        raise ValueError("not the stored state of a run: it is {}, not a JSON object".format(
            _shown(document)))
    return document


def _day_of(document):
    """The day stored, from the JSON object of a state (or its head); _NotWhole when it holds
    none or another value."""
    if "day" not in document:
        raise _NotWhole('it holds no "day"')
    day = _a_day(document["day"])
    if day is None:
        raise _NotWhole('it holds "day": {}, not a day such as 2018-01-02'.format(
            _shown(document["day"])))
    return day


def _a_day(value):
    """The date of a day as a state writes it (YYYY-MM-DD), or None for any other value."""
    if not isinstance(value, str):
        return None
    try:
        return datetime.date.fromisoformat(value)
    except ValueError:
        return None


def _states(document):
    """The states of the parts of a stored run, by name, as bytes; _NotWhole when they are
    missing, or not base 64 text each."""
    if "states" not in document:
        raise _NotWhole('it holds no "states", the states of its parts')
    texts = document["states"]
    if not isinstance(texts, dict):
        raise _NotWhole('it holds "states": {}, not an object of its parts\' states'.format(
            _shown(texts)))
    states = {}
    for name, text in texts.items():
        try:
            states[name] = base64.b64decode(text, validate=True) if isinstance(text, str) else None
        except ValueError:  # (binascii.Error, and text that is not ASCII)
            states[name] = None
        if states[name] is None:
            raise _NotWhole("its part {!r} holds {}, not base 64 text".format(name, _shown(text)))
    return states


# what defines a run, as each day's state records it, in the order runs came to record it: a state
# stored before runs recorded their files holds the first three alone, and runs recorded their
# last trading day and whether they went without the sandbox (a run stored without it was
# sandboxed) only later
RECORD = ("start", "cash", "bundle", "id", "end", "bundle_folder", "strategy",
          "last_trading_day", "unsafe")
_EARLIER_RECORD, _LATER_RECORD = RECORD[:3], RECORD[3:7]


def run_record(plan, unsafe):
    """The record of the run of the RunPlan `plan` (with a persist folder), stored with each of
    its days: what defines it, `unsafe` whether it goes without the sandbox."""
    return {
        "start": plan.first and plan.first.isoformat(), "cash": plan.cash, "bundle": plan.digest,
        "id": plan.run_id, "end": plan.last and plan.last.isoformat(),
        "bundle_folder": None if plan.default_bundle else os.path.abspath(plan.bundle_path),
        "strategy": os.path.abspath(plan.strategy_file),
        "last_trading_day": plan.last_day and plan.last_day.isoformat(), "unsafe": unsafe}


def _definition(document, day):
    """What defines a stored run, from the "run" object of its state, whose last day stored is
    `day`: days as dates, the cash as a float. _NotWhole for a record that is missing, lacks a
    part of what it records or holds one of another form, or whose days do not hold `day`."""
    if "run" not in document:
        raise _NotWhole("it holds no record of the run")
    stored = document["run"]
    if not isinstance(stored, dict):
        raise _NotWhole("its record of the run is {}, not an object".format(_shown(stored)))
    keys = _EARLIER_RECORD
    if any(key in stored for key in _LATER_RECORD):
        keys += _LATER_RECORD
    missing = [key for key in keys if key not in stored]
    if missing:
        raise _NotWhole("its record of the run holds no {}".format(", ".join(
            '"{}"'.format(key) for key in missing)))
    definition = dict(stored)

    def wrong(key):
        return _NotWhole('its record of the run holds "{}": {}'.format(key, _shown(stored[key])))

    cash = stored["cash"]
    if not _number(cash) or not cash > 0:
        raise wrong("cash")
    definition["cash"] = float(cash)
    for key in ("start", "end", "last_trading_day"):
        # (a run records no last day or last trading day where it knew none)
        if key in stored and (key == "start" or stored[key] is not None):
            definition[key] = _a_day(stored[key])
            if definition[key] is None:
                raise wrong(key)
    for key in ("id", "bundle", "strategy", "bundle_folder"):
        if key in stored and not (isinstance(stored[key], str) and stored[key]
                                  or key == "bundle_folder" and stored[key] is None):
            raise wrong(key)
    if not isinstance(stored.get("unsafe", False), bool):
        raise wrong("unsafe")
    start, end = definition["start"], definition.get("end")
    if end is not None and end < start:
        raise _NotWhole("its record of the run ends on {}, before its first day {}".format(
            end, start))
    if day < start or end is not None and day > end:
        raise _NotWhole("its day {} is not one of the run's days, {}".format(
            day, "from {} on".format(start) if end is None else "{} to {}".format(start, end)))
    last = definition.get("last_trading_day")
    if last is not None and (last < start or end is not None and last > end):
        raise _NotWhole('its record of the run holds "last_trading_day": {}, which is not one of '
                        'the run\'s days, {} to {}'.format(_shown(stored["last_trading_day"]),
                                                          start, end))
    if last is not None and day > last:
        raise _NotWhole("its day {} is not one of the run's days, which end on its last trading "
                        "day {}".format(day, last))
    return definition


def check_days(stored, trading_dates):
    """Refuses (ValueError) the stored run `stored` when what it records of its days is not what
    the calendar of its bundle's data tells, `trading_dates(first, last)` giving the trading days
    from `first` to `last`: its day stored is no trading day, or the last trading day it recorded
    is not the last of its days."""
    if not len(trading_dates(stored.day, stored.day)):
        raise _NotWhole("its day {} is not one of the run's days: the run's bundle has no trading "
                        "on it".format(stored.day))
    last = stored.last_trading_day
    if last is not None:
        days = trading_dates(stored.start, stored.end)
        if not len(days) or days[-1] != last:
            raise _NotWhole(
                'its record of the run holds "last_trading_day": "{}", where the run\'s days, {} '
                'to {}, {}'.format(last, stored.start, stored.end or "the bundle's last", (
                    "end on {}".format(days[-1]) if len(days) else "hold no trading day")))


def _number(value):
    """Whether `value`, read from JSON, is a finite number."""
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


def _shown(value):
    """A value read from JSON as the messages show it: JSON, cut short."""
    try:
        text = json.dumps(value, ensure_ascii=False)
    except (RecursionError, ValueError):  # (nested deeper than it is written back, a huge int)
        text = "[...]" if isinstance(value, list) else "{...}" if isinstance(value, dict) \
            else "a number"
    return text if len(text) <= 40 else text[:37] + "..."


# the parts that every run stores, each day: none has an empty state
PARTS = ("account", "context", "core", "universe")


def _check_parts(states, day):
    """Refuses (_NotWhole) the states of the parts of a run stored at the end of `day` when one
    is missing or not of its form: the universe, a list of order book ids; the account, its total
    cash and its positions, each with its quantity (never 0: a flat position is no entry of the
    account) and average price; the core objects, the scheduler's last day, which is `day` (the
    scheduler runs every day, jobs or none, before the day is stored; a state with no day of the
    scheduler's tells nothing of it); the context, a pickle stream that ends (looked over, never
    loaded). The ids of the positions (which the run's bundle must hold, as only the plan can
    tell)."""
    for name in PARTS:
        if name not in states:
            raise _NotWhole("it holds no state of its part {!r}".format(name))
    try:
        for _ in pickletools.genops(states["context"]):
            pass
    except Exception as exc:  # what the stream is, the ops alone tell: nothing is loaded
        raise _NotWhole("its part 'context' cannot be put back: it is no pickle stream ({})"
                        .format(exc)) from None
    core = _part_json(states, "core")
    scheduler = core.get("scheduler", {}) if isinstance(core, dict) else None
    last = scheduler.get("last_run_day") if isinstance(scheduler, dict) else None
    if scheduler is None or last is not None and _a_day(last) is None:
        raise _NotWhole("its part 'core' cannot be put back: it is {}, not the state of the "
                        "scheduler".format(_shown(core)))
    if last is not None and _a_day(last) != day:
        raise _NotWhole("its day {} is not the day of its parts: its part 'core' holds the "
                        "scheduler's last day {}".format(day, last))
    universe = _part_json(states, "universe")
    if not isinstance(universe, list) or not all(_an_id(item) for item in universe):
        raise _NotWhole("its part 'universe' cannot be put back: it is {}, not a list of order "
                        "book ids".format(_shown(universe)))
    account = _part_json(states, "account")
    if not isinstance(account, dict) or not isinstance(account.get("positions"), dict):
        raise _NotWhole("its part 'account' cannot be put back: it is {}, not an account with "
                        "its positions".format(_shown(account)))
    if not _number(account.get("total_cash")):
        raise _NotWhole("its part 'account' cannot be put back: its total cash is {}".format(
            _shown(account.get("total_cash"))))
    for order_book_id, position in account["positions"].items():
        if not _an_id(order_book_id):
            raise _NotWhole("its part 'account' cannot be put back: it holds a position of the "
                            "order book id {}".format(_shown(order_book_id)))
        if not isinstance(position, dict):
            raise _NotWhole("its part 'account' cannot be put back: its position in {} is {}"
                            .format(order_book_id, _shown(position)))
        for key, text in (("quantity", "quantity"), ("avg_price", "average price")):
            if not _number(position.get(key)):
                raise _NotWhole("its part 'account' cannot be put back: its position in {} has "
                                "the {} {}".format(order_book_id, text, _shown(position.get(key))))
        if position["quantity"] == 0:
            raise _NotWhole("its part 'account' cannot be put back: its position in {} has the "
                            "quantity 0, and a flat position is no entry of the account".format(
                                order_book_id))
    return list(account["positions"])


def _an_id(value):
    return isinstance(value, str) and bool(value.strip())


def _part_json(states, name):
    """The JSON document of the state of the part `name`; _NotWhole when it holds none."""
    try:
        return _json(states[name], lambda exc: "byte {}".format(exc.pos))
    except (_NoJson, _RepeatedKey) as exc:
        raise _NotWhole("its part {!r} cannot be put back: {}".format(name, exc)) from None


class _NoJson(ValueError):
    """Bytes that hold no JSON document: the text says what they hold instead."""


class _RepeatedKey(_NotWhole):
    """A JSON object of a state that holds a key twice: the text says which."""


def _one_each(pairs):
    """The dict of the (key, value) pairs of a JSON object as it is read; _RepeatedKey when a key
    comes twice, where any reader's choice of one value would be a guess."""
    found = {}
    for key, value in pairs:
        if key in found:
            raise _repeated(key)
        found[key] = value
    return found


def _repeated(key):
    return _RepeatedKey("it holds the key {} twice in one object".format(_shown(key)))


def _json(data, where):
    """The JSON document in the bytes `data` (UTF-8 text); _NoJson saying what they are when they
    hold none, the place of a JSON error in the words of `where` (given the decode error), and
    _RepeatedKey when an object in it holds a key twice."""
    try:
        return json.loads(data.decode("utf-8"), object_pairs_hook=_one_each)
    except _RepeatedKey:
        raise
    except UnicodeDecodeError as exc:
        fault = "it is not UTF-8 text (the byte 0x{:02x} at {})".format(data[exc.start], exc.start)
    except json.JSONDecodeError as exc:
        fault = "it is no JSON text ({}: {})".format(exc.msg, where(exc))
    except RecursionError:
        fault = "its JSON nests deeper than it can be read"
    except ValueError as exc:  # (a number of more digits than Python reads)
        fault = "it is no JSON text ({})".format(exc)
    raise _NoJson(fault)


def _path(persist_path):
    return os.path.join(persist_path, STATE_KEY)


def _cannot_read(exc):
    return StateFileError("cannot be read: {}".format(exc.strerror or exc), False)


def _open(persist_path):
    """The state file of the persist folder, opened for reading as a plain file (through a
    symbolic link, too), or None when there is none (nor a file at the end of a link there).
    Anything else there is refused before it is opened, and opened without waiting, then looked
    at again (``open_plain``): StateFileError, not damaged."""
    path = _path(persist_path)
    try:
        return open_plain(path)
    except NotPlainFile as exc:
        raise StateFileError(str(exc), False) from None
    except (FileNotFoundError, NotADirectoryError):
        return None  # (a symbolic link to nothing too: it holds no state, and a store replaces it)
    except OSError as exc:
        raise _cannot_read(exc) from None


def check(persist_path):
    """Refuses a state file that is no plain file, reading nothing of it: StateFileError."""
    source = _open(persist_path)
    if source is not None:
        source.close()


def _read(source, size):
    """At most `size` bytes of the open file (all of it for None)."""
    try:
        return source.read() if size is None else source.read(size)
    except MemoryError:
        raise StateFileError("cannot be read: it holds {} bytes, more than this process can "
                             "hold".format(os.fstat(source.fileno()).st_size), False) from None
    except OSError as exc:
        raise _cannot_read(exc) from None


def _prefix_run(prefix, whole):
    """The StoredRun of the day and run that open the file whose first bytes are `prefix`
    (`whole`: the file ends there); None when a file that ends there does not open with them, and
    StateFileError (damaged) when a longer one does not: only its head is read."""
    head = _head(prefix)
    if head is None and not whole:
        raise StateFileError("not the stored state of a run: its day and run do not open its "
                             "first {} bytes".format(_HEAD_BYTES), True)
    return head


def _check_end(source):
    """Refuses, from its last bytes, a file that does not end as a JSON object does: one cut
    short, or grown past its end (a sparse tail of zeros), is not read whole."""
    try:
        source.seek(-64, os.SEEK_END)
    except OSError as exc:
        raise _cannot_read(exc) from None
    tail = _read(source, 64).rstrip(b" \t\r\n")
    if not tail.endswith(b"}"):
        raise StateFileError("not the stored state of a run: it ends with the byte 0x{:02x}, not "
                             "with the end of its states".format(tail[-1] if tail else 0x20),
                             True)


def read(persist_path):
    """The StoredRun the persist folder holds, checked whole, with its parts' states and its
    bytes; None when it holds none. StateFileError when its file is no plain file, cannot be
    read, does not open with its day and run (found from its head alone, so that no more of a
    file that is no state is read) or is no stored state."""
    source = _open(persist_path)
    if source is None:
        return None
    with source:
        prefix = _read(source, _HEAD_BYTES + 1)
        _prefix_run(prefix, len(prefix) <= _HEAD_BYTES)
        state = prefix
        if len(prefix) > _HEAD_BYTES:
            _check_end(source)
            source.seek(0)
            state = _read(source, None)
    try:
        stored = parse(state)
    except MemoryError:
        raise StateFileError("cannot be read: it holds {} bytes, more than this process can "
                             "hold".format(len(state)), False) from None
    except ValueError as exc:
        raise StateFileError(str(exc), True) from None
    stored.raw = state
    return stored


def read_head(persist_path):
    """The StoredRun the persist folder holds, its day and run only (its `states` None), read
    from the first bytes of the file whatever the size of the rest; None when it holds none.
    StateFileError as for `read`: a file that ends within those bytes is read as `read` reads it,
    and so is refused in the same words."""
    source = _open(persist_path)
    if source is None:
        return None
    with source:
        prefix = _read(source, _HEAD_BYTES + 1)
    whole = len(prefix) <= _HEAD_BYTES
    head = _prefix_run(prefix, whole)
    if head is not None:
        return head
    # a small file written otherwise, or damaged: the whole of it tells what it is
    try:
        return parse(prefix)
    except ValueError as exc:
        raise StateFileError(str(exc), True) from None


def _head(prefix):
    """The StoredRun of the day and run that open a state, without its states; None when the
    prefix does not open with them."""
    try:
        text = codecs.getincrementaldecoder("utf-8")().decode(prefix[:_HEAD_BYTES])
    except UnicodeDecodeError:
        return None
    decoder, fields, at = json.JSONDecoder(object_pairs_hook=_one_each), {}, _blank(text, 0)
    if not text.startswith("{", at):
        return None
    at += 1
    try:
        while True:
            key, at = decoder.raw_decode(text, _blank(text, at))
            at = _blank(text, at)
            if not isinstance(key, str) or not text.startswith(":", at):
                return None
            if key == "states":
                break
            if key in fields:
                raise _repeated(key)
            fields[key], at = decoder.raw_decode(text, _blank(text, at + 1))
            at = _blank(text, at)
            if not text.startswith(",", at):
                return None
            at += 1
        if "day" not in fields or "run" not in fields:  # (its keys in another order: by hand)
            return None
        day = _day_of(fields)
        return StoredRun(day, None, _definition(fields, day))
    except _NotWhole as exc:
        raise StateFileError(str(exc), True) from None
    except (ValueError, RecursionError):  # (JSON cut short by the end of the prefix, or damaged)
        return None


def _blank(text, at):
    while at < len(text) and text[at] in " \t\n\r":
        at += 1
    return at
