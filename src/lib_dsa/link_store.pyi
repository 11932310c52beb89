"""A directed graph of byte-string nodes, kept in two pair_store key-value stores under one directory.

A `graph_store` on the directory `db_base` keeps its node store (node key to
node value) in `db_base + "/n"`, in record mode when `vba_engine` is true
(its record files `n.index` and `n.data` beside it), and its edge store in
`db_base + "/e"`, always inline. Each directed edge is one key of the edge
store: the source bytes, the target bytes, then the source's byte length as 4
signed little-endian bytes (number_codec.serialize_int32), stored with the
single byte 0x01 as its value. The targets of a source are listed by one
prefix scan of the edge store, in ascending byte order of the keys; the keys
of other sources that begin with the same bytes are skipped by their stored
length.

A node given as a str is encoded with the encoding named for it (default
"latin-1", strict errors); bytes are used unchanged. Nodes and edges are
independent: an edge may name nodes never set, and removing a node keeps its
edges. `os`, `pair_store` and `number_codec` are found among this module's
attributes at call time. Nothing takes a lock: a graph directory takes one
writer at a time.
"""
import os as os
from typing import Any, Iterable, Sequence

from lib_compute import number_codec as number_codec
from lib_dsa import pair_store as pair_store

class graph_edge_iterator:
    """The targets of one source node, fetched one ahead from a prefix scan of the edge store.

    The state is in ordinary attributes: `gs_ref` (the graph),
    `src_node_bytes` (the source), `edge_it` (the edge store's scan),
    `tgt_node_bytes` (the last target found; b"" at first) and `val_set`
    (True while a found target is held and not yet handed out).
    """

    gs_ref: graph_store
    src_node_bytes: bytes
    edge_it: pair_store.kv_iterator_no_vba
    tgt_node_bytes: bytes
    val_set: bool
    def __init__(self, gs_ref: graph_store, src_node_bytes: bytes) -> None:
        """Stores the graph and the source bytes and opens the scan of the edge
        keys that begin with them at once."""
    def has_next(self) -> bool:
        """Reads on through the scan until an edge of this source is found and
        holds its target: True, and True again, without reading, while it is
        held; False once the scan is exhausted, every time."""
    def get_next(self) -> bytes:
        """Hands out the held target (found first when none is held). Returns
        b"" at the end, which an edge with an empty target gives too:
        `has_next` tells the two apart."""

class graph_store:
    """A directed graph in the directory `db_base`.

    The state is in ordinary attributes: `node_store` (the `kv_store` at
    `db_base + "/n"`, in the mode `vba_engine` chose) and `edge_store` (the
    inline `kv_store` at `db_base + "/e"`), both open for the graph's life.
    """

    node_store: pair_store.kv_store
    edge_store: pair_store.kv_store
    def __init__(self, db_base: str, vba_engine: Any = False) -> None:
        """Creates the directory `db_base` when it is not one (one level: its
        parent must exist), then opens the node store and the edge store,
        each created when missing; stored nodes and edges are kept. `db_base`
        is a str."""
    def node_batch_write(self, op_args_L1: Iterable[Sequence[Any]], transaction: Any = False) -> None | list[Any]:
        """The node store's `batch_write(op_args_L1, transaction=transaction)`:
        operations ("set", key, value) and ("remove", key) of bytes. Returns
        its result: None, or [None, the last record's id] in record mode."""
    def set_node(
        self, node_key: str | bytes, node_value: str | bytes, key_encoding: str = "latin-1", value_encoding: str = "latin-1"
    ) -> None | list[Any]:
        """Stores `node_value` under `node_key` through the node store's `set`
        (a str encoded with its encoding). Returns its result: None, or
        [None, the record's id] in record mode."""
    def get_node(self, node_key: str | bytes, key_encoding: str = "latin-1") -> bytes | str | None:
        """The value of `node_key` (a str encoded with `key_encoding`), or None
        when the node was never set or was removed."""
    def remove_node(self, node_key: str | bytes, key_encoding: str = "latin-1") -> None:
        """Deletes `node_key` from the node store (no error when it is absent);
        its edges stay. Returns None."""
    def set_edge(
        self, src_node: str | bytes, tgt_node: str | bytes, src_encoding: str = "latin-1", tgt_encoding: str = "latin-1"
    ) -> None:
        """Stores the edge from `src_node` to `tgt_node` (a str encoded with
        its encoding); storing it again changes nothing. Returns None. A node
        that is neither str nor bytes raises TypeError, and a source longer
        than 2**31 - 1 bytes OverflowError, before anything is written."""
    def remove_edge(
        self, src_node: str | bytes, tgt_node: str | bytes, src_encoding: str = "latin-1", tgt_encoding: str = "latin-1"
    ) -> None:
        """Deletes the edge from `src_node` to `tgt_node` (no error when it is
        absent). Returns None."""
    def edge_iterator(self, src_node: str | bytes, src_encoding: str = "latin-1") -> graph_edge_iterator:
        """A new `graph_edge_iterator` over the targets of `src_node` (a str
        encoded with `src_encoding`)."""
    def iterate_edges(self, src_node: str | bytes, src_encoding: str = "latin-1") -> list[bytes]:
        """A new list of the targets of every edge from `src_node` (a str
        encoded with `src_encoding`), in the bytewise order of their edge keys
        (target bytes, then the source's 4 length bytes); [] when it has
        none."""
