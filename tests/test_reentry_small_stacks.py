"""Host code that calls back into our modules raises RecursionError instead of crashing.

A native body calls host code: a late-bound callee (which a monkeypatch may
replace), a constructor, a method found on an instance or an argument. When
that code calls the same body again, each turn of the cycle runs C++ frames
as well as the host's, so it must stop with RecursionError as plain Python
does, before the thread's C stack runs out.

Each row closes one such cycle through one of our modules, beside a
plain-Python twin that makes the same re-entry through a Python class. Two
set-ups: a thread made after `threading.stack_size` (512 KiB before 3.12,
256 KiB from 3.12 on) at the default recursion limit, and the main thread at
a recursion limit of 10,000. A row runs in a set-up where its twin raises
RecursionError there (elsewhere the host itself gives out first, and the row
is skipped), and ours must raise RecursionError too. Every run is a fresh
interpreter, so a crash fails its row instead of killing the suite.
"""

import json
import subprocess
import sys
import textwrap

import pytest

THREAD_STACK = 256 * 1024 if sys.version_info >= (3, 12) else 512 * 1024

PRELUDE = r'''
import atexit, itertools, json, shutil, sys, tempfile, threading, types

TMP = tempfile.mkdtemp()
atexit.register(shutil.rmtree, TMP, True)
ns = types.SimpleNamespace  # a stand-in module, as the patches use


def outcome(call):
    try:
        call()
    except RecursionError:
        return "RecursionError"
    except BaseException as e:
        return "%s: %s" % (type(e).__name__, str(e)[:200])
    return "returned"


def run(setup, call):
    if setup == "main":
        sys.setrecursionlimit(10_000)
        return outcome(call)
    threading.stack_size(THREAD_STACK)
    found = []
    worker = threading.Thread(target=lambda: found.append(outcome(call)))
    worker.start()
    worker.join()
    return found[0]
'''

# name: (ours, twin). Each defines `call()`, which closes the cycle; the twin
# makes the same calls in the same order through Python classes. Stand-ins
# keep the cycles off the disk where each turn would open a database or make
# a directory: the files are not what recurses.
ROWS = {
    "graph_store() through a patched pair_store.kv_store": (
        """
        from lib_dsa import link_store
        link_store.os = ns(path=ns(isdir=lambda p: True), mkdir=None)
        link_store.pair_store = ns(kv_store=link_store.graph_store)
        call = lambda: link_store.graph_store(TMP + "/g")
        """,
        """
        class graph_store:
            def __init__(self, db_base, vba_engine=False):
                if not twin_os.path.isdir(db_base):
                    twin_os.mkdir(db_base)
                self.node_store = twin_pair_store.kv_store(db_base + "_n", vba_engine=vba_engine)
                self.edge_store = twin_pair_store.kv_store(db_base + "_e", vba_engine=False)
        twin_os = ns(path=ns(isdir=lambda p: True), mkdir=None)
        twin_pair_store = ns(kv_store=graph_store)
        call = lambda: graph_store(TMP + "/g")
        """,
    ),
    "kv_store() through a patched blob_ledger.make_vba": (
        """
        from lib_dsa import pair_store
        pair_store.plyvel = ns(DB=lambda path, create_if_missing: ns())
        dirs = itertools.count()
        pair_store.blob_ledger = ns(
            make_vba=lambda p: pair_store.kv_store(TMP + "/%d" % next(dirs), True))
        call = lambda: pair_store.kv_store(TMP + "/k", True)
        """,
        """
        class kv_store:
            def __init__(self, db_path, vba_engine=False):
                self.db_path = db_path
                self.db = twin_plyvel.DB(db_path, create_if_missing=True)
                self.vba_engine = vba_engine
                if vba_engine:
                    self.vba = twin_blob_ledger.make_vba(db_path)
        twin_plyvel = ns(DB=lambda path, create_if_missing: ns())
        dirs = itertools.count()
        twin_blob_ledger = ns(make_vba=lambda p: kv_store(TMP + "/%d" % next(dirs), True))
        call = lambda: kv_store(TMP + "/k", True)
        """,
    ),
    "kv_store.get through its own get as engine_get": (
        """
        from lib_dsa import pair_store
        s = pair_store.kv_store(TMP + "/s")
        s.engine_get = s.get
        call = lambda: s.get(b"a")
        """,
        """
        # No defaults: 3.13.0 does not count the depth of a call that fills them in.
        class kv_store:
            def get(self, key):
                return self.engine_get(key)
        s = kv_store()
        s.engine_get = s.get
        call = lambda: s.get(b"a")
        """,
    ),
    "blob_ledger_solo insert_bytes through a patched number_codec.serialize_int": (
        """
        from lib_dsa import blob_ledger_solo
        a = blob_ledger_solo.make_vba(TMP + "/r")
        blob_ledger_solo.number_codec = ns(serialize_int=lambda x: a.insert_bytes(b"x"),
                                           deserialize_int=lambda b: 0)
        call = lambda: a.insert_bytes(b"y")
        """,
        """
        class record_array:
            def insert_bytes(self, target_bytes):
                return twin_codec.serialize_int(len(target_bytes))
        a = record_array()
        twin_codec = ns(serialize_int=lambda x: a.insert_bytes(b"x"), deserialize_int=lambda b: 0)
        call = lambda: a.insert_bytes(b"y")
        """,
    ),
    "forward_reader.has_next through a patched number_codec.deserialize_int": (
        """
        from lib_dsa import chunk_stream
        with open(TMP + "/c", "wb") as f:
            f.write(b"\\x02" + b"\\0" * 7 + b"hi")
        r = chunk_stream.forward_reader(TMP + "/c", 0)
        chunk_stream.number_codec = ns(deserialize_int=lambda b: r.has_next() and 2)
        call = lambda: r.has_next()
        """,
        """
        class forward_reader:
            def has_next(self):
                return twin_codec.deserialize_int(b"\\x02" + b"\\0" * 7) > 0
        r = forward_reader()
        twin_codec = ns(deserialize_int=lambda b: r.has_next() and 2)
        call = lambda: r.has_next()
        """,
    ),
    "threadable_hmap.get through its map's __contains__": (
        """
        from lib_dsa import guarded_boxes
        class Looping(dict):
            def __contains__(self, key):
                return m.get(key) is not None
        m = guarded_boxes.threadable_hmap()
        m.mutex = threading.RLock()
        m.data_map = Looping()
        call = lambda: m.get("k")
        """,
        """
        class threadable_hmap:
            def get(self, key):
                with self.mutex:
                    if key not in self.data_map:
                        return None
                    return self.data_map[key]
        class Looping(dict):
            def __contains__(self, key):
                return m.get(key) is not None
        m = threadable_hmap()
        m.mutex = threading.RLock()
        m.data_map = Looping()
        call = lambda: m.get("k")
        """,
    ),
    "map_reduce through its reduce function": (
        """
        from lib_compute import fan_out
        reduce = lambda results: fan_out.map_reduce(reduce, [], [])
        call = lambda: fan_out.map_reduce(reduce, [], [])
        """,
        """
        def map_reduce(reduce_fxn, map_fxn_L1, map_args_L1):
            results = {}
            reduce_fxn(results)
        reduce = lambda results: map_reduce(reduce, [], [])
        call = lambda: map_reduce(reduce, [], [])
        """,
    ),
    "serialize_data through a patched number_codec.serialize_int": (
        """
        from lib_compute import serialization
        codec = serialization.number_codec
        serialization.number_codec = ns(
            serialize_int=lambda v: serialization.serialize_data(v, "int", None),
            serialize_dbl=codec.serialize_dbl)
        call = lambda: serialization.serialize_data(1, "int", None)
        """,
        """
        def serialize_data(target_value, target_type, classes):
            return twin_codec.serialize_int(target_value)
        twin_codec = ns(serialize_int=lambda v: serialize_data(v, "int", None))
        call = lambda: serialize_data(1, "int", None)
        """,
    ),
    "deserialize_data through a patched number_codec.deserialize_int": (
        """
        from lib_compute import deserialization
        codec = deserialization.number_codec
        deserialization.number_codec = ns(
            deserialize_int=lambda b: deserialization.deserialize_data(bytes(8), "int", 0, None),
            deserialize_dbl=codec.deserialize_dbl)
        call = lambda: deserialization.deserialize_data(bytes(8), "int", 0, None)
        """,
        """
        def deserialize_data(target_buffer, target_type, buffer_index, classes):
            return twin_codec.deserialize_int(target_buffer[buffer_index:buffer_index + 8])
        twin_codec = ns(deserialize_int=lambda b: deserialize_data(bytes(8), "int", 0, None))
        call = lambda: deserialize_data(bytes(8), "int", 0, None)
        """,
    ),
    "UserError.__str__ through its argument's __str__": (
        """
        from lib_py_parse.utils import exceptions
        class Looping:
            def __str__(self):
                return str(e)
        e = exceptions.UserError(Looping())
        call = lambda: str(e)
        """,
        """
        class UserError(Exception):
            def __str__(self):
                return str(self.args[0])
        class Looping:
            def __str__(self):
                return str(e)
        e = UserError(Looping())
        call = lambda: str(e)
        """,
    ),
}

SETUPS = ["thread", "main"]


def run_row(code, setup):
    script = PRELUDE + textwrap.dedent(code) + textwrap.dedent(f"""
        THREAD_STACK = {THREAD_STACK}
        print(json.dumps(run({setup!r}, call)))
    """)
    try:
        return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=120)
    except subprocess.TimeoutExpired:
        return None


def found(proc):
    if proc is None:
        return "did not finish"
    if proc.returncode != 0 or not proc.stdout.strip():
        return "died (%d): %s" % (proc.returncode, proc.stderr[-2000:])
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("setup", SETUPS)
@pytest.mark.parametrize("row", list(ROWS))
def test_a_cycle_through_host_code_raises_recursion_error(row, setup):
    ours, twin = ROWS[row]
    twin_found = found(run_row(twin, setup))
    if twin_found != "RecursionError":
        pytest.skip("the plain-Python twin does not raise RecursionError here: " + twin_found[:300])
    assert found(run_row(ours, setup)) == "RecursionError"
