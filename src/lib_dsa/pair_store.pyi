"""A key-value store over one LevelDB directory, with values kept inline or as records.

A `kv_store` runs in one of two modes, fixed by the truth of `vba_engine` at
construction. Inline mode keeps each value under its key in the database.
Record mode appends each value as a record to a blob_ledger
`variable_bytes_array` on the files `db_path + ".index"` and
`db_path + ".data"` (beside the directory, the suffix added to the path text)
and keeps under the key the record's id, 8 bytes as
number_codec.serialize_int makes them. A record is written before the key
that names it, and records are never rewritten or dropped: storing a key
again appends a new record and points the key at it, and removing a key
deletes only its database entry. Nothing on disk tells the modes apart:
reopen a directory in the mode it was written in.

The engine operations take bytes; `get`, `set` and `remove` first encode a
str key or value with the codec named for it (default "latin-1", strict
errors), and `batch_write` encodes nothing. A key with no entry reads as None
in both modes. `plyvel`, `number_codec`, `blob_ledger` and the iterator
classes are found among this module's attributes at call time. Stores and
iterators take no lock: a store (and its record files) takes one writer at a
time.
"""
from typing import Any, Iterable, Sequence

import plyvel as plyvel
from lib_compute import number_codec as number_codec
from lib_dsa import blob_ledger as blob_ledger

class kv_iterator_vba:
    """The scan of a record-mode store, fetching one entry ahead.

    Each item is a new list of the key and the record its stored id names, as
    `include_key` and `include_value` ask: [key, record], [key], [record] or
    []. The state is in ordinary attributes: `lvl_db_iter` (the database's
    iterator), `kvs_ref` (the store; its `vba` is read at each record lookup),
    `cur_kv` (the entry fetched ahead; None when none is held), `iter_finish`
    (True once the scan has ended), `include_key` and `include_value`.
    """

    lvl_db_iter: Any
    kvs_ref: kv_store
    cur_kv: Any
    iter_finish: bool
    include_key: Any
    include_value: Any
    def __init__(self, lvl_db_iter: Any, kvs_ref: kv_store, include_key: Any, include_value: Any) -> None:
        """Stores the arguments, `cur_kv` None and `iter_finish` False; nothing
        is fetched yet. `kv_store.iterator` makes these."""
    def has_next(self) -> bool:
        """Fetches the next entry when none is held and answers whether one is
        held: True again, without fetching, while it is held. At the end it
        closes the database's iterator (once) and answers False from then on."""
    def get_next(self) -> list[bytes | str] | None:
        """Hands out the next item (fetched first when none is held): a new
        list of the key and/or the record, read with the store's
        `vba.select_id` ("" for a stored id outside the array). With
        `include_value` false no record is read. Returns None at the end; an
        entry that is not a (key, value) pair raises ValueError."""

class kv_iterator_no_vba:
    """The scan of an inline store, fetching one entry ahead.

    Its items are the database iterator's own, unchanged: (key, value) tuples,
    or the keys or the values alone, as the scan's include flags asked. The
    state is in ordinary attributes: `lvl_db_iter`, `kvs_ref`, `cur_kv` and
    `iter_finish`, as in `kv_iterator_vba`.
    """

    lvl_db_iter: Any
    kvs_ref: kv_store
    cur_kv: Any
    iter_finish: bool
    def __init__(self, lvl_db_iter: Any, kvs_ref: kv_store) -> None:
        """Stores the arguments, `cur_kv` None and `iter_finish` False; nothing
        is fetched yet. `kv_store.iterator` makes these."""
    def has_next(self) -> bool:
        """Fetches the next entry when none is held and answers whether one is
        held: True again, without fetching, while it is held. At the end it
        closes the database's iterator (once) and answers False from then on."""
    def get_next(self) -> tuple[bytes, bytes] | bytes | None:
        """Hands out the next item (fetched first when none is held),
        unchanged; None at the end."""

class kv_store:
    """A key-value store on the LevelDB directory `db_path`.

    The state is in ordinary attributes: `db_path`; `db` (the `plyvel.DB`,
    opened with create_if_missing and never closed by the store);
    `vba_engine` (the mode flag as given, tested by its truth at each
    operation); and in record mode only `vba` (the record array that
    `blob_ledger.make_vba(db_path)` opened).
    """

    db_path: str
    db: plyvel.DB
    vba_engine: Any
    vba: blob_ledger.variable_bytes_array
    def __init__(self, db_path: str, vba_engine: Any = False) -> None:
        """Opens the database at `db_path`, creating it when missing; with
        `vba_engine` true (record mode) also the record array beside it, with
        the records already there. plyvel's error propagates when the
        database cannot be opened."""
    def engine_get(self, key: bytes) -> bytes | str | None:
        """The value stored under `key`, or None when the database has no
        entry for it. In record mode the stored id is read back with
        `vba.select_id`, which gives "" (a str) for an id outside the array."""
    def engine_set(self, key: bytes, value: bytes) -> None | list[Any]:
        """Stores `value` under `key`. Inline mode: the database's put;
        returns None. Record mode: a key that is not exactly bytes raises
        TypeError (the database binding's wording) before anything is written;
        then appends `value` as a record (`insert_bytes`; a value that is not
        bytes-like raises TypeError) and puts the record's id under `key`;
        returns [None, the record's id]."""
    def engine_remove(self, key: bytes) -> None:
        """Deletes the entry of `key` (no error when there is none); returns
        None. In record mode its record stays in the array."""
    def get(self, key: str | bytes, key_encoding: str = "latin-1") -> bytes | str | None:
        """`engine_get` of `key`, a str encoded with `key_encoding` first
        (bytes are used unchanged): the value, or None when the key is absent.
        An encoding error (UnicodeEncodeError, LookupError) is raised before
        the database is read."""
    def set(
        self, key: str | bytes, value: str | bytes, key_encoding: str = "latin-1", value_encoding: str = "latin-1"
    ) -> None | list[Any]:
        """`engine_set` of `key` and `value`, each a str encoded with its own
        encoding first: None in inline mode, [None, the record's id] in record
        mode. An encoding error is raised before anything is written."""
    def remove(self, key: str | bytes, key_encoding: str = "latin-1") -> None:
        """`engine_remove` of `key`, a str encoded with `key_encoding` first;
        returns None."""
    def batch_write(self, op_args_L1: Iterable[Sequence[Any]], transaction: Any = False) -> None | list[Any]:
        """Applies the operations of `op_args_L1`, in order, through one
        database write batch (`db.write_batch(transaction=transaction)`),
        written once after the last of them.

        Each operation is a sequence: ("set", key, value) or ("remove", key),
        with bytes used unchanged (nothing is encoded); an op code equal to
        neither "set" nor "remove" is skipped. An operation that cannot be
        read raises (TypeError, IndexError) before anything is written.

        Inline mode returns None. Record mode reads every operation first,
        then appends the values of all "set" operations in one
        `vba.batch_insert_bytes` and takes their ids from that append
        (consecutive, in operation order), then writes the batch with each
        "set" key naming its value's id. It returns [None, the id
        batch_insert_bytes returned]: the last appended record's, or
        `item_count` - 1 when no operation is a "set" (-1 on an empty array).
        In record mode every key must be exactly bytes, else TypeError before
        anything is appended. A value whose key a later operation of the batch
        removes or sets again stays in the array, named by no key.
        """
    def iterator(
        self,
        start: bytes | None = None,
        stop: bytes | None = None,
        prefix: bytes | None = None,
        include_start: bool = True,
        include_stop: bool = False,
        include_key: bool = True,
        include_value: bool = True,
        reverse: bool = False,
    ) -> kv_iterator_vba | kv_iterator_no_vba:
        """Opens an ordered scan of the database: the keys from `start` to
        `stop` (None: no bound; each end included as `include_start` and
        `include_stop` say) or those that begin with `prefix`, ascending or,
        with `reverse`, descending. Nothing is encoded, and nothing fetched
        before the first `has_next` or `get_next`.

        Inline mode returns a `kv_iterator_no_vba` whose items are plyvel's
        for the two include flags; record mode a `kv_iterator_vba`, which
        scans keys and values and shapes its items by the flags.
        """
