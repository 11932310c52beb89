"""graph_store and graph_edge_iterator: the edge key format, listings of
sources that share leading bytes, odd keys written by host code, and calls
found at call time."""
import os
from types import SimpleNamespace

import pytest

from lib_compute import number_codec
from lib_dsa import link_store, pair_store
from oracles import link_store_oracle


def le4(i):
    return i.to_bytes(4, "little", signed=True)


@pytest.fixture
def graph(tmp_path):
    return link_store.graph_store(str(tmp_path / "g"))


def test_graph_store_defines_its_methods_in_order():
    methods = [n for n in vars(link_store.graph_store) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "node_batch_write", "set_node", "get_node", "remove_node", "set_edge",
                       "remove_edge", "edge_iterator", "iterate_edges"]


def test_construction_makes_one_directory_and_two_stores(tmp_path):
    base = str(tmp_path / "g")
    g = link_store.graph_store(base, vba_engine=1)
    assert list(vars(g)) == ["node_store", "edge_store"]
    assert g.node_store.db_path == base + "/n" and g.node_store.vba_engine == 1
    assert g.edge_store.db_path == base + "/e" and g.edge_store.vba_engine is False
    assert os.path.isfile(base + "/n.index") and not os.path.exists(base + "/e.index")


@pytest.mark.parametrize(
    "base, error",
    [("file", FileExistsError), ("missing/g", FileNotFoundError), (b"bytes", TypeError)],
)
def test_construction_failures(tmp_path, base, error):
    (tmp_path / "file").write_text("x")
    arg = os.path.join(str(tmp_path).encode(), base) if isinstance(base, bytes) else str(tmp_path / base)
    with pytest.raises(error):
        link_store.graph_store(arg)


def test_edge_keys_hold_source_target_and_source_length(graph):
    assert graph.set_edge("a", "b") is None
    graph.set_edge("\u00e9t\u00e9", "x", src_encoding="utf-8")
    graph.set_edge(b"", b"t")
    assert sorted(k for k, _ in graph.edge_store.db) == sorted(
        [b"ab" + le4(1), "\u00e9t\u00e9".encode() + b"x" + le4(5), b"t" + le4(0)])
    assert {v for _, v in graph.edge_store.db} == {b"\x01"}


def test_sources_that_share_leading_bytes_are_told_apart(graph):
    graph.set_edge("p", "qr")
    graph.set_edge("pq", "r")
    assert graph.iterate_edges("p") == [b"qr"] and graph.iterate_edges(b"pq") == [b"r"]
    assert graph.iterate_edges("pqr") == [] and graph.iterate_edges("q") == []


def test_listing_order_duplicates_and_removal(graph):
    for tgt in [b"b", b"a", b"a\x00", b"a"]:
        graph.set_edge(b"s", tgt)
    assert graph.iterate_edges("s") == [b"a\x00", b"a", b"b"]
    assert graph.remove_edge("s", "a") is None and graph.remove_edge("s", "never") is None
    assert graph.iterate_edges("s") == [b"a\x00", b"b"]


def test_text_and_bytes_name_the_same_node(graph):
    graph.set_edge("\u00e9t\u00e9", "\u00fc", src_encoding="utf-8", tgt_encoding="utf-8")
    assert graph.iterate_edges("\u00e9t\u00e9".encode()) == ["\u00fc".encode()]
    assert graph.iterate_edges("\u00e9t\u00e9", src_encoding="utf-8") == ["\u00fc".encode()]
    assert graph.iterate_edges("\u00e9t\u00e9") == []  # its latin-1 bytes are another node


def test_empty_source_and_empty_target(graph):
    graph.set_edge("", "x")
    graph.set_edge("", "")
    graph.set_edge("s", "")
    graph.set_edge("s", "t")
    assert graph.iterate_edges("") == [b"", b"x"]
    it = graph.edge_iterator("s")
    assert [it.has_next(), it.get_next(), it.has_next(), it.get_next()] == [True, b"", True, b"t"]
    assert [it.has_next(), it.get_next(), it.has_next()] == [False, b"", False]


def test_fetch_ahead_protocol(graph):
    for tgt in "abc":
        graph.set_edge("s", tgt)
    it = graph.edge_iterator("s")
    assert list(vars(it)) == ["gs_ref", "src_node_bytes", "edge_it", "tgt_node_bytes", "val_set"]
    assert it.gs_ref is graph and it.src_node_bytes == b"s" and it.tgt_node_bytes == b"" and it.val_set is False
    assert [it.has_next(), it.has_next(), it.has_next()] == [True, True, True]
    assert [it.get_next(), it.get_next(), it.get_next(), it.get_next()] == [b"a", b"b", b"c", b""]
    assert it.tgt_node_bytes == b"c"
    none = graph.edge_iterator("nobody")
    assert none.get_next() == b"" and graph.iterate_edges("nobody") == []


def test_nodes_are_forwarded_to_the_node_store_and_leave_edges_alone(tmp_path):
    for mode in (False, True):
        g = link_store.graph_store(str(tmp_path / f"g{mode}"), mode)
        assert g.set_node("n", "\u00e9") == ([None, 0] if mode else None)
        g.set_edge("n", "m")
        assert g.get_node(b"n") == b"\xe9" and g.get_node("n", key_encoding="ascii") == b"\xe9"
        assert g.node_batch_write([("set", b"o", b"O")], transaction=False) == ([None, 1] if mode else None)
        assert g.remove_node("n") is None and g.get_node("n") is None
        assert g.iterate_edges("n") == [b"m"]
        with pytest.raises(UnicodeEncodeError):
            g.set_node("\u20ac", "v")
        with pytest.raises(UnicodeEncodeError):
            g.set_edge("\u20ac", "v")
        with pytest.raises(TypeError):
            g.set_edge(5, b"v")
        with pytest.raises(OverflowError):
            g.set_edge(BigLen(), b"")


class BigLen(bytes):
    def __len__(self):
        return 2**31


def test_node_operations_forward_the_keywords(graph):
    calls = []

    class Store:
        def __getattr__(self, name):
            return lambda *a, **k: calls.append((name, a, k))

    graph.node_store = Store()
    graph.set_node("k", "v")
    graph.get_node("k", "utf-8")
    graph.remove_node("k")
    graph.node_batch_write([], True)
    assert calls == [
        ("set", ("k", "v"), {"key_encoding": "latin-1", "value_encoding": "latin-1"}),
        ("get", ("k",), {"key_encoding": "utf-8"}),
        ("remove", ("k",), {"key_encoding": "latin-1"}),
        ("batch_write", ([],), {"transaction": True}),
    ]


# Edge keys that host code may write straight into the edge store: shorter
# than 4 bytes, a stored length beyond the key or negative, or just odd.
ODD_KEYS = [b"", b"s", b"s\x01", b"ss\x01", b"s" + le4(1), b"sx" + le4(7), b"sx" + le4(-1), b"sxy" + le4(-3),
            b"s" + le4(0), b"sss" + le4(2), b"\x01\x00\x00"]


@pytest.mark.parametrize("src", [b"", b"s", b"ss", b"sx", b"\x01"])
def test_odd_edge_keys_are_read_by_the_hosts_slicing_rules(tmp_path, ordinary_road, src):
    ours = link_store.graph_store(str(tmp_path / "ours"))
    peer = link_store_oracle.graph_store(str(tmp_path / "peer"))
    for key in ODD_KEYS:
        ours.edge_store.set(key, b"\x01")
        peer.edge_store.set(key, b"\x01")
    expected = peer.iterate_edges(src)
    assert ours.iterate_edges(src) == expected
    with ordinary_road(number_codec, "deserialize_int32"):
        assert ours.iterate_edges(src) == expected


def test_calls_are_found_at_call_time(monkeypatch, graph, tmp_path):
    graph.set_edge("a", "b")
    monkeypatch.setattr(link_store.number_codec, "deserialize_int32", lambda b: 0)
    assert graph.iterate_edges(b"") == [b"ab"]  # every key now reads as an empty source
    monkeypatch.undo()

    class Codec:
        serialize_int32 = staticmethod(lambda n: b"#%d" % n)
        deserialize_int32 = staticmethod(number_codec.deserialize_int32)

    monkeypatch.setattr(link_store, "number_codec", Codec)
    graph.set_edge("a", "c")
    assert graph.edge_store.get(b"ac#1") == b"\x01"
    monkeypatch.undo()

    opened = []

    class Pairs:
        @staticmethod
        def kv_store(path, vba_engine):
            opened.append((path, vba_engine))
            return pair_store.kv_store(path, vba_engine)

    monkeypatch.setattr(link_store, "pair_store", Pairs)
    link_store.graph_store(str(tmp_path / "h"), "yes")
    assert opened == [(str(tmp_path / "h") + "/n", "yes"), (str(tmp_path / "h") + "/e", False)]

    made = []
    monkeypatch.setattr(link_store, "graph_edge_iterator", lambda gs, src: made.append(src) or "it")
    assert graph.edge_iterator("a") == "it" and made == [b"a"]


def test_iterate_edges_uses_the_iterators_own_methods(monkeypatch, graph):
    graph.set_edge("a", "b")

    class Sub(link_store.graph_edge_iterator):
        def get_next(self):
            return b"<" + super().get_next() + b">"

    monkeypatch.setattr(link_store, "graph_edge_iterator", Sub)
    assert graph.iterate_edges("a") == [b"<b>"]


def test_a_patch_that_calls_back_into_the_graph_raises_recursion_error(graph):
    it = graph.edge_iterator(b"a")
    it.has_next = it.get_next
    with pytest.raises(RecursionError):
        it.get_next()
    del it.has_next  # no cycle left behind with a scan in it
    node_store = graph.node_store
    graph.node_store = SimpleNamespace(get=graph.get_node)
    try:
        with pytest.raises(RecursionError):
            graph.get_node(b"k")
    finally:
        graph.node_store = node_store
