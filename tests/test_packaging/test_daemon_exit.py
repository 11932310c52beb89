"""A daemon thread that is inside one of our calls when the script ends.

Up to 3.13 the interpreter ends such a thread when it asks for the GIL back,
by unwinding its stack; 3.14 leaves it hanging there. Either way the process
must end as the same script written in plain Python (or over plain plyvel)
ends: exit status 0, nothing on standard error. Each row runs beside such a
plain twin.

The first table is our calls in ordinary use, looped: one row per kind of
wait a thread can be in when the interpreter starts to finalize (our own
release of the GIL in blob_ledger, a call into plyvel, a callee that sleeps,
a wait for a container's lock, a join of threads), the front end's and the
record array's file work, and the codec's roads into Python. Where the
thread is when the interpreter ends is a matter of timing, so each script
runs several times.

The second table ends the thread inside a callee that sleeps far longer than
the script runs, so it is ended there every time: on each road from one of
our calls into Python (an attribute or property, an item, a length, an
iteration, a truth test, a hash, a text or number conversion, a Mapping of
classes, a container's cleanup on an error's way out, an import under way in
a module's init) and in the front end's, the stores' and web_harvest's file,
`os` and browser driver calls, some of them after letting go of an object
that only our call still holds.
"""
import os
import subprocess
import sys

import pytest

RUNS = 5
TIMEOUT = 60

# Each script starts its threads on a loop that runs with globals of its own
# (`detached`): a thread running a function of the script would keep the
# script's globals alive to the end. So they are let go while the interpreter
# finalizes, and with them `linger`, whose __del__ lets the GIL go for a
# moment: every thread waiting for the GIL then gets its turn, and (up to
# 3.13) is ended there.
PRELUDE = """
import os, sys, threading, time, types
def detached(fn, **names):
    return types.FunctionType(fn.__code__, dict(names, __builtins__=__builtins__))
"""
EPILOGUE = """
class Linger:
    def __del__(self, sleep=time.sleep):
        sleep(0.02)
linger = Linger()
time.sleep(0.05)
"""

# Three threads that append, read and cut back records; each call releases
# the GIL around its file work.
LEDGER = PRELUDE + """
from lib_dsa import blob_ledger
arr = blob_ledger.make_vba(os.path.join(sys.argv[1], "a"))
def work():
    while True:
        arr.insert_bytes(b"x" * 64)
        arr.select_id(0)
        arr.remove_last_k(1)
for _ in range(3):
    threading.Thread(target=detached(work, arr=arr), daemon=True).start()
""" + EPILOGUE
LEDGER_PLAIN = PRELUDE + """
path = os.path.join(sys.argv[1], "a.data")
lock = threading.Lock()
def work():
    while True:
        with lock:
            with open(path, "ab") as f:
                f.write(b"x" * 64)
            with open(path, "rb") as f:
                f.read()
            with open(path, "r+b") as f:
                f.truncate(0)
for _ in range(3):
    threading.Thread(target=detached(work, path=path, lock=lock), daemon=True).start()
""" + EPILOGUE

STORE = PRELUDE + """
from lib_dsa import pair_store
store = pair_store.kv_store(os.path.join(sys.argv[1], "db"))
store.set(b"k", b"v")
def work():
    while True:
        store.get(b"k")
threading.Thread(target=detached(work, store=store), daemon=True).start()
""" + EPILOGUE
STORE_PLAIN = PRELUDE + """
import plyvel
db = plyvel.DB(os.path.join(sys.argv[1], "db"), create_if_missing=True)
db.put(b"k", b"v")
def work():
    while True:
        db.get(b"k")
threading.Thread(target=detached(work, db=db), daemon=True).start()
""" + EPILOGUE

# Four objects of a class whose constructor sleeps, decoded over and over.
CONSTRUCTOR = PRELUDE + """
import struct
from lib_compute import deserialization
class P:
    def __init__(self, x, sleep=time.sleep):
        sleep(0.0005)
        self.x = x
deserialization.P = P
data = struct.pack("<q", 4) + struct.pack("<q", 7) * 4
def work():
    while True:
        deserialization.deserialize_data(data, "vec[P]", 0, {"P": {"x": "int"}})
threading.Thread(target=detached(work, deserialization=deserialization, data=data),
                 daemon=True).start()
""" + EPILOGUE
CONSTRUCTOR_PLAIN = PRELUDE + """
import struct
class P:
    def __init__(self, x, sleep=time.sleep):
        sleep(0.0005)
        self.x = x
data = struct.pack("<q", 4) + struct.pack("<q", 7) * 4
def work():
    while True:
        n = struct.unpack_from("<q", data)[0]
        [P(struct.unpack_from("<q", data, 8 + 8 * i)[0]) for i in range(n)]
threading.Thread(target=detached(work, struct=struct, data=data, P=P), daemon=True).start()
""" + EPILOGUE

# The thread waits in push for the queue's mutex, which the main thread holds
# until a global's __del__ lets it go while the interpreter finalizes; a later
# global's __del__ then takes the mutex. A plain thread ended in the host's
# acquire may have taken the lock just before (it takes the lock, then asks
# for the GIL) and keeps it for good: then that __del__ finds it held ("kept")
# and a blocking acquire there would wait forever. Ours lets it go before it is
# parked wherever the host's lock is waited for directly (not on the public C
# API road, which waits in the host's acquire as the plain twin does: CI's
# sanitizer stage tests such a build, and says so with ZRV_PUBLIC_CAPI=1).
QUEUE_EXIT = """
class Releaser:
    def __init__(self, lock):
        self.lock = lock
    def __del__(self):
        self.lock.release()
class Taker:
    def __init__(self, lock, write):
        self.lock = lock
        self.write = write
    def __del__(self):
        if self.lock.acquire(timeout=2):
            self.lock.release()
            self.write(1, b"free")
        else:
            self.write(1, b"kept")
q.mutex.acquire()
a_releaser = Releaser(q.mutex)
b_taker = Taker(q.mutex, os.write)
threading.Thread(target=q.push, args=(1,), daemon=True).start()
""" + EPILOGUE
QUEUE = PRELUDE + """
from lib_dsa import guarded_boxes
q = guarded_boxes.threadable_queue()
""" + QUEUE_EXIT
# The plain queue's methods live in a module of their own, as ours do: the
# waiting thread's frame then keeps that module's namespace alive, not the
# script's, whose globals are let go at exit.
QUEUE_PLAIN = PRELUDE + """
boxes = types.ModuleType("plain_boxes")
exec(\"\"\"
import threading
class Queue:
    def __init__(self):
        self.mutex = threading.Lock()
        self.out_buf = []
    def push(self, value):
        with self.mutex:
            self.out_buf.append(value)
        return True
\"\"\", boxes.__dict__)
q = boxes.Queue()
""" + QUEUE_EXIT
WAITS_DIRECTLY = sys.version_info < (3, 14) and os.environ.get("ZRV_PUBLIC_CAPI") != "1"

# map_reduce joins a worker that sleeps far longer than the script runs.
JOIN = PRELUDE + """
from lib_compute import fan_out
threading.Thread(target=fan_out.map_reduce, args=(print, [time.sleep], [(100,)]),
                 daemon=True).start()
""" + EPILOGUE
JOIN_PLAIN = PRELUDE + """
def map_reduce(reduce_fxn, map_fxn_L1, map_args_L1):
    results = {}
    def run(i):
        results[i] = map_fxn_L1[i](*map_args_L1[i])
    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(map_fxn_L1))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    reduce_fxn(results)
threading.Thread(target=detached(map_reduce, threading=threading),
                 args=(print, [time.sleep], [(100,)]), daemon=True).start()
""" + EPILOGUE

# The front end and the record array in ordinary use: the walk of the
# example program (its files found with os.path.exists and read through the
# host's `open`), the condensed outline, one module's source, and the record
# array made anew (its files sized and created, its lock made).
EXAMPLE = """
import lib_zrv_parse
example = os.path.join(os.path.dirname(lib_zrv_parse.__file__), "example")
"""


def looped(module, package, call):
    """A thread calling `module.call` (on the example program) over and over."""
    return PRELUDE + EXAMPLE + f"""
from {package} import {module}
def work():
    while True:
        {module}.{call}
threading.Thread(target=detached(work, {module}={module}, example=example), daemon=True).start()
""" + EPILOGUE


WALK = looped("outline_reader", "lib_py_parse", 'select_code_skeletons("main", example)')
CONDENSED = looped("outline_condenser", "lib_zrv_parse", 'read_relative_skeleton("main", example)')
# Every file of the example program, found and read.
WALK_PLAIN = PRELUDE + EXAMPLE + """
paths = [os.path.join(d, f) for d, _, fs in os.walk(example) for f in fs if f.endswith(".zrv")]
def work():
    while True:
        for path in paths:
            if os.path.exists(path):
                with open(path) as f:
                    f.read()
threading.Thread(target=detached(work, os=os, open=open, paths=paths), daemon=True).start()
""" + EPILOGUE
SOURCE = looped("source_locator", "lib_zrv_parse.utils", 'read_module_src(example, "main")')
SOURCE_PLAIN = PRELUDE + EXAMPLE + """
def work():
    while True:
        path = os.path.join(example, "main.zrv")
        if os.path.exists(path):
            with open(path) as f:
                f.read()
threading.Thread(target=detached(work, os=os, open=open, example=example), daemon=True).start()
""" + EPILOGUE
VBA = PRELUDE + """
from lib_dsa import blob_ledger
path = os.path.join(sys.argv[1], "a")
def work():
    while True:
        blob_ledger.make_vba(path)
threading.Thread(target=detached(work, blob_ledger=blob_ledger, path=path), daemon=True).start()
""" + EPILOGUE
VBA_PLAIN = PRELUDE + """
path = os.path.join(sys.argv[1], "a")
def work():
    while True:
        threading.Lock()
        for suffix in (".index", ".data"):
            if not os.path.exists(path + suffix):
                open(path + suffix, "wb").close()
            os.path.getsize(path + suffix)
threading.Thread(target=detached(work, os=os, open=open, threading=threading, path=path),
                 daemon=True).start()
""" + EPILOGUE

ROWS = {
    "own GIL release": (LEDGER, LEDGER_PLAIN, {""}),
    "call into plyvel": (STORE, STORE_PLAIN, {""}),
    "callee that sleeps": (CONSTRUCTOR, CONSTRUCTOR_PLAIN, {""}),
    "container's lock": (QUEUE, QUEUE_PLAIN, {"free", "kept"}),
    "thread join": (JOIN, JOIN_PLAIN, {""}),
    "outline walk": (WALK, WALK_PLAIN, {""}),
    "condensed outline": (CONDENSED, WALK_PLAIN, {""}),
    "module source": (SOURCE, SOURCE_PLAIN, {""}),
    "record array made": (VBA, VBA_PLAIN, {""}),
}


# ---- ended inside a callee that sleeps ------------------------------------------------

# Rows that fail every time where a frame of ours is unwound. The thread runs
# `run()` of a module of its own (daemon_body.py in the run's folder, on
# sys.path): a frame running the script's own code would keep the script's
# globals, and so `linger`, alive to the end, and its __del__ would never run.
# The call reaches a callee made slow by `slow`, which sleeps 0.6 s; the script
# ends after 0.2 s, and `linger`'s __del__ holds the interpreter in its
# finalization for 1 s with the GIL released, so the thread asks for the GIL
# back meanwhile and is ended (up to 3.13) inside the callee, every time.
MAIN = """
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import daemon_body
class Linger:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)
linger = Linger()
threading.Thread(target=daemon_body.run, daemon=True).start()
time.sleep(0.2)
"""
# `slow(fn, first)` is `fn` that first calls `first` (to let go of an object
# that only our call still holds, say) and then sleeps.
SLOW = """
import time
def slow(fn, first=lambda: None, sleep=time.sleep):
    def waits(*args, **kwargs):
        first()
        sleep({seconds})
        return fn(*args, **kwargs)
    return waits
"""
# What every daemon_body.py starts with. `Freed`'s __del__ reports an object
# that only our call held as freed by the ended thread: a frame of ours that
# unwound.
BODY = SLOW.format(seconds=0.6) + """
import builtins, os, shutil, sys, tempfile, types
workdir = sys.argv[1]
class Freed:
    def __del__(self, write=os.write):
        write(2, b"freed by a thread that the interpreter ended\\n")
"""
# A module that sleeps while it is imported, put beside daemon_body.py.
SLOW_IMPORT = "from daemon_body import slow\nslow(lambda: None)()\n"

# Objects of which one protocol slot each sleeps before it answers (the plain
# twins call the same slot in Python). What `Fresh` makes is held by our call
# alone, so the call lets it go should its frames ever be unwound.
SLOW_OBJECTS = """
class P:
    @property
    @slow
    def x(self):
        return 1
class Slow:
    @slow
    def __len__(self):
        return 2
class Seq:
    def __len__(self):
        return 2
    @slow
    def __getitem__(self, i):
        return i
class M:
    def __len__(self):
        return 1
    @slow
    def __iter__(self):
        return iter([1])
    def __getitem__(self, key):
        return key
class B:
    @slow
    def __bool__(self):
        return True
class C:
    @slow
    def __str__(self):
        return "c"
class I(int):
    to_bytes = slow(int.to_bytes)
class H:
    def __init__(self, x):
        self.x = x
    @slow
    def __hash__(self):
        return 0
class Classes(dict):  # the first look-up answers at once, the later ones sleep
    looked_up = 0
    def __getitem__(self, name):
        Classes.looked_up += 1
        get = slow(dict.__getitem__) if Classes.looked_up > 1 else dict.__getitem__
        return get(self, name)
class Obj:
    def __init__(self, x):
        self.x = x
class Fresh:  # one item, made anew on each access: then only the caller holds it
    def __init__(self, make):
        self.make = make
    def __len__(self):
        return 1
    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return self.make()
classes = {"P": {"x": "int"}}
"""
CODEC_CALLS = SLOW_OBJECTS + """
import struct
from lib_compute import serialization, deserialization
serialize, deserialize = serialization.serialize_data, deserialization.deserialize_data
deserialization.H = H
deserialization.P = Obj
two_p = struct.pack("<q", 2) + struct.pack("<q", 7) * 2
one_h = struct.pack("<q", 1) + struct.pack("<q", 7) + struct.pack("<q", 1)
"""

# A lock whose release sleeps, let go while an error is on its way out (an
# unhashable key): the operation's `finally` runs host code.
LOCK_RELEASE = """
class SlowRelease:
    def acquire(self, blocking=True, timeout=-1):
        return True
    release = slow(lambda self: None)
"""
CLEANUP = LOCK_RELEASE + """
from lib_dsa import guarded_boxes
h = guarded_boxes.threadable_hmap()
h.mutex = SlowRelease()
def run():
    h.set([], 1)
"""
CLEANUP_PLAIN = LOCK_RELEASE + """
def run():
    lock = SlowRelease()
    lock.acquire()
    try:
        {}[[]] = 1
    finally:
        lock.release()
"""

# The walk's `open`, and its source_locator, patched to sleep.
PATCHED_OPEN = EXAMPLE + """
from lib_py_parse import outline_reader
outline_reader.open = slow(builtins.open)
def run():
    outline_reader.select_code_skeletons("main", example)
"""
PATCHED_OPEN_PLAIN = EXAMPLE + """
def run():
    with slow(builtins.open)(os.path.join(example, "main.zrv")) as f:
        f.read()
"""
PATCHED_LOCATOR = EXAMPLE + """
from lib_py_parse import outline_reader
real = outline_reader.source_locator
outline_reader.source_locator = types.SimpleNamespace(
    select_module_src_dir=slow(real.select_module_src_dir))
def run():
    outline_reader.select_code_skeletons("main", example)
"""
PATCHED_LOCATOR_PLAIN = EXAMPLE + """
from lib_py_parse.utils import source_locator
def run():
    slow(source_locator.select_module_src_dir)(example, "main")
"""
# A forward reader's file whose read sleeps, having let go of the reader's
# old buffer size, which only the reader's refill still holds.
FILE_READ = """
from lib_dsa import chunk_stream
path = os.path.join(workdir, "c")
with builtins.open(path, "wb") as f:
    f.write((8).to_bytes(8, "little") + bytes(8))
class Size(Freed, int):
    pass
reader = chunk_stream.forward_reader(path, Size(1))
reader.fp = types.SimpleNamespace(
    read=slow(reader.fp.read, lambda: setattr(reader, "buffer_size", 1)))
def run():
    reader.get_next_str()
"""
FILE_READ_PLAIN = """
path = os.path.join(workdir, "c")
with builtins.open(path, "wb") as f:
    f.write((8).to_bytes(8, "little") + bytes(8))
fp = builtins.open(path, "rb")
def run():
    slow(fp.read)(7)
"""
# The record array's os.path.getsize sleeps, having let go of the `os.path`
# that only the array's construction still holds.
SIZE = """
from lib_dsa import blob_ledger
class Path(Freed):
    getsize = staticmethod(slow(os.path.getsize, lambda: setattr(blob_ledger, "os", os)))
blob_ledger.os = types.SimpleNamespace(path=Path())
def run():
    blob_ledger.make_vba(os.path.join(workdir, "a"))
"""
SIZE_PLAIN = """
def run():
    path = os.path.join(workdir, "a.index")
    open(path, "wb").close()
    slow(os.path.getsize)(path)
"""
# The graph store's os.path.isdir sleeps, having let go of the `os` that only
# the store's construction still holds.
ISDIR = """
from lib_dsa import link_store
class Os(Freed):
    path = types.SimpleNamespace(isdir=slow(os.path.isdir, lambda: setattr(link_store, "os", os)))
    mkdir = staticmethod(os.mkdir)
link_store.os = Os()
def run():
    link_store.graph_store(os.path.join(workdir, "g"))
"""
ISDIR_PLAIN = """
def run():
    slow(os.path.isdir)(os.path.join(workdir, "g"))
"""
# A store iterator's scan ends, handing the iterator a stand-in whose close
# sleeps: the ended scan is then held by the iterator's own call only.
CLOSE = """
from lib_dsa import pair_store
class Closer:
    close = staticmethod(slow(lambda: None))
class Scan(Freed):
    def __iter__(self):
        return self
    def __next__(self):
        iterator.lvl_db_iter = Closer()
        raise StopIteration
iterator = pair_store.kv_iterator_no_vba(Scan(), None)
def run():
    iterator.has_next()
"""
CLOSE_PLAIN = """
def run():
    next(iter(()), None)
    slow(lambda: None)()
"""
# Rendering with a browser driver whose `name` sleeps; an empty driver path
# makes the bundled driver's launcher, whose folder goes with rmtree (into the
# run's own TMPDIR, since the ended thread never removes it).
BROWSER = """
from lib_compute import web_harvest
class Driver:
    def __init__(self, **settings):
        pass
    def get(self, url):
        pass
    page_source = "<html></html>"
    def quit(self):
        pass
    {name} = slow({name})
web_harvest.webdriver = types.SimpleNamespace(Firefox=Driver)
web_harvest.Options = types.SimpleNamespace
page = os.path.join(workdir, "p.html")
def run():
    web_harvest.eval_html_srcs([page], [page + ".out"], 0, {path!r})
"""
BROWSER_PLAIN = """
class Driver:
    def get(self, url):
        pass
    def quit(self):
        pass
    {name} = slow({name})
def run():
    driver = Driver()
    try:
        driver.get("file:///")
    finally:
        driver.quit()
        shutil.rmtree(tempfile.mkdtemp(), ignore_errors=True)
"""
LAUNCHER = "shutil.rmtree = slow(shutil.rmtree)\n"

# name: (daemon_body.py of ours after BODY, of the plain twin after BODY[, other
# files of the run's folder]).
SLOW_CALLEES = {
    # the codec's roads into Python
    "property": (CODEC_CALLS + "def run(): serialize([P()], 'vec[P]', classes)",
                 CODEC_CALLS + "def run(): P().x"),
    "length": (CODEC_CALLS + "def run(): serialize(Fresh(Slow), 'vec[vec[int]]', None)",
               CODEC_CALLS + "def run(): len(Slow())"),
    "item": (CODEC_CALLS + "def run(): serialize(Seq(), 'vec[int]', None)",
             CODEC_CALLS + "def run(): Seq()[0]"),
    "iteration": (CODEC_CALLS + "def run(): serialize(M(), 'hmap[int, int]', None)",
                  CODEC_CALLS + "def run(): iter(M())"),
    "truth": (CODEC_CALLS + "def run(): serialize([B()], 'vec[bool]', None)",
              CODEC_CALLS + "def run(): bool(B())"),
    "text": (CODEC_CALLS + "def run(): serialize(Fresh(C), 'vec[char]', None)",
             CODEC_CALLS + "def run(): str(C())"),
    "number conversion": (CODEC_CALLS + "def run(): serialize([I(1)], 'vec[int]', None)",
                          CODEC_CALLS + "def run(): I(1).to_bytes(8, 'little', signed=True)"),
    "hash": (
        CODEC_CALLS + "def run(): deserialize(one_h, 'hmap[H, int]', 0, {'H': {'x': 'int'}})",
        CODEC_CALLS + "def run(): {H(7): 1}"),
    "Mapping of classes": (
        CODEC_CALLS + "def run(): deserialize(two_p, 'vec[P]', 0, Classes(classes))",
        CODEC_CALLS + "def run(): Classes(classes)['P'], Classes(classes)['P']"),
    # a container's cleanup, and imports under way in a module's init
    "cleanup on the way out": (CLEANUP, CLEANUP_PLAIN),
    "import in pair_store's init": (
        "import importlib\ndef run(): importlib.import_module('lib_dsa.pair_store')",
        "import importlib\ndef run(): importlib.import_module('plyvel')",
        {"plyvel.py": SLOW_IMPORT}),
    "import in web_harvest's init": (
        "import importlib\ndef run(): importlib.import_module('lib_compute.web_harvest')",
        "import importlib\ndef run(): importlib.import_module('requests')",
        {"requests.py": SLOW_IMPORT}),
    # the front end's, the stores' and web_harvest's file, os and driver calls
    "patched open": (PATCHED_OPEN, PATCHED_OPEN_PLAIN),
    "patched source_locator": (PATCHED_LOCATOR, PATCHED_LOCATOR_PLAIN),
    "file read": (FILE_READ, FILE_READ_PLAIN),
    "record array's file size": (SIZE, SIZE_PLAIN),
    "graph store's os calls": (ISDIR, ISDIR_PLAIN),
    "store iterator's close": (CLOSE, CLOSE_PLAIN),
    "driver.get": (BROWSER.format(name="get", path="driver"),
                   BROWSER_PLAIN.format(name="get")),
    "driver.quit": (BROWSER.format(name="quit", path="driver"),
                    BROWSER_PLAIN.format(name="quit")),
    "launcher cleanup": (LAUNCHER + BROWSER.format(name="quit", path=""),
                         LAUNCHER + BROWSER_PLAIN.format(name="quit")),
}
SLOW_CALLEE_RUNS = 2


# The codec's roads in ordinary use, in the first table's looped form: each
# protocol slot sleeps half a millisecond, and the thread runs the call over
# and over from a module of its own (the script's globals are let go at exit).
LOOP = PRELUDE + """
body = types.ModuleType("loop_body")
exec({text!r}, body.__dict__)
threading.Thread(target=body.run_forever, daemon=True).start()
""" + EPILOGUE


def codec_looped(call):
    text = SLOW.format(seconds=0.0005) + CODEC_CALLS
    return LOOP.format(text=text + f"def run_forever():\n    while True:\n        {call}\n")


ROWS.update({
    "codec, property": (codec_looped("serialize([P(), P()], 'vec[P]', classes)"),
                        codec_looped("[p.x for p in [P(), P()]]"), {""}),
    "codec, item": (codec_looped("serialize(Seq(), 'vec[int]', None)"),
                    codec_looped("[s[i] for s in [Seq()] for i in range(len(s))]"), {""}),
    "codec, iteration": (codec_looped("serialize(M(), 'hmap[int, int]', None)"),
                         codec_looped("{k: m[k] for m in [M()] for k in m}"), {""}),
    "codec, truth": (codec_looped("serialize([B(), B()], 'vec[bool]', None)"),
                     codec_looped("[bool(b) for b in [B(), B()]]"), {""}),
    "codec, Mapping of classes": (
        codec_looped("deserialize(two_p, 'vec[P]', 0, Classes(classes))"),
        codec_looped("[Classes(classes)['P'] for _ in range(2)]"), {""}),
})


@pytest.mark.parametrize("twin", ["ours", "plain"])
@pytest.mark.parametrize("row", list(ROWS))
def test_daemon_thread_inside_a_call_at_exit(row, twin, tmp_path):
    ours, plain, outputs = ROWS[row]
    script = ours if twin == "ours" else plain
    if twin == "ours" and WAITS_DIRECTLY:
        outputs = outputs - {"kept"}
    for run in range(RUNS):
        workdir = tmp_path / str(run)
        workdir.mkdir()
        result = subprocess.run([sys.executable, "-c", script, str(workdir)],
                                capture_output=True, text=True, timeout=TIMEOUT)
        assert (result.returncode, result.stderr) == (0, ""), f"run {run + 1} of {RUNS}"
        assert result.stdout in outputs, f"run {run + 1} of {RUNS}"


@pytest.mark.parametrize("twin", ["ours", "plain"])
@pytest.mark.parametrize("row", list(SLOW_CALLEES))
def test_daemon_thread_ended_in_a_slow_callee(row, twin, tmp_path):
    ours, plain, *beside = SLOW_CALLEES[row]
    body = BODY + (ours if twin == "ours" else plain)
    files = dict(*beside, **{"daemon_body.py": body})
    for run in range(SLOW_CALLEE_RUNS):
        workdir = tmp_path / str(run)
        workdir.mkdir()
        for name, text in files.items():
            (workdir / name).write_text(text)
        # A folder the ended thread never removes (the launcher's) stays in the run's own.
        env = dict(os.environ, TMPDIR=str(workdir))
        result = subprocess.run([sys.executable, "-c", MAIN, str(workdir)], env=env,
                                capture_output=True, text=True, timeout=TIMEOUT)
        assert (result.returncode, result.stderr) == (0, ""), f"run {run + 1}"
