"""Writes small message catalogues in the GNU MO format, as an installation would provide them."""
import pathlib
import struct

HEADER = "Content-Type: text/plain; charset=UTF-8\n"


def write_mo(path, messages):
    """Writes `messages` (English text -> translation) to the catalogue file `path`."""
    entries = sorted({"": HEADER, **messages}.items())
    ids = [k.encode("utf-8") for k, _ in entries]
    strs = [v.encode("utf-8") for _, v in entries]
    count = len(entries)
    ids_table = 7 * 4
    strs_table = ids_table + count * 8
    data = strs_table + count * 8
    offsets, blob = [], b""
    for text in ids + strs:
        offsets.append((len(text), data + len(blob)))
        blob += text + b"\0"
    head = struct.pack("<7I", 0x950412DE, 0, count, ids_table, strs_table, 0, 0)
    tables = b"".join(struct.pack("<2I", *pair) for pair in offsets)
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(head + tables + blob)


def install_catalogue(folder, language, messages):
    """The catalogue of `language` for the domain "messages" below the catalogue folder `folder`."""
    write_mo(pathlib.Path(folder) / language / "LC_MESSAGES" / "messages.mo", messages)
