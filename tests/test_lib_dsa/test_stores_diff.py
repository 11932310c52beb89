"""Random sequences of store and graph operations give the same answers, the
same database contents and the same record files as the plain-Python
transcription, both running on the real plyvel."""
import shutil
import tempfile

from hypothesis import given
from hypothesis import strategies as st

from lib_dsa import link_store, pair_store
from oracles import link_store_oracle, pair_store_oracle
from store_support import db_items, record_files
from support import property_settings

keys = st.one_of(st.lists(st.sampled_from([b"a", b"b", b"\x00", b"\xff"]), max_size=3).map(b"".join),
                 st.text(alphabet="ab\u00e9", max_size=2))
values = st.one_of(st.binary(max_size=4), st.text(alphabet="xy\u00e9", max_size=2))
bounds = st.one_of(st.none(), keys.filter(lambda k: isinstance(k, bytes)))
flags = st.booleans()

scan = st.fixed_dictionaries(
    {"start": bounds, "stop": bounds, "prefix": bounds, "include_start": flags, "include_stop": flags,
     "include_key": flags, "include_value": flags, "reverse": flags})

# Keys the engine and batch operations take unchanged: mostly bytes, sometimes
# what the database refuses (text, a bytes subclass, None), which record mode
# must refuse before it appends anything.
class Key(bytes):
    pass


raw_keys = st.one_of(keys.filter(lambda k: isinstance(k, bytes)),
                     st.sampled_from(["a", Key(b"a"), bytearray(b"b"), None]))

batch_op = st.one_of(
    st.tuples(st.sampled_from(["set", "SET"]), raw_keys, st.binary(max_size=3)),
    st.tuples(st.just("remove"), raw_keys),
)

ops = st.lists(
    st.one_of(
        st.tuples(st.just("set"), keys, values),
        st.tuples(st.just("engine_set"), raw_keys, st.binary(max_size=3)),
        st.tuples(st.just("remove"), keys),
        st.tuples(st.just("get"), keys),
        st.tuples(st.just("batch"), st.lists(batch_op, max_size=5)),
        st.tuples(st.just("scan"), scan, st.lists(st.sampled_from(["has_next", "get_next"]), max_size=8)),
    ),
    max_size=25,
)


def apply(store, op):
    """Runs one op; the answer, or the class of the error it raised."""
    try:
        kind = op[0]
        if kind == "set":
            return store.set(op[1], op[2])
        if kind == "engine_set":
            return store.engine_set(op[1], op[2])
        if kind == "remove":
            return store.remove(op[1])
        if kind == "get":
            return store.get(op[1])
        if kind == "batch":
            return store.batch_write(op[1])
        it = store.iterator(**op[1])
        out = [getattr(it, step)() for step in op[2]]
        while it.has_next():
            out.append(it.get_next())
        return out + [it.get_next(), it.has_next()]
    except Exception as e:  # the binding's verdict must match too, in its words
        return type(e), str(e)


def run_pair(mode, sequence):
    base = tempfile.mkdtemp()
    try:
        ours = pair_store.kv_store(base + "/ours", mode)
        peer = pair_store_oracle.kv_store(base + "/peer", mode)
        for op in sequence:
            assert apply(ours, op) == apply(peer, op), op
        assert db_items(ours.db) == db_items(peer.db)
        if mode:
            assert record_files(ours.db_path) == record_files(peer.db_path)
    finally:
        shutil.rmtree(base)


@property_settings(examples=60, thorough=1000)
@given(ops)
def test_inline_store_matches_the_transcription(sequence):
    run_pair(False, sequence)


@property_settings(examples=60, thorough=1000)
@given(ops)
def test_record_store_matches_the_transcription(sequence):
    run_pair(True, sequence)


nodes = st.one_of(st.lists(st.sampled_from([b"p", b"q", b"r", b"\x01", b"\x00"]), max_size=3).map(b"".join),
                  st.text(alphabet="pq\u00e9", max_size=2))
graph_ops = st.lists(
    st.one_of(
        st.tuples(st.sampled_from(["set_edge", "remove_edge"]), nodes, nodes),
        st.tuples(st.just("iterate_edges"), nodes),
        st.tuples(st.just("edge_iterator"), nodes, st.lists(st.sampled_from(["has_next", "get_next"]), max_size=6)),
    ),
    max_size=30,
)


def apply_graph(graph, op):
    kind = op[0]
    if kind in ("set_edge", "remove_edge"):
        return getattr(graph, kind)(op[1], op[2], "utf-8", "utf-8")
    if kind == "iterate_edges":
        return graph.iterate_edges(op[1], "utf-8")
    it = graph.edge_iterator(op[1], "utf-8")
    return [getattr(it, step)() for step in op[2]]


@property_settings(examples=60, thorough=1000)
@given(graph_ops)
def test_graph_store_matches_the_transcription(sequence):
    base = tempfile.mkdtemp()
    try:
        ours = link_store.graph_store(base + "/ours")
        peer = link_store_oracle.graph_store(base + "/peer")
        for op in sequence:
            assert apply_graph(ours, op) == apply_graph(peer, op), op
        assert db_items(ours.edge_store.db) == db_items(peer.edge_store.db)
    finally:
        shutil.rmtree(base)
