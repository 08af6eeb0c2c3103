"""The runner's state file: written whole, read whole, and its head read alone."""
import base64
import datetime as dt
import json
import pickle
import re

import pytest

from tavril import state_file


class Part(object):
    def __init__(self, state=b""):
        self.state = state

    def get_state(self):
        return self.state

    def set_state(self, state):
        self.state = state


DEFINITION = {"id": "0123456789abcdef", "start": "2018-01-02", "end": "2018-01-31",
              "cash": 500000, "bundle": "sha256:00", "bundle_folder": "/b/\u00e9\"\\",
              "strategy": "/s.py"}


# the parts every run stores, as a run with nothing bought and no context attributes stores them
PARTS = [("universe", Part(b"[]")), ("account", Part(b'{"positions": {}, "total_cash": 1.5}')),
         ("core", Part(b"{}")), ("context", Part(pickle.dumps({})))]


def write(folder, data):
    folder.mkdir(exist_ok=True)
    (folder / state_file.STATE_KEY).write_bytes(data)
    return str(folder)


def test_a_state_is_put_back_whole_and_its_head_reads_alone(tmp_path):
    large = Part(pickle.dumps({"data": bytes(range(256)) * 40000}))  # a context of 10 MB
    written = state_file.RunState([("context", large), ("empty", Part())] + PARTS[:3], DEFINITION)
    written.day = dt.date(2018, 1, 3)
    data = written.get_state()
    folder = write(tmp_path / "p", data)

    head = state_file.read_head(folder)
    assert (head.day, head.id, head.end, head.cash, head.bundle_folder, head.states) == (
        dt.date(2018, 1, 3), DEFINITION["id"], dt.date(2018, 1, 31), 500000.0, "/b/\u00e9\"\\",
        None)
    stored = state_file.read(folder)
    assert stored.states == {"context": large.state, "universe": b"[]", "core": b"{}",
                             "account": PARTS[1][1].state} and stored.raw == data
    back = Part()
    state_file.RunState([("context", back)], DEFINITION).set_state(data)
    assert back.state == large.state

    # the head does not wait for the states: damaged ones are found only by the whole read
    cut = write(tmp_path / "cut", data[:len(data) // 2])
    assert state_file.read_head(cut).day == dt.date(2018, 1, 3)
    with pytest.raises(state_file.StateFileError, match="not the stored state") as damaged:
        state_file.read(cut)
    assert damaged.value.damaged


def encoded(parts):
    return {name: base64.b64encode(part.state).decode("ascii") for name, part in parts}


# a state stored before runs recorded their files: its record holds three fields
WHOLE = {"day": "2018-01-04", "run": {"start": "2018-01-02", "cash": 1, "bundle": "sha256:00"},
         "states": encoded(PARTS)}


def edited(**fields):
    return json.dumps(dict(WHOLE, **fields)).encode()


class Behind(str):
    """What is wrong with a file behind its day and run: its head reads, and only the whole file
    is refused."""


@pytest.mark.parametrize("data, day", [
    # written by hand, its keys in another order: the whole file tells
    (json.dumps(dict(reversed(WHOLE.items()))).encode(), dt.date(2018, 1, 4)),
    # stored before runs had a record, or with none: not whole
    (json.dumps({"states": {}, "day": "2018-01-04"}).encode(), "it holds no record of the run"),
    (b'{"day": "2018-01-05", "states": {}}', "it holds no record of the run"),
    # a record of this build's form, but not whole
    (edited(run=dict(WHOLE["run"], id="0a")),
     'its record of the run holds no "end", "bundle_folder", "strategy"'),
    (b"", "the file is empty"),
    (b'{"day": "2018-01-0', "not the stored state of a run: it is no JSON text (Unterminated "
                           "string starting at: line 1, column 9)"),
    (b'\xff{"day": "2018-01-02"}', "not the stored state of a run: it is not UTF-8 text (the "
                                   "byte 0xff at 0)"),
    (b"[1, 2]", "not the stored state of a run: it is [1, 2], not a JSON object"),
    # what is wrong is said in the file's own terms: which field, and what it holds
    (b'{"day": "2018-13-01", "run": {}, "states": {}}',
     'it holds "day": "2018-13-01", not a day such as 2018-01-02'),
    (edited(day=20180104), 'it holds "day": 20180104, not a day such as 2018-01-02'),
    (json.dumps({"run": WHOLE["run"], "states": {}}).encode(), 'it holds no "day"'),
    (json.dumps({"day": "2018-01-04", "run": WHOLE["run"]}).encode(),
     'it holds no "states", the states of its parts'),
    (edited(states=[]), Behind("it holds \"states\": [], not an object of its parts' states")),
    (edited(states=dict(WHOLE["states"], core="e30")),
     Behind("its part 'core' holds \"e30\", not base 64 text")),
    (edited(states=dict(WHOLE["states"], core=["e30="])),
     Behind("its part 'core' holds [\"e30=\"], not base 64 text")),
    (edited(states=dict(WHOLE["states"], universe="/w==")),
     Behind("its part 'universe' cannot be put back: it is not UTF-8 text (the byte 0xff at 0)")),
    # a key twice in one object, where a reader could take either value: in the head, and behind
    # it (after the states, and in a part)
    (edited().replace(b'{"day": "2018-01-04"', b'{"day": "2018-01-04", "day": "2018-01-03"'),
     'it holds the key "day" twice in one object'),
    (edited().replace(b'"cash": 1', b'"cash": 1, "cash": 2'),
     'it holds the key "cash" twice in one object'),
    (edited().replace(b'"states": {', b'"states": {"core": "e30=", '),
     Behind('it holds the key "core" twice in one object')),
    (edited()[:-1] + b', "day": "2018-01-03"}',
     Behind('it holds the key "day" twice in one object')),
    (edited(states=dict(WHOLE["states"], **encoded([("core", Part(
        b'{"scheduler": {"last_run_day": "2018-01-04", "last_run_day": "2018-01-04"}}'))]))),
     Behind("its part 'core' cannot be put back: it holds the key \"last_run_day\" twice in one "
            "object")),
])
def test_the_head_of_any_file_reads_as_the_whole_file_does(tmp_path, data, day):
    folder = write(tmp_path / "p", data)
    for read in (state_file.read_head, state_file.read):
        if isinstance(day, Behind) and read is state_file.read_head:
            # the head does not wait for what follows the day and run
            head = read(folder)
            assert (head.day, head.start, head.states) == (dt.date(2018, 1, 4),
                                                           dt.date(2018, 1, 2), None)
        elif isinstance(day, str):
            with pytest.raises(state_file.StateFileError, match=re.escape(day)) as refused:
                read(folder)
            assert refused.value.damaged
        else:
            assert read(folder).day == day


# what a run records as its own, and how it reads back
LATER = dict(WHOLE["run"], id="0a", end="2018-01-31", bundle_folder=None, strategy="/s.py")


@pytest.mark.parametrize("run, states, refused", [
    # the fields that older builds did not write stay optional
    (LATER, {}, None),
    (dict(LATER, last_trading_day="2018-01-31", unsafe=True), {}, None),
    (dict(LATER, cash=0), {}, 'its record of the run holds "cash": 0'),
    (dict(LATER, cash=-1.5), {}, 'its record of the run holds "cash": -1.5'),
    (dict(LATER, id=""), {}, 'its record of the run holds "id": ""'),
    (dict(LATER, last_trading_day=20180131), {},
     'its record of the run holds "last_trading_day": 20180131'),
    # its last trading day against its last day and its day
    (dict(LATER, last_trading_day="2018-02-01"), {}, 'its record of the run holds '
     '"last_trading_day": "2018-02-01", which is not one of the run\'s days, 2018-01-02 to '
     '2018-01-31'),
    (dict(LATER, end="2018-01-04", last_trading_day="2018-01-31"), {}, 'its record of the run '
     'holds "last_trading_day": "2018-01-31", which is not one of the run\'s days'),
    (dict(LATER, last_trading_day="2018-01-03"), {}, "its day 2018-01-04 is not one of the run's "
     "days, which end on its last trading day 2018-01-03"),
    # the scheduler runs every day before it is stored: its last day is the day stored, where it
    # has one (a scheduler that never ran stores none)
    (LATER, {"core": b'{"scheduler": {"last_run_day": "2018-01-04"}}'}, None),
    (LATER, {"core": b'{"scheduler": {}}'}, None),
    (WHOLE["run"], {"core": b'{"scheduler": {"last_run_day": "2018-01-03"}}'}, "its day "
     "2018-01-04 is not the day of its parts: its part 'core' holds the scheduler's last day "
     "2018-01-03"),
    (WHOLE["run"], {"core": b'{"scheduler": {"last_run_day": "2018-01-05"}}'}, "its day "
     "2018-01-04 is not the day of its parts: its part 'core' holds the scheduler's last day "
     "2018-01-05"),
    # every part a run stores
    (WHOLE["run"], {"context": None}, "it holds no state of its part 'context'"),
    (WHOLE["run"], {"core": None}, "it holds no state of its part 'core'"),
    (WHOLE["run"], {"account": b'{"positions": {"A.X": {"quantity": 0, "avg_price": 1.0}}, '
                               b'"total_cash": 1}'},
     "its part 'account' cannot be put back: its position in A.X has the quantity 0, and a flat "
     "position is no entry of the account"),
    (WHOLE["run"], {"account": b'{"positions": {"A.X": {"quantity": 100, "avg_price": "1.0"}}, '
                               b'"total_cash": 1}'},
     "its part 'account' cannot be put back: its position in A.X has the average price \"1.0\""),
    (WHOLE["run"], {"account": b'{"positions": {"A.X": {"quantity": 100}}, "total_cash": 1}'},
     "its part 'account' cannot be put back: its position in A.X has the average price null"),
    (WHOLE["run"], {"account": b'{"positions": {"A.X": {"quantity": 100, "avg_price": 1}}, '
                               b'"total_cash": 1'},
     "its part 'account' cannot be put back: it is no JSON text (Expecting ',' delimiter: byte 73)"),
])
def test_a_state_reads_back_only_as_a_run_stores_it(run, states, refused):
    parts = dict(WHOLE["states"], **encoded((name, Part(state)) for name, state in states.items()
                                            if state is not None))
    for name in [name for name, state in states.items() if state is None]:
        del parts[name]
    data = json.dumps(dict(WHOLE, run=run, states=parts)).encode()
    if refused is None:
        stored = state_file.parse(data)
        assert (stored.last_trading_day, stored.unsafe) == (
            run.get("last_trading_day") and dt.date.fromisoformat(run["last_trading_day"]),
            run.get("unsafe", False))
        return
    with pytest.raises(ValueError, match=re.escape(refused)):
        state_file.parse(data)


def test_a_folder_without_a_state_holds_none_and_one_that_cannot_be_read_says_so(tmp_path):
    assert state_file.read_head(str(tmp_path)) is None
    assert state_file.read(str(tmp_path / "missing")) is None
    linked = tmp_path / "linked"
    linked.mkdir()
    (linked / state_file.STATE_KEY).symlink_to(tmp_path / "nothing")  # a link to nothing
    assert state_file.read_head(str(linked)) is None and state_file.read(str(linked)) is None
    (tmp_path / state_file.STATE_KEY).mkdir()
    for read in (state_file.read_head, state_file.read):
        with pytest.raises(state_file.StateFileError, match="is no plain file: it is a folder") \
                as info:
            read(str(tmp_path))
        assert not info.value.damaged
