"""The runner's state file: written whole, read whole, and its head read alone."""
import datetime as dt
import json
import pickle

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


# the parts whose form a state is checked for, as a run with nothing bought stores them
PARTS = [("universe", Part(b"[]")), ("account", Part(b'{"positions": {}, "total_cash": 1.5}'))]


def write(folder, data):
    folder.mkdir(exist_ok=True)
    (folder / state_file.STATE_KEY).write_bytes(data)
    return str(folder)


def test_a_state_is_put_back_whole_and_its_head_reads_alone(tmp_path):
    large = Part(pickle.dumps({"data": bytes(range(256)) * 40000}))  # a context of 10 MB
    written = state_file.RunState([("context", large), ("empty", Part())] + PARTS, DEFINITION)
    written.day = dt.date(2018, 1, 3)
    data = written.get_state()
    folder = write(tmp_path / "p", data)

    head = state_file.read_head(folder)
    assert (head.day, head.id, head.end, head.cash, head.bundle_folder, head.states) == (
        dt.date(2018, 1, 3), DEFINITION["id"], dt.date(2018, 1, 31), 500000.0, "/b/\u00e9\"\\",
        None)
    stored = state_file.read(folder)
    assert stored.states == {"context": large.state, "universe": b"[]",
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


WHOLE = {"day": "2018-01-04", "run": {"start": "2018-01-02", "cash": 1, "bundle": "sha256:00"},
         "states": {"universe": "W10=", "account": "eyJwb3NpdGlvbnMiOiB7fSwgInRvdGFsX2Nhc2giOiAxfQ=="}}


@pytest.mark.parametrize("data, day", [
    # written by hand, its keys in another order: the whole file tells
    (json.dumps(dict(reversed(WHOLE.items()))).encode(), dt.date(2018, 1, 4)),
    # stored before runs had a record, or with none: not whole
    (json.dumps({"states": {}, "day": "2018-01-04"}).encode(), "it holds no record of the run"),
    (b'{"day": "2018-01-05", "states": {}}', "it holds no record of the run"),
    # a record of this build's form, but not whole
    (json.dumps(dict(WHOLE, run=dict(WHOLE["run"], id="0a"))).encode(),
     'its record of the run holds no "end", "bundle_folder", "strategy"'),
    (b"", "the file is empty"),
    (b'{"day": "2018-01-0', "not the stored state of a run"),
    (b'{"day": "2018-13-01", "run": {}, "states": {}}', "not the stored state of a run"),
    (b'\xff{"day": "2018-01-02"}', "not the stored state of a run"),
    (b"[1, 2]", "not the stored state of a run"),
])
def test_the_head_of_any_file_reads_as_the_whole_file_does(tmp_path, data, day):
    folder = write(tmp_path / "p", data)
    for read in (state_file.read_head, state_file.read):
        if isinstance(day, str):
            with pytest.raises(state_file.StateFileError, match=day):
                read(folder)
        else:
            assert read(folder).day == day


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
