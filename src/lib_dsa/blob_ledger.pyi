"""An array of byte records kept in two files, appended at its end and cut back from it.

Records are numbered from 0 in the order they were appended (the record id).
The index file holds one 16-byte entry per record, record i's at byte 16 * i:
the offset of its payload in the data file, then the payload's size, each a
signed 64-bit little-endian number (number_codec.serialize_int's form). The
data file holds the payloads back to back in id order. Neither file has a
header.

An instance holds no open file: each record operation opens the files it
needs and closes them before it returns. `item_count` and `total_bytes` are
read from the file lengths at construction only and then kept by the
instance, so a pair of files must be written through one instance at a time.
Every operation but construction holds the instance's `mutex` (a
`threading.Lock`) from start to end, so threads may share an instance;
lib_dsa.blob_ledger_solo is the same array without the locking. `os`,
`number_codec` and `threading` are found among this module's attributes when
used, so patching them (number_codec.serialize_int and deserialize_int
included) is seen. lib_compute.blob_ledger is this module under a second name.
"""
import os as os
import threading as threading
from typing import Any, Callable, Sequence

from lib_compute import number_codec as number_codec

_BytesLike = bytes | bytearray | memoryview

def make_vba(base_path: object) -> variable_bytes_array:
    """Opens the array stored under `base_path`: a new `variable_bytes_array` on
    `f"{base_path}.index"` and `f"{base_path}.data"`, each created empty when
    missing and never emptied."""

class variable_bytes_array:
    """Byte records in an index file and a data file.

    The state is in ordinary attributes, read by each operation when it runs:
    `index_fspath` and `data_fspath` (the two paths), `item_count` (the number
    of records, and the id the next append gets), `total_bytes` (the length of
    the data file, and the offset where the next payload is written),
    `size_fxn` (os.path.getsize, used by construction, `index_size` and
    `data_size`) and `mutex` (a new lock per instance). Ids, counts, offsets
    and limits are host ints of any size; a value that is not an integer
    raises TypeError. A file that cannot be opened, read or written raises the
    host's OSError subclass with its errno and file name.
    """

    index_fspath: str | None
    data_fspath: str | None
    item_count: int
    total_bytes: int
    size_fxn: Callable[[Any], int]
    mutex: threading.Lock
    def __init__(self, index_fspath: str | None, data_fspath: str | None, clear_fspath: object) -> None:
        """Opens the array on the two files. With `clear_fspath` true both files
        are emptied (created when missing) and both counts are 0; otherwise
        missing files are created, existing ones kept, and `item_count` (the
        index length // 16: a torn last entry is not counted) and `total_bytes`
        (the data length) are read from their sizes. A path that is neither an
        exact str nor None raises TypeError, with no file touched; None raises
        the host's TypeError where the path is first used."""
    def index_size(self) -> int:
        """The index file's length in bytes as `size_fxn` reports it now (not
        computed from `item_count`)."""
    def data_size(self) -> int:
        """The data file's length in bytes as `size_fxn` reports it now (not
        computed from `total_bytes`)."""
    def insert_bytes(self, target_bytes: _BytesLike) -> int:
        """Appends `target_bytes` as a new record and returns its id.

        The payload is written at offset `total_bytes` of the data file (the
        instance's count, not appended at the file's current end), then its
        entry at byte 16 * `item_count` of the index file; both counts then
        grow. A value that is not bytes-like raises TypeError before any file
        is touched; an append that fails part way cuts both files back, and
        the counts keep their values.
        """
    def batch_insert_bytes(self, target_bytes_L1: Sequence[_BytesLike]) -> int:
        """Appends each bytes-like element of `target_bytes_L1` as a record, in
        order, opening and writing each file once; the payloads are written
        from offset `total_bytes` on, as `insert_bytes` writes one.

        Returns `item_count` - 1 after the append: the id of the last element,
        or for an empty sequence the id of the record already last (-1 when
        the array is empty). An element that is not bytes-like raises
        TypeError before any file is touched; a failure part way cuts both
        files back, and the counts keep their values.
        """
    def read_index_bytes(self, offset: int, limit: int) -> bytes:
        """At most `limit` bytes of the index file from byte `offset` on (a
        negative `limit` reads to the end): fewer where the file ends first,
        b"" when `offset` is at or past its end. A negative `offset` raises
        OSError (EINVAL). `read_index_bytes(16 * i, 16)` is record i's entry."""
    def read_data_bytes(self, offset: int, limit: int) -> bytes:
        """At most `limit` bytes of the data file from byte `offset` on (a
        negative `limit` reads to the end): fewer where the file ends first,
        b"" when `offset` is at or past its end. A negative `offset` raises
        OSError (EINVAL)."""
    def select_id(self, item_id: int) -> bytes | str:
        """The payload of record `item_id`, as bytes.

        For an id outside the array (negative, or not below `item_count`)
        returns the str "", not b"": a record stored with an empty payload
        comes back as b"", so test `result == ""` to tell a miss from it.
        """
    def select_id_range(self, id_lower_bound: int, id_upper_bound: int) -> list[bytes]:
        """The payloads of records `id_lower_bound` up to, not including,
        `id_upper_bound`, in id order. An empty list when `id_lower_bound` < 0,
        when `id_upper_bound` > `item_count` (a range that reaches past the
        last record is refused whole, not shortened) or when the range is
        empty."""
    def remove_last_k(self, k: int) -> int:
        """Drops the last `k` records and returns the new `item_count`.

        The index file is cut to the kept entries, then the data file to where
        the first dropped payload began, and `item_count` and `total_bytes`
        follow; the next appends hand the dropped ids out again. Returns 0 and
        changes nothing when `k` <= 0, when `k` > `item_count`, or when the
        entry of the first dropped record is torn or names an offset outside
        0 .. `total_bytes`. Dropping every record returns 0 as well, so check
        `item_count` to tell the two apart. When the data file cannot be cut
        after the index file was, `item_count` already follows the index and
        the error is raised.
        """
