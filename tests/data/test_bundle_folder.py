"""The bundle folder as a run takes it: the file at fault named, the instrument records and line
maps checked as the engine reads them, the calendar checked, the digest of the data the stores
read."""
import json
import os
import pickle
import re
import shutil
import signal

import pytest

from support.bundles import RETYPED, retype, standard_bundle  # noqa: F401 (a fixture)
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

    # what no store reads is no part of the bundle: a note beside the tables, a file beside a
    # column's chunks that bcolz never reads as one, a pipe, a link to a device or to nothing, none
    # of them opened
    (copy / "NOTES.txt").write_text("stopped on 2018-03-01")
    (copy / "stocks.bcolz" / "close" / "data" / "__099.blp").write_bytes(b"stale")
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


def test_columns_are_read_in_any_type_that_holds_their_values_and_refused_in_another(copy):
    # days, times and numbers in other types open as the writer's; days said to be floats are
    # refused, naming the file and the type, before a chunk is read
    for changes in RETYPED.values():
        retype(copy, changes)
    bundle_folder.open_source(str(copy))
    storage = copy / "trading_dates.bcolz" / "meta" / "storage"
    storage.write_text(json.dumps(dict(json.loads(storage.read_text()), dtype="<f8")))
    with pytest.raises(bundle_folder.BundleFileError, match="^the bundle file {} cannot be used: the "
                       "array stores float64; its reader reads an array, each value a day \\(YYYYMMDD\\) "
                       "of an integer type$".format(re.escape(str(storage)))):
        bundle_folder.open_source(str(copy))


def test_every_entry_has_the_store_the_data_source_opens_it_with(standard_bundle):
    stores = bundle_reader.BaseDataSource.__stores__
    assert [entry for entry, _, _ in stores] == list(bundle_folder.ENTRIES)
    source = bundle_reader.BaseDataSource(standard_bundle)
    kept = [store for name, store in vars(source).items() if name != "_day_bars"
            and not callable(store)] + list(source._day_bars)
    assert sorted(type(store).__name__ for store in kept) == sorted(
        store for _, store, _ in stores)


def _change_records(folder, change):
    """Stores the instrument list as `change` leaves it, given the records by id, or as the list
    it returns."""
    path = folder / "instruments.pk"
    records = pickle.loads(path.read_bytes())
    changed = change({record["order_book_id"]: record for record in records})
    path.write_bytes(pickle.dumps(changed if isinstance(changed, list) else records))


# Changes of the standard bundle's instrument records, and what the refusal says; None where the
# engine reads nothing that would fail or mislead, and the bundle opens.
RECORD_CHANGES = [
    (lambda r: r["600000.XSHG"].pop("sector_code"), "record 1 (600000.XSHG) has no sector_code"),
    (lambda r: r["000001.XSHE"].update(industry_code=("J", 66)),
     "record 0 (000001.XSHE) has the industry_code ('J', 66) (tuple), which is no text"),
    (lambda r: r["IF1803"].update(margin_rate="0.12"),
     "record 9 (IF1803) has the margin_rate '0.12', which is no number"),
    (lambda r: r["RB1805"].pop("underlying_symbol"), "record 12 (RB1805) has no underlying_symbol"),
    (lambda r: r["IF1806"].pop("maturity_date"), "record 10 (IF1806) has no maturity_date"),
    (lambda r: r["110022.OF"].update(fund_type=None),
     "record 15 (110022.OF) has the fund_type None, which is no text"),
    (lambda r: r["SSE180.INDX"].pop("symbol"), "record 8 (SSE180.INDX) has no symbol"),
    (lambda r: r["000300.XSHG"].pop("de_listed_date"), "record 5 (000300.XSHG) has no "
                                                       "de_listed_date"),
    # the look-ups keep one record per id
    (lambda r: list(r.values()) + [dict(r["000001.XSHE"], type="INDX")],
     "records 0 and 17 both have the order_book_id 000001.XSHE"),
    # a field named as what the record has of its own would replace it, or hide behind it
    (lambda r: r["000001.XSHE"].update(days_from_listed=3),
     "record 0 (000001.XSHE) has the field days_from_listed, which names a method of the "
     "instrument record"),
    (lambda r: r["IF1803"].update(_fix_date="2018-01-02"),
     "record 9 (IF1803) has the field _fix_date, which names a method of the instrument record"),
    (lambda r: r["000300.XSHG"].update(DEFAULT_LISTED_DATE="0000-00-00"),
     "record 5 (000300.XSHG) has the field DEFAULT_LISTED_DATE, which names an attribute of the "
     "instrument record"),
    (lambda r: r["110022.OF"].update(listing=False),
     "record 15 (110022.OF) has the field listing, which names a property of the instrument "
     "record"),
    (lambda r: r["600000.XSHG"].update(__repr__="x"),
     "record 1 (600000.XSHG) has the field __repr__, which names a method of the instrument "
     "record"),
    # the continuous contract never expires, and a symbol that two records share is looked up as
    # the later one's (the indexes take theirs back); a field that the record has not of its own
    # is carried along
    (lambda r: r["IF88"].pop("maturity_date"), None),
    (lambda r: r["600000.XSHG"].update(symbol="平安银行"), None),
    (lambda r: r["600000.XSHG"].update(days_listed=3, _listing="x"), None),
]


@pytest.mark.parametrize("change, message", RECORD_CHANGES)
def test_each_field_the_engine_reads_has_its_form(copy, change, message):
    _change_records(copy, change)
    if message is None:
        bundle_folder.open_source(str(copy))
        return
    with pytest.raises(bundle_folder.BundleError) as refused:
        bundle_folder.open_source(str(copy))
    assert str(refused.value) == "the bundle file {} cannot be used: {}".format(
        copy / "instruments.pk", message)


def _span(order_book_id, rows):
    """The change of an attribute file that gives `order_book_id` the `rows`."""
    def change(text):
        attrs = json.loads(text)
        attrs["line_map"][order_book_id] = rows
        return json.dumps(attrs)
    return change


def _change_line_map(folder, table, order_book_id, rows):
    path = folder / table / "__attrs__"
    path.write_text(_span(order_book_id, rows)(path.read_text()))


def test_line_maps_share_no_rows_and_an_empty_span_holds_none(copy):
    _change_line_map(copy, "suspended_days.bcolz", "000003.XSHE", [1, 1])
    bundle_folder.open_source(str(copy))
    _change_line_map(copy, "split_factor.bcolz", "600000.XSHG", [1, 3])
    with pytest.raises(bundle_folder.BundleError, match=re.escape(
            "the bundle file {}/split_factor.bcolz/__attrs__ cannot be used: its line_map gives "
            "000001.XSHE the rows 0 to 2 and 600000.XSHG the rows 1 to 3, which overlap".format(
                copy))):
        bundle_folder.open_source(str(copy))


# Attribute files of tables whose store reads a line map, as each change makes their text from
# the written one, and what the refusal says: every store's table, what json.loads gives that is
# no map of ids to rows, and an id named twice (the store would keep its last span).
ATTRIBUTE_CHANGES = [
    ("stocks.bcolz", lambda text: '{"line_map": null}', "its line_map is None, not a map of ids "
                                                        "to rows"),
    ("suspended_days.bcolz", lambda text: '{"line_map": [["000001.XSHE", [0, 1]]]}',
     "its line_map is [['000001.XSHE', [0, 1]]] (list), not a map of ids to rows"),
    ("original_dividends.bcolz", lambda text: "[]", "it holds list, not a JSON object of "
                                                    "attributes"),
    ("split_factor.bcolz", lambda text: "1", "it holds int, not a JSON object of attributes"),
    ("ex_cum_factor.bcolz", lambda text: '"x"', "it holds str, not a JSON object of attributes"),
    ("non_redeemable_days.bcolz", lambda text: "null", "it holds NoneType, not a JSON object of "
                                                       "attributes"),
    ("stocks.bcolz", lambda text: text.replace('{"line_map": {', '{"line_map": {"600000.XSHG": '
                                               '[0, 0], ', 1),
     "its line_map names 600000.XSHG more than once"),
    ("stocks.bcolz", lambda text: '{"line_map": {}, ' + text[1:],
     "it gives its line_map more than once"),
    # another key repeated first; other attributes, a colon in a text
    ("st_stock_days.bcolz", lambda text: '{"x": 1, "x": 2, "line_map": {}, ' + text[1:],
     "it gives its line_map more than once"),
    ("split_factor.bcolz", lambda text: '{"note": "a:b", ' + text[1:].replace(
        "{", '{"600000.XSHG": [0, 0], ', 1), "its line_map names 600000.XSHG more than once"),
    ("stocks.bcolz", _span("600000.XSHG", [2, 1]), "its line_map gives 600000.XSHG the rows 2 to "
                                                   "1, outside the table's 264 rows"),
    ("stocks.bcolz", _span("600000.XSHG", [-1, 2]), "its line_map gives 600000.XSHG the rows -1 "
                                                    "to 2, outside the table's 264 rows"),
    ("funds.bcolz", _span("510050.XSHG", [0, 1.0]), "its line_map gives 510050.XSHG the rows "
                                                    "[0, 1.0], not two whole numbers"),
    ("funds.bcolz", _span("510050.XSHG", [True, 1]), "its line_map gives 510050.XSHG the rows "
                                                     "[True, 1], not two whole numbers"),
    ("indexes.bcolz", _span("000300.XSHG", [0, 1, 2]), "its line_map gives 000300.XSHG the rows "
                                                       "[0, 1, 2], not two whole numbers"),
]


def test_a_line_map_among_other_attributes_reads(copy):
    # a colon in a text and a key repeated outside the line map: the file is read again, each
    # object's keys seen, and its line map is taken as written
    path = copy / "stocks.bcolz" / "__attrs__"
    line_map = json.loads(path.read_text())["line_map"]
    path.write_text('{"note": "a:b", "x": {"y": 1, "y": 2}, ' + path.read_text()[1:])
    source = bundle_folder.open_source(str(copy))
    stocks = source._day_bars[0]
    assert stocks._index == line_map
    start, end = line_map["600000.XSHG"]
    assert stocks.get_bars("600000.XSHG")["datetime"].tolist() == [
        int(day) * 1000000 for day in stocks._table["date"][start:end]]


@pytest.mark.parametrize("table, change, message", ATTRIBUTE_CHANGES)
def test_a_line_map_is_a_map_of_each_id_once_to_its_rows(copy, table, change, message):
    path = copy / table / "__attrs__"
    path.write_text(change(path.read_text()))
    with pytest.raises(bundle_folder.BundleError) as refused:
        bundle_folder.open_source(str(copy))
    assert str(refused.value) == "the bundle file {} cannot be used: {}".format(path, message)
