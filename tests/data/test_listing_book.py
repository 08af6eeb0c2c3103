import datetime
import inspect
import os
import pickle
import pickletools
import re
import shutil
import subprocess
import sys

import pytest

from support.bundles import standard_bundle, standard_description
from support.pickles import DEEP_KEY, HUGE_CLAIM, behind_a_frame, frame
from tavril.data import bundle_writer as bw
from tavril.data import listing_book
from tavril.data.listing_book import InstrumentStore, PlainUnpickler
from tavril.model.instrument import Instrument


def write(path, value, protocol=pickle.HIGHEST_PROTOCOL):
    path.write_bytes(pickle.dumps(value, protocol=protocol))
    return str(path)


def _descriptors():
    return set(os.listdir("/proc/self/fd"))


@pytest.fixture
def left_open():
    """The file descriptors opened since the test began and still open: the store closes its
    file on every way out."""
    before = _descriptors()
    return lambda: _descriptors() - before


class Marker(object):
    pass


class Runs(object):
    """Unpickling this would call os.system."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return os.system, (self.command,)


def test_module_and_class_layout():
    assert [name for name in vars(listing_book) if not name.startswith("__")] == [
        "pickle", "Instrument", "PlainUnpickler", "InstrumentStore"]
    assert PlainUnpickler.__bases__ == (pickle.Unpickler,)
    assert InstrumentStore.__bases__ == (object,)
    assert [name for name in vars(InstrumentStore) if not name.startswith("__")] == [
        "get_all_instruments"]
    assert str(inspect.signature(InstrumentStore)) == "(f)"


def test_standard_file_gives_one_record_per_dict_in_file_order(standard_bundle):
    store = InstrumentStore(os.path.join(standard_bundle, bw.INSTRUMENTS))
    records = store.get_all_instruments()
    description = standard_description()
    assert list(vars(store)) == ["_instruments"]
    assert records is store.get_all_instruments() and type(records) is list
    assert [type(r) for r in records] == [Instrument] * len(description.instruments)
    assert [r.order_book_id for r in records] == [d["order_book_id"] for d in description.instruments]
    first = records[0]
    assert vars(first).keys() == description.instruments[0].keys()
    assert first.listed_date == datetime.datetime(1991, 4, 3)
    assert first.de_listed_date == datetime.datetime(2999, 12, 31)
    future = next(r for r in records if r.order_book_id == "IF1803")
    assert future.maturity_date == datetime.datetime(2018, 3, 16) and future.margin_rate == 0.12


def test_records_keep_every_key_and_lack_the_missing_ones(tmp_path):
    path = write(tmp_path / "i.pk", [
        {"order_book_id": "A", "listed_date": "0000-00-00", "de_listed_date": "0000-00-00",
         "extra": [1, (2.5, None)], "flag": True},
        {"order_book_id": "A", "symbol": "second"},
    ])
    first, second = InstrumentStore(path).get_all_instruments()
    assert first.listed_date == datetime.datetime(1990, 1, 1)
    assert first.de_listed_date == datetime.datetime(2999, 12, 31)
    assert first.extra == [1, (2.5, None)] and first.flag is True
    assert second.symbol == "second"
    with pytest.raises(AttributeError):
        second.listed_date


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_values_load_under_every_protocol(tmp_path, protocol):
    shared = ["s", (1, "s")]  # stored once, fetched from the memo after
    records = [{"order_book_id": "X", "n": 2 ** 70, "f": -0.5, "t": ("a", [True]), "none": None,
                "keyed": {"a": shared, "\u5e73": (shared, shared)},
                "note": "x" * 70000},  # from protocol 4 on written outside any frame
               # enough records for the stream to take several frames from protocol 4 on
               *({"order_book_id": str(n), "symbol": "{:040}".format(n)} for n in range(3000))]
    path = write(tmp_path / "i.pk", records, protocol)
    if protocol >= 4:
        with open(path, "rb") as stream:
            assert sum(op.name == "FRAME" for op, _, _ in pickletools.genops(stream)) > 1
    loaded = InstrumentStore(path).get_all_instruments()
    assert [vars(record) for record in loaded] == records


def test_empty_list_gives_an_empty_catalogue(tmp_path):
    assert InstrumentStore(write(tmp_path / "i.pk", [])).get_all_instruments() == []


@pytest.mark.parametrize("value", [
    [{"order_book_id": "A", "listed_date": datetime.date(2018, 1, 2)}],
    [{"order_book_id": "A", "kind": Marker}],
    [Marker()],
    [{"order_book_id": "A", "ids": {1}}],  # a set is a class call below protocol 4
])
def test_a_stream_that_names_a_class_is_refused_and_the_file_closed(tmp_path, left_open, value):
    path = write(tmp_path / "i.pk", value, protocol=2)
    with pytest.raises(pickle.UnpicklingError, match="plain values only"):
        InstrumentStore(path)
    assert not left_open()


def test_a_stream_that_would_run_a_function_runs_nothing(tmp_path):
    marker = tmp_path / "ran"
    path = write(tmp_path / "i.pk", [{"order_book_id": "A", "x": Runs("touch " + str(marker))}])
    with pytest.raises(pickle.UnpicklingError):
        InstrumentStore(path)
    assert not marker.exists()


@pytest.mark.parametrize("content, error", [
    (pickle.dumps([{"order_book_id": "A"}])[:-3], (EOFError, pickle.UnpicklingError)),
    (b"not a pickle", pickle.UnpicklingError),
    (pickle.dumps(5), TypeError),
    (pickle.dumps(["A"]), TypeError),
    (pickle.dumps([{"order_book_id": "A", "listed_date": "2018-01"}]), ValueError),
    (pickle.dumps([{"order_book_id": "B"}, {"order_book_id": "A", "de_listed_date": "x-y-z"}]),
     ValueError),
])
def test_bad_files_fail_the_construction_after_closing_the_file(tmp_path, left_open, content,
                                                               error):
    path = tmp_path / "i.pk"
    path.write_bytes(content)
    with pytest.raises(error):
        InstrumentStore(str(path))
    assert not left_open()


def _count(opcode, claimed, width=8):
    return b"\x80\x05" + opcode + claimed.to_bytes(width, "little") + b"abc"


# Streams that the unpickler would trust: a count it would make an object of before reading, a
# memo index it would size its memo by, tuple keys it would hash by recursion (deeper than a stack
# holds, or one tuple shared at every level), a stack no pickler leaves, a key the dict refuses,
# and a code that names a class through the extension registry.
CRAFTED = [
    (_count(b"\x8e", 1 << 62), "pickle data was truncated: the opcode at byte 2 claims "
                               "4611686018427387904 bytes where 3 are left"),
    (_count(b"\x96", 1 << 40), "pickle data was truncated: the opcode at byte 2 claims "
                               "1099511627776 bytes where 3 are left"),
    (_count(b"B", (1 << 31) - 1, 4), "pickle data was truncated: the opcode at byte 2 claims "
                                     "2147483647 bytes where 3 are left"),
    (_count(b"\x95", 1 << 40), "pickle data was truncated"),
    (b"\x80\x02]r\xff\xff\xff\xff.", "pickle data is damaged: the opcode at byte 3 stores at memo "
                                    "entry past the data's length after 0 entries"),
    (b"(lp1099511627776\n.", "pickle data is damaged: the opcode at byte 2 stores at memo entry "
                             "past the data's length after 0 entries"),
    (b"\x80\x04}" + b")" + b"\x85" * 1000 + b"K\x01s.",
     "pickle data is damaged: the opcode at byte 1003 nests tuples more than 1000 deep"),
    (b"\x80\x04}" + b")" + b"2\x86" * 16 + b"K\x01s.", "the instrument file keys its dicts and "
                                                   "sets by text only; the opcode at byte 38 "
                                                   "gives a key of type tuple"),
    (b"\x80\x04" + b"N" * ((1 << 20) + 1) + b".", "pickle data is damaged: the opcode at byte "
                                                  "1048578 leaves more than 1048576 values and "
                                                  "marks on the stack"),
    (b"\x80\x04]\x8c\x01aK\x01s.", "pickle data is damaged: TypeError: list indices must be "
                                  "integers or slices, not str"),
    (b"\x80\x02\x82\x01.", "plain values only; it names an extension code"),
]


# Streams whose frames the unpickler would read otherwise than the walk that looks them over,
# refused as the pickle module refuses them when it reads frames itself: a frame that ends inside
# an argument or a line (the unpickler would read it from the bytes after the frame, which claim
# 2**60 bytes or hide a key a million tuples deep), and a frame that starts inside another.
FRAMES = [
    (HUGE_CLAIM, "pickle data is damaged: the opcode at byte 11 reads past the end of its frame at "
                 "byte 16"),
    (behind_a_frame(DEEP_KEY), "pickle data is damaged: the opcode at byte 11 reads past the end "
                               "of its frame at byte 15"),
    (b"\x80\x04" + frame(b"I1") + b"2\n.", "pickle data is damaged: the opcode at byte 11 reads "
                                          "past the end of its frame at byte 13"),
    (b"\x80\x05" + frame(b"\x8c\x05ab") + b"cde.", "pickle data is damaged: the opcode at byte 11 "
                                                 "reads past the end of its frame at byte 15"),
    (b"\x80\x05" + frame(frame(b"N") + b"N."), "pickle data is damaged: the opcode at byte 11 "
                                               "starts a frame before the frame that ends at byte "
                                               "23 is used up"),
]


@pytest.mark.parametrize("content, message", CRAFTED + FRAMES)
def test_a_stream_is_looked_over_before_anything_is_made_of_it(tmp_path, content, message):
    path = tmp_path / "i.pk"
    path.write_bytes(content)
    with pytest.raises(pickle.UnpicklingError, match=re.escape(message)):
        InstrumentStore(str(path))
    if (content, message) in FRAMES:
        with pytest.raises(pickle.UnpicklingError, match="frame"):
            pickle._loads(content)  # the pickle module reading frames itself


def test_a_frame_may_start_where_the_last_one_ends_and_opcodes_follow_frames(tmp_path):
    # the second frame's opcode and length end the first frame; STOP follows the second
    content = b"\x80\x05" + frame(b"]" + frame(b"(\x8c\x01aNe")[:9]) + b"(\x8c\x01aNe."
    path = tmp_path / "i.pk"
    path.write_bytes(content)
    assert pickle._loads(content) == ["a", None]
    assert PlainUnpickler.load_file(str(path)) == ["a", None]


# Keys other than text, in a record or further in, each under a protocol that writes it without
# naming a class: the unpickler would hash each as it is set, numbers into hashes that many share
# (2**61 - 1 and its multiples all hash to 0), a tuple through every tuple inside it.
KEYS = [
    ([{2 ** 61 - 1: 1, 2 * (2 ** 61 - 1): 2}], 5, "int"),
    ([{"order_book_id": "A", "m": {("a", 1): "x"}}], 5, "tuple"),
    ([{"order_book_id": "A", "m": {frozenset({"a"}): "x"}}], 5, "frozenset"),
    ([{"order_book_id": "A", "m": {b"a": "x"}}], 5, "bytes"),
    ([{"order_book_id": "A", "m": [{None: "x"}]}], 0, "NoneType"),
    ([{"order_book_id": "A", "m": {1.5: "x"}}], 0, "float"),
    ([{True: "x"}], 0, "bool"),
    ([{10 ** 4000: "x"}], 2, "int"),
    ([{"order_book_id": "A", "m": {1, 2}}], 5, "int"),  # a set's members are its keys
    ([{"order_book_id": "A", "m": frozenset({(1,)})}], 5, "tuple"),
]


@pytest.mark.parametrize("value, protocol, kind", KEYS)
def test_a_key_that_is_no_text_is_refused_before_it_is_hashed(tmp_path, value, protocol, kind):
    refused = ("the instrument file keys its dicts and sets by text only; the opcode at byte "
               "[0-9]+ gives a key of type {}$".format(kind))
    with pytest.raises(pickle.UnpicklingError, match=refused):
        InstrumentStore(write(tmp_path / "i.pk", value, protocol))


# The text lines of an INT key: the unpickler reads a line of two characters that reads whole as
# 0 or 1 as a bool, any other as an int.
@pytest.mark.parametrize("line, kind", [(b"01", "bool"), (b" 1", "bool"), (b"+1", "bool"), (b"-0", "bool"),
                                        (b"\t0", "bool"), (b"-1", "int"), (b"1", "int"), (b"001", "int")])
def test_a_key_of_a_text_int_is_named_as_the_unpickler_makes_it(tmp_path, line, kind):
    content = b"(l(dI" + line + b"\nS'x'\nsa."
    assert type(next(iter(pickle.loads(content)[0]))).__name__ == kind
    path = tmp_path / "i.pk"
    path.write_bytes(content)
    with pytest.raises(pickle.UnpicklingError, match="gives a key of type {}$".format(kind)):
        InstrumentStore(str(path))


def test_sets_of_text_load(tmp_path):
    records = [{"order_book_id": "A", "tags": {"a", "b"}, "frozen": frozenset({"c"})}]
    assert vars(InstrumentStore(write(tmp_path / "i.pk", records)).get_all_instruments()[0]) == \
        records[0]


def test_a_pipe_or_a_device_is_refused_unread_by_the_store_and_the_data_source(standard_bundle,
                                                                              tmp_path):
    bundle = tmp_path / "bundle"
    shutil.copytree(standard_bundle, bundle)
    (bundle / bw.INSTRUMENTS).unlink()
    os.mkfifo(bundle / bw.INSTRUMENTS)
    # in a child: a store that waited on the pipe would wait for ever
    code = """if True:
        import sys
        from tavril.data.bundle_reader import BaseDataSource
        from tavril.data.listing_book import InstrumentStore
        for make, path in ((InstrumentStore, sys.argv[1] + "/instruments.pk"),
                           (InstrumentStore, "/dev/zero"), (BaseDataSource, sys.argv[1])):
            try:
                make(path)
            except ValueError as exc:
                print(exc)
        """
    done = subprocess.run([sys.executable, "-P", "-c", code, str(bundle)], capture_output=True,
                          text=True, timeout=120)
    pipe = "the instrument file '{}' is not a plain file".format(bundle / bw.INSTRUMENTS)
    assert done.stdout.splitlines() == [
        pipe, "the instrument file '/dev/zero' is not a plain file", pipe], done.stderr


def test_missing_file_is_the_host_file_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        InstrumentStore(str(tmp_path / "nothing.pk"))


def test_record_class_is_read_at_call_time(tmp_path, monkeypatch):
    monkeypatch.setattr(listing_book, "Instrument", lambda d: ("wrapped", d))
    assert InstrumentStore(write(tmp_path / "i.pk", [{"a": 1}])).get_all_instruments() == [
        ("wrapped", {"a": 1})]
