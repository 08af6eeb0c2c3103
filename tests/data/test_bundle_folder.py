"""The bundle folder as a run takes it: the file at fault named, the calendar checked, the digest
of the data the stores read."""
import os
import shutil
import signal

import pytest

from support.bundles import standard_bundle  # noqa: F401 (a fixture)
from tavril.data import bundle_folder, bundle_reader


@pytest.fixture
def copy(standard_bundle, tmp_path):
    folder = tmp_path / "bundle"
    shutil.copytree(standard_bundle, folder)
    return folder


def _within(seconds, work):
    """work(), failing once `seconds` have passed: a guard against a read that waits or never
    ends."""
    def expired(*_):
        raise TimeoutError("no answer within {} s".format(seconds))
    saved = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        return work()
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, saved)


def test_the_digest_covers_what_the_stores_read_through_links_and_nothing_else(standard_bundle,
                                                                               copy, tmp_path):
    digest = bundle_folder.digest(standard_bundle)
    assert bundle_folder.digest(copy) == digest  # the data, not the folder
    (copy / ".DS_Store").write_bytes(b"finder")
    (copy / "stocks.bcolz" / "close" / ".DS_Store").write_bytes(b"finder")
    assert bundle_folder.digest(copy) == digest

    # a column folder that is a link is read through it, and so is digested
    column = copy / "stocks.bcolz" / "close"
    shutil.move(column, tmp_path / "close")
    column.symlink_to(tmp_path / "close", target_is_directory=True)
    (tmp_path / "close" / "loop").symlink_to(copy / "stocks.bcolz", target_is_directory=True)
    assert bundle_folder.digest(copy) == digest  # a link back up is walked once
    os.unlink(tmp_path / "close" / "loop")

    # what no store reads is no part of the bundle: a note beside the tables, a stale chunk past
    # a column's chunks, a pipe, a link to a device or to nothing, none of them opened
    (copy / "NOTES.txt").write_text("stopped on 2018-03-01")
    (copy / "stocks.bcolz" / "close" / "data" / "__99.blp").write_bytes(b"stale")
    os.mkfifo(copy / "stocks.bcolz" / "pipe")
    (copy / "stocks.bcolz" / "close" / "zero").symlink_to("/dev/zero")
    (copy / "indexes.bcolz" / "gone").symlink_to(tmp_path / "nothing")
    assert _within(20, lambda: bundle_folder.digest(copy)) == digest

    chunk = sorted((tmp_path / "close" / "data").iterdir())[0]
    data = bytearray(chunk.read_bytes())
    data[-1] ^= 1
    chunk.write_bytes(bytes(data))
    assert bundle_folder.digest(copy) != digest


def test_a_damaged_file_is_named_and_a_fault_of_the_engine_is_not_taken_for_one(copy,
                                                                               monkeypatch):
    (copy / "split_factor.bcolz" / "__rootdirs__").write_text("{")
    with pytest.raises(bundle_folder.BundleError, match="the bundle file {} cannot be read: it "
                       "does not hold ASCII JSON: JSONDecodeError".format(
                           copy / "split_factor.bcolz" / "__rootdirs__")):
        bundle_folder.open_source(str(copy))

    def fault(*args):
        raise RuntimeError("a fault of the engine")
    monkeypatch.setattr(bundle_reader, "InstrumentStore", fault)
    with pytest.raises(RuntimeError, match="a fault of the engine"):
        bundle_folder.open_source(str(copy))


def test_every_entry_has_the_store_the_data_source_opens_it_with(standard_bundle):
    stores = bundle_reader.BaseDataSource.__stores__
    assert [entry for entry, _, _ in stores] == list(bundle_folder.ENTRIES)
    source = bundle_reader.BaseDataSource(standard_bundle)
    kept = [store for name, store in vars(source).items() if name != "_day_bars"
            and not callable(store)] + list(source._day_bars)
    assert sorted(type(store).__name__ for store in kept) == sorted(
        store for _, store, _ in stores)
