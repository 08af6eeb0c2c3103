"""The runner's state file: one whole day of a run's state, with what defines the run, in the one
file ``run`` of its persist folder.

The file holds the UTF-8 bytes of a JSON object, its keys in order: "day" (YYYY-MM-DD); "run",
what defines the run: "id" (drawn when the run starts, kept by its resumes), "start" and "end"
(its first and last day, YYYY-MM-DD), "cash" (its starting cash), "bundle" (the digest of its
bundle's data), "bundle_folder" (the absolute path of its bundle folder, null for the command's
default bundle) and "strategy" (the absolute path of its strategy file); and "states", the name
of each part of the run to its state in base 64 (a part with nothing to store has no entry).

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
import binascii
import codecs
import datetime
import json
import os

from tavril.plain_file import NotPlainFile, entry_kind, open_plain

__all__ = ["STATE_KEY", "StoredRun", "RunState", "StateFileError", "read", "read_head",
           "check", "parse", "entry_kind"]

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
    bundle, its bundle folder (None for the command's default bundle) and its strategy file. A
    state stored without one of these has it None (and `recorded` False when it holds neither
    the strategy nor the bundle folder)."""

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
        self.recorded = "strategy" in definition
        self.raw = None  # the bytes of the state, when it was read whole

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


# (RecursionError: JSON nested deeper than the decoder goes)
_CHECKED = (ValueError, KeyError, TypeError, AttributeError, binascii.Error, RecursionError)


def parse(state):
    """The StoredRun of a whole stored state; ValueError when it is not one."""
    if not state:
        raise ValueError("the file is empty")
    try:
        document = json.loads(state.decode("utf-8"))
        day = datetime.date.fromisoformat(document["day"])
        states = {name: base64.b64decode(text.encode("ascii"), validate=True)
                  for name, text in document["states"].items()}
        definition = _definition(document.get("run"))
    except _CHECKED as exc:
        raise ValueError("not the stored state of a run ({}: {})".format(
            type(exc).__name__, exc)) from None
    return StoredRun(day, states, definition)


def _definition(stored):
    """What defines a stored run, from the "run" object of its state: {} for a state stored
    without one; days as dates, the cash as a float."""
    if stored is None:
        return {}
    definition = dict(stored)
    cash = definition["cash"]
    if not isinstance(cash, (int, float)) or isinstance(cash, bool):
        raise TypeError("the run's cash is {!r}".format(cash))
    definition["cash"] = float(cash)
    definition["start"] = datetime.date.fromisoformat(definition["start"])
    if definition.get("end") is not None:
        definition["end"] = datetime.date.fromisoformat(definition["end"])
    if not isinstance(definition["bundle"], str):
        raise TypeError("the run's bundle is {!r}".format(definition["bundle"]))
    for key in ("id", "strategy", "bundle_folder"):
        if not isinstance(definition.get(key, ""), (str, type(None))):
            raise TypeError("the run's {} is {!r}".format(key, definition[key]))
    return definition


def _path(persist_path):
    return os.path.join(persist_path, STATE_KEY)


def _cannot_read(exc):
    return StateFileError("cannot be read: {}".format(exc.strerror or exc), False)


def _open(persist_path):
    """The state file of the persist folder, opened for reading as a plain file (through a
    symbolic link, too), or None when there is none. Anything else there is refused before it is
    opened, and opened without waiting, then looked at again (``open_plain``): StateFileError,
    not damaged."""
    path = _path(persist_path)
    try:
        return open_plain(path)
    except NotPlainFile as exc:
        raise StateFileError(str(exc), False) from None
    except (FileNotFoundError, NotADirectoryError) as exc:
        if os.path.islink(path):  # a link to nothing is there, and is no state
            raise _cannot_read(exc) from None
        return None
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
    decoder, fields, at = json.JSONDecoder(), {}, _blank(text, 0)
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
            fields[key], at = decoder.raw_decode(text, _blank(text, at + 1))
            at = _blank(text, at)
            if not text.startswith(",", at):
                return None
            at += 1
        return StoredRun(datetime.date.fromisoformat(fields["day"]), None,
                         _definition(fields.get("run")))
    except _CHECKED:
        return None


def _blank(text, at):
    while at < len(text) and text[at] in " \t\n\r":
        at += 1
    return at
