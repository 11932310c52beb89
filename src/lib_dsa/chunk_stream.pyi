"""Reads a file of length-prefixed entries forward, one entry at a time.

An entry is an 8-byte signed little-endian length (read with
number_codec.deserialize_int) followed by that many payload bytes; entries
lie back to back from the start of the file, with no header or trailer. A
`forward_reader` opens its file once and reads it through a read-ahead
buffer; every read after the first goes through this module's
`read_bytes` and asks for at least `buffer_size` bytes. A file whose end cuts
an entry reads as a file that ends before it: the cut entry is never handed
out, and nothing tells a cut file from a complete one. A negative length (a
corrupt file) ends the reader the same way. `read_bytes` and `number_codec`
are found among this module's attributes at call time. A reader takes no
lock: one thread at a time.
"""
from typing import Any

from lib_compute import number_codec as number_codec

def read_bytes(fp: Any, num_bytes: int, buffer_size: int) -> bytes:
    """One `fp.read(n)`, with n the larger of `num_bytes` and `buffer_size`;
    returns what it returns (fewer bytes near the end of the file, b"" at
    its end)."""

class forward_reader:
    """Reads a file of entries forward through a read-ahead buffer.

    The state is in ordinary attributes: `file_name` and `buffer_size` as
    given, `buffer_index` (the first byte of `buffer` not yet consumed),
    `entry_size` (the length of the entry fetched and not yet handed out; -1
    when none is held), `fp` (the file, opened with mode "rb"; the reader never
    closes it), `buffer` (bytes of the file, in order) and `iter_complete`
    (True once the reader has ended, for good).
    """

    file_name: Any
    buffer_size: int
    buffer_index: int
    entry_size: int
    fp: Any
    buffer: bytes
    iter_complete: bool
    def __init__(self, file_name: Any, buffer_size: int) -> None:
        """Opens `file_name` with the host's `open` in mode "rb" and reads its
        first `buffer_size` bytes into `buffer`; the error of `open` (such as
        FileNotFoundError) propagates."""
    def has_next(self) -> bool:
        """Fetches the next entry when none is held, reading more of the file
        when the buffer lacks it, and answers whether an entry is held: True
        again, without reading, while it is held; False at the end of the
        file (or of its last whole entry), and from then on for good."""
    def get_next(self) -> list[int]:
        """Hands out the next entry (fetched first when none is held) as
        [start, length]: its payload is `buffer[start:start + length]`, valid
        until the next `has_next`, `get_next` or `get_next_str`, which may drop
        consumed bytes. Returns [-1, -1] at the end."""
    def get_next_str(self) -> bytes:
        """Hands out the next entry's payload (fetched first when none is
        held) as new bytes. Returns b"" at the end, which an entry of length 0
        gives too: `has_next` tells the two apart."""
