"""Pickle streams crafted to read one way as the pickle module reads frames and another as a
reader that takes frames as transparent."""


def frame(body):
    """`body` as one frame: the FRAME opcode, its length, then `body`."""
    return b"\x95" + len(body).to_bytes(8, "little") + body


def behind_a_frame(payload):
    """A protocol 5 stream whose frame ends inside the count of a text. Read across the frame's
    end, the count covers `payload` as the text's bytes; read as the host's unpickler reads it
    from a file, from the bytes after the frame, it is 0 and `payload` is read as opcodes. A STOP
    ends both."""
    count = (3 + len(payload)).to_bytes(4, "little")
    assert count[3] == 0
    return b"\x80\x05" + frame(b"X" + count[:3]) + count[3:] + b"\x00" * 3 + payload + b"."


# a dict keyed by a million tuples, each in the next: hashing it would overflow the C stack
DEEP_KEY = b"}" + b")" + b"\x85" * 1000000 + b"K\x01s"

# a frame that ends inside the count of a bytes: the bytes after it claim 2**60 bytes
HUGE_CLAIM = (b"\x80\x05" + frame(b"\x8e\x03\x00\x00\x00") + b"\x00" * 7 + b"\x10.")
