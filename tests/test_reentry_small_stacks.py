"""Host code that calls back into our modules raises RecursionError instead of crashing.

A native body calls host code: a late-bound callee (which a monkeypatch may
replace), a constructor, a method found on an instance or an argument. When
that code calls the same body again, each turn of the cycle runs C++ frames
as well as the host's, so it must stop with RecursionError as plain Python
does, before the thread's C stack runs out.

Each row closes one such cycle through one of our modules, beside a
plain-Python twin that makes the same re-entry through a Python class; in
some rows the callee does deep work of its own (C recursion, or Python calls
that take C stack before 3.11) before it calls back, which needs stack below
the deepest level the guard admits. The set-ups: threads made after
`threading.stack_size` of 64, 256 and 512 KiB at the default recursion
limit, and the main thread at recursion limits of 10,000 and 100,000. A row
runs in a set-up where its twin raises RecursionError there (elsewhere the
host itself gives out first, and the row is skipped), and ours must raise
RecursionError too.

On threads with the smallest stacks CPython accepts, an outermost call (none
of ours active on the thread) must be made, and answer as on the main thread.

The guard's own rows follow, each beside its twin: a call that passes
through nine of our modules, the main thread's stack under a raised
RLIMIT_STACK, a flat call made deep in the stack, and greenlets suspended
inside our calls.

Every run is a fresh interpreter, so a crash fails its row instead of
killing the suite.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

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
    where, size = setup.split()
    if where == "main":
        sys.setrecursionlimit(int(size))
        return outcome(call)
    threading.stack_size(int(size) * 1024)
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

# A callee that does deep work of its own before it calls back needs stack
# below the last level admitted: the cycle above, with the patched
# serialize_int running `work()` first.
DEEP_WORK = {
    "compiles a 40-deep expression": """
        def work():
            compile("(" * 40 + "1" + ")" * 40, "<e>", "eval")
        """,
    **{"takes the repr of a %d-deep list" % depth: """
        nested = []
        for _ in range(%d):
            nested = [nested]
        def work():
            repr(nested)
        """ % depth for depth in (500, 600)},
    "makes Python calls 140 deep": """
        def descend(depth):
            return descend(depth - 1) if depth else 0
        def work():
            descend(140)
        """,
}
for _name, _work in DEEP_WORK.items():
    _callee = _work + """
        def serialize_int(v):
            work()
            return serialize_data(v, "int", None)
        call = lambda: serialize_data(1, "int", None)
        """
    ROWS["serialize_data through a serialize_int that first " + _name] = (
        _callee + """
        from lib_compute import serialization
        from lib_compute.serialization import serialize_data
        serialization.number_codec = ns(serialize_int=serialize_int,
                                        serialize_dbl=serialization.number_codec.serialize_dbl)
        """,
        _callee + """
        def serialize_data(target_value, target_type, classes):
            return twin_codec.serialize_int(target_value)
        twin_codec = ns(serialize_int=serialize_int)
        """,
    )

# Threads of the sizes given to `threading.stack_size` (in KiB), and the main
# thread at the recursion limits given.
SETUPS = ["thread 64", "thread 256", "thread 512", "main 10000", "main 100000"]


def run_row(code, setup, tail="print(json.dumps(run({setup!r}, call)))"):
    script = PRELUDE + textwrap.dedent(code) + textwrap.dedent(tail.format(setup=setup))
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


# An outermost call (none of ours active on its thread) on a thread with a
# small stack, which CPython accepts: each defines `call()`, whose value must
# be the one the main thread gets.
OUTERMOST = {
    "number_codec.serialize_int": """
        from lib_compute import number_codec
        call = lambda: number_codec.serialize_int(1)
        """,
    "threadable_hmap set and get": """
        from lib_dsa import guarded_boxes
        def call():
            m = guarded_boxes.threadable_hmap()
            return m.set("a", 1), m.get("a")
        """,
    "serialize_data of a nested value, and back": """
        from lib_compute import serialization, deserialization
        def call():
            data = serialization.serialize_data({"a": [(1, 2.5)]}, "hmap[str, vec[tupl[int, dbl]]]", None)
            return data, deserialization.deserialize_data(data, "hmap[str, vec[tupl[int, dbl]]]", 0, None)
        """,
    "a patched callee that calls back once": """
        from lib_compute import serialization
        codec = serialization.number_codec
        serialization.number_codec = ns(
            serialize_int=lambda v: codec.serialize_int(v) if v else serialization.serialize_data(1, "int", None),
            serialize_dbl=codec.serialize_dbl)
        call = lambda: serialization.serialize_data(0, "int", None)
        """,
}

SAME_AS_ON_THE_MAIN_THREAD = """
    here = repr(call())
    there = []
    print(json.dumps([run({setup!r}, lambda: there.append(repr(call()))), there == [here]]))
"""


@pytest.mark.parametrize("setup", ["thread 32", "thread 64"])
@pytest.mark.parametrize("row", list(OUTERMOST))
def test_an_outermost_call_on_a_small_stack_is_admitted(row, setup):
    assert found(run_row(OUTERMOST[row], setup, SAME_AS_ON_THE_MAIN_THREAD)) == ["returned", True]


# ---- one judgement per thread, across modules -----------------------------------------------
#
# Every module links its own copy of the guard, but a thread's levels are
# judged as one: a call into a second module made from a callback of the
# first is nested, not outermost. Below, a cycle through threadable_hmap.set
# (a key's __hash__ sets another key) runs until the guard refuses it; the
# deepest callback then calls into one module after another, each call made
# from a callback of the last (an offset's __index__, an int's to_bytes, a
# mapping's item, a path's __format__), and the deepest compiles a nested
# expression. The twin stops its cycle at the depth ours reached and makes
# the same callbacks through plain functions.
CHAIN = r'''
import operator

class Index:
    def __init__(self, then):
        self.then = then
    def __index__(self):
        self.then()
        return 0

class Int(int):
    def to_bytes(self, *args, **kwargs):
        self.then()
        return int(self).to_bytes(*args, **kwargs)

def int_then(then):
    i = Int(1)
    i.then = then
    return i

class Mapping(dict):
    def __init__(self, then):
        self.then = then
    def __getitem__(self, key):
        self.then()
        raise KeyError(key)
    def __contains__(self, key):
        self.then()
        return False

class Path:
    def __init__(self, then):
        self.then = then
    def __format__(self, spec):
        self.then()
        return TMP + "/p"
    def __fspath__(self):
        self.then()
        return TMP + "/p"
    __str__ = __fspath__

def work():
    compile("(" * NESTED + "1" + ")" * NESTED, "<e>", "eval")

def hop(k):
    # The callback that makes hop k (the deepest work after the last), once.
    done = []
    def then():
        if done:
            return
        done.append(k)
        try:
            HOPS[k](hop(k + 1)) if k < len(HOPS) else work()
        except RecursionError:
            work()
        except Exception:
            pass  # a module's answer to the odd argument, after the callback ran
    return then

turns = 0
class Key:
    def __hash__(self):
        global turns
        turns += 1
        try:
            if turns == STOP:
                raise RecursionError
            m.set(Key(), 1)
        except RecursionError:
            if STOP is None and not reached:
                print(json.dumps({"depth": turns}), flush=True)
            if not reached:
                reached.append(turns)
                hop(0)()
            raise
        return 1
reached = []

def call():
    try:
        m.set(Key(), 1)
    except RecursionError:
        pass
'''

CHAIN_OURS = CHAIN + r'''
from lib_dsa import guarded_boxes, blob_ledger, blob_ledger_solo
from lib_compute import deserialization, serialization, number_codec
from lib_zrv_parse.helper import kind_relator
from lib_zrv_parse.utils import source_locator
from lib_py_parse.utils import text_scanner
from lib_py_parse import parser
STOP = None
m = guarded_boxes.threadable_hmap()
m.mutex = threading.RLock()
HOPS = [
    lambda then: deserialization.deserialize_data(bytes(8), "int", Index(then), None),
    lambda then: number_codec.serialize_int(int_then(then)),
    lambda then: kind_relator.reduce_rel_type("a.b", "c.d", "a.b.X", Mapping(then)),
    lambda then: source_locator.format_indent(Path(then), "x\ny"),
    lambda then: blob_ledger_solo.make_vba(Path(then)),
    lambda then: blob_ledger.make_vba(Path(then)),
    lambda then: text_scanner.get_quote_closure("'ab'", Index(then)),
    lambda then: parser.read_scope("x = 1\n", Index(then), 0),
    lambda then: serialization.serialize_data(int_then(then), "int", None),
]
'''

CHAIN_TWIN = CHAIN + r'''
class threadable_hmap:
    def __init__(self):
        self.mutex = threading.RLock()
        self.data_map = {}
    def set(self, key, value):
        with self.mutex:
            self.data_map[key] = value
m = threadable_hmap()
HOPS = [
    lambda then: operator.index(Index(then)),
    lambda then: int_then(then).to_bytes(8, "little", signed=True),
    lambda then: Mapping(then)["c.d"],
    lambda then: "%s" % format(Path(then)),
    lambda then: "%s" % format(Path(then)),
    lambda then: "%s" % format(Path(then)),
    lambda then: operator.index(Index(then)),
    lambda then: operator.index(Index(then)),
    lambda then: int_then(then).to_bytes(8, "little", signed=True),
]
'''


# (setup, depth of the expression compiled at the end)
@pytest.mark.parametrize("setup, nested", [("thread 32", 0), ("thread 64", 12)])
def test_a_call_through_several_modules_is_judged_as_one(setup, nested):
    tail = "NESTED = %d\n" % nested
    ours = run_row(CHAIN_OURS + tail, setup)
    depth = [json.loads(line)["depth"] for line in (ours.stdout if ours else "").splitlines()
             if line.startswith('{"depth"')]
    assert depth, "our cycle did not run to its end: " + found(ours)
    twin = run_row(CHAIN_TWIN + tail + "STOP = %d\n" % depth[0], setup)
    if found(twin) != "returned":
        pytest.skip("the plain-Python twin does not return here: " + found(twin)[:300])
    assert found(ours) == "returned"


# ---- the main thread's stack as its limit allows ----------------------------------------------
#
# With RLIMIT_STACK raised (before the interpreter starts, or by the script
# once the guard has learned the bounds), the main thread's stack is larger
# than the 8 MiB most systems give it: a 70,000-deep repr, whose innermost
# __repr__ encodes a value nested 200,000 deep, takes it beyond 8 MiB. The
# guard follows the limit, so the encoding stops with RecursionError where the
# stack ends, not with a crash; the twin encodes in plain Python (which, from
# 3.11 on, takes no C stack to recurse) and returns.
BIG_MAIN = r'''
import resource
sys.setrecursionlimit(10**6)
MIB = 1024 * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
if RAISE_AT_RUN_TIME:
    learn()  # the bounds, as the limit stands: 8 MiB
    resource.setrlimit(resource.RLIMIT_STACK, (64 * MIB, hard))

class Repr:
    def __init__(self, depth):
        self.depth = depth
    def __repr__(self):
        return repr(Repr(self.depth - 1)) if self.depth else (encode(), "")[1]

DEEP = 200_000
nested = []
for _ in range(DEEP):
    nested = [nested]
TYPE = "vec[" * (DEEP + 1) + "int" + "]" * (DEEP + 1)
call = lambda: repr(Repr(70_000))
'''

BIG_MAIN_OURS = r'''
from lib_compute import serialization
learn = lambda: serialization.serialize_data([1], "vec[int]", None)
encode = lambda: serialization.serialize_data(nested, TYPE, None)
''' + BIG_MAIN

BIG_MAIN_TWIN = r'''
def serialize_vec(v):
    out = len(v).to_bytes(8, "little")
    for e in v:
        out += serialize_vec(e)
    return out
learn = lambda: None
encode = lambda: serialize_vec(nested)
''' + BIG_MAIN


def with_stack_limit(soft):
    import resource

    def preexec():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
    return preexec


@pytest.mark.parametrize("when", ["before the start", "at run time"])
def test_the_main_thread_stack_follows_its_limit(when):
    import resource
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and hard < 64 << 20:
        pytest.skip("the hard stack limit is below 64 MiB")
    at_run_time = when == "at run time"
    if at_run_time and "libasan" in os.environ.get("LD_PRELOAD", ""):
        # Unwinding a frame beyond the stack it knew at start leaves its poison behind.
        pytest.skip("the sanitizer takes the main stack for its size at start")
    soft = 8 << 20 if at_run_time else 64 << 20
    head = "RAISE_AT_RUN_TIME = %r\n" % at_run_time

    def run(code):
        script = PRELUDE + head + code + "print(json.dumps(run('main 1000000', call)))"
        try:
            return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                  timeout=300, preexec_fn=with_stack_limit(soft))
        except subprocess.TimeoutExpired:
            return None

    twin = found(run(BIG_MAIN_TWIN))
    if twin != "returned":
        pytest.skip("the plain-Python twin does not return here: " + twin[:300])
    assert found(run(BIG_MAIN_OURS)) == "RecursionError"


# ---- a flat call with most of the stack used --------------------------------------------------
#
# Deep in a Python recursion (9,500 calls on 3.8 to 3.10, where each takes C
# stack; 9,000 levels of `map` from 3.11 on, each a C call), a call that
# nests nothing deep answers as it does at the top: the outermost call and its
# first levels are admitted however little of the stack is left. The twin
# makes a plain-Python call at the same depth.
FLAT = {
    "serialize_data": "serialization.serialize_data([1], 'vec[int]', None)",
    "deserialize_data": "deserialization.deserialize_data(bytes(8), 'vec[int]', 0, None)",
    "compute_relative_type": "kind_relator.compute_relative_type('vec[int]', 'm', {})",
    "get_expr_aware_closure": "text_scanner.get_expr_aware_closure(['(', 'a', ')'], 0, None)",
    "read_scope": "parser.read_scope('x = 1\\n', 0, 0)",
}

DEEP_IN_PYTHON = r'''
from lib_compute import serialization, deserialization
from lib_zrv_parse.helper import kind_relator
from lib_py_parse.utils import text_scanner
from lib_py_parse import parser

if sys.version_info < (3, 11):
    LIMIT, DEPTH = 10_000, 9_500
    def down(k, call):
        return down(k - 1, call) if k else call()
else:
    LIMIT, DEPTH = 100_000, 9_000
    def down(k, call):
        return next(map(lambda k: down(k, call), [k - 1])) if k else call()

def deep(call):
    sys.setrecursionlimit(LIMIT)
    return down(DEPTH, call)
'''


@pytest.mark.parametrize("name", list(FLAT))
def test_a_flat_call_deep_in_the_stack_is_made(name):
    def run(code):
        script = PRELUDE + DEEP_IN_PYTHON + textwrap.dedent(code)
        return found(run_row(script, "main 1000", tail=""))

    twin = run("""
        got = []
        print(json.dumps(outcome(lambda: deep(lambda: got.append(repr([1]))))))
        """)
    if twin != "returned":
        pytest.skip("the plain-Python twin does not return here: " + twin[:300])
    ours = run(f"""
        here = repr({FLAT[name]})
        there = []
        result = outcome(lambda: deep(lambda: there.append(repr({FLAT[name]}))))
        print(json.dumps([result, there == [here]]))
        """)
    assert ours == ["returned", True]


# ---- greenlets -------------------------------------------------------------------------------
#
# A greenlet suspended inside one of our calls keeps its levels, and a switch
# saves and restores its depth with the thread state's other fields: 1,000
# greenlets suspended inside threadable_hmap.set (a key's __hash__ switches
# back to the main greenlet) leave the main greenlet's own depth as it was.
# Counted in that depth from 3.12 on, which a build on the public C API alone
# cannot reach.
GREENLETS = r'''
import greenlet
main = greenlet.getcurrent()

class Key:
    def __hash__(self):
        main.switch()
        return 1

m = threadable_hmap()
m.mutex = threading.RLock()  # every greenlet holds it on the one thread
suspended = [greenlet.greenlet(lambda: m.set(Key(), 1)) for _ in range(1000)]
for g in suspended:
    g.switch()
call = lambda: m.set("a", 1)
'''


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the host counts levels per greenlet")
@pytest.mark.skipif(os.environ.get("ZRV_PUBLIC_CAPI") == "1",
                    reason="a greenlet's depth is out of the public C API's reach")
def test_levels_of_a_suspended_greenlet_count_only_for_it():
    twin = found(run_row(textwrap.dedent("""
        class threadable_hmap:
            def set(self, key, value):
                with self.mutex:
                    self.data_map[key] = value
            data_map = {}
        """) + GREENLETS, "main 1000"))
    if twin != "returned":
        pytest.skip("the plain-Python twin does not return here: " + twin[:300])
    ours = found(run_row("from lib_dsa.guarded_boxes import threadable_hmap\n" + GREENLETS,
                         "main 1000"))
    assert ours == "returned"
