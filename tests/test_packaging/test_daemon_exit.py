"""A daemon thread that is inside one of our calls when the script ends.

Up to 3.13 the interpreter ends such a thread when it asks for the GIL back,
by unwinding its stack; 3.14 leaves it hanging there. Either way the process
must end as the same script written in plain Python (or over plain plyvel)
ends: exit status 0, nothing on standard error. One row per kind of wait a
thread can be in when the interpreter starts to finalize: our own release of
the GIL (file work in blob_ledger), a call into plyvel, a callee that sleeps
(a constructor called while decoding), a wait for a container's lock, and a
join of threads. Each script runs several times, since where the thread is
when the interpreter ends it is a matter of timing.

A second table ends the thread on each road from one of our calls into
Python: an attribute or property, an item, a length, an iteration, a truth
test, a hash, a text or number conversion, a file or `os` call, an import
under way in a module's init. There the callee sleeps far longer than the
script runs, so the thread is ended inside it every time, and the twin does
the same step in plain Python.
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

ROWS = {
    "own GIL release": (LEDGER, LEDGER_PLAIN, {""}),
    "call into plyvel": (STORE, STORE_PLAIN, {""}),
    "callee that sleeps": (CONSTRUCTOR, CONSTRUCTOR_PLAIN, {""}),
    "container's lock": (QUEUE, QUEUE_PLAIN, {"free", "kept"}),
    "thread join": (JOIN, JOIN_PLAIN, {""}),
}


# ---- one road into Python at a time ---------------------------------------------------

# The thread runs `run()` of a module of its own (daemon_body.py in the run's
# folder, on sys.path): a frame running the script's own code would keep the
# script's globals, and so `linger`, alive to the end. The callee sleeps in
# `slow()` until long after the script has ended; meanwhile `linger`'s
# __del__ holds the interpreter in its finalization with the GIL released,
# so the thread asks for the GIL back while the interpreter finalizes and is
# ended (up to 3.13) inside the callee, every time.
ROAD_MAIN = """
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
SLOW = """
import time
def slow(sleep=time.sleep):
    sleep({seconds})
"""
ROAD_PRELUDE = SLOW.format(seconds=0.6)
# Files beside daemon_body.py: a module that sleeps while it is imported.
SLOW_IMPORT = ROAD_PRELUDE + "slow()\n"

# Objects of which one protocol slot each sleeps before it answers (the plain
# twins call the same slot in Python). What `Fresh` makes is held by our call
# alone, so the call lets it go should its frames ever be unwound.
SLOW_OBJECTS = """
class P:
    @property
    def x(self):
        slow()
        return 1
class Slow:
    def __len__(self):
        slow()
        return 2
class Seq:
    def __len__(self):
        return 2
    def __getitem__(self, i):
        slow()
        return i
class M:
    def __len__(self):
        return 1
    def __iter__(self):
        slow()
        return iter([1])
    def __getitem__(self, key):
        return key
class B:
    def __bool__(self):
        slow()
        return True
class C:
    def __str__(self):
        slow()
        return "c"
class I(int):
    def to_bytes(self, *args, **kwargs):
        slow()
        return int(self).to_bytes(*args, **kwargs)
class H:
    def __init__(self, x):
        self.x = x
    def __hash__(self):
        slow()
        return 0
class Classes(dict):
    looked_up = 0
    def __getitem__(self, name):
        Classes.looked_up += 1
        if Classes.looked_up > 1:
            slow()
        return dict.__getitem__(self, name)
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
CODEC = ROAD_PRELUDE + CODEC_CALLS

# A lock whose release sleeps, let go while an error is on its way out (an
# unhashable key): the operation's `finally` runs host code.
LOCK_RELEASE = """
class SlowRelease:
    def acquire(self, blocking=True, timeout=-1):
        return True
    def release(self):
        slow()
"""

# name: (daemon_body.py of ours, of the plain twin, other files of the run's folder);
# one block of rows per module.
ROADS = {
    "property": (CODEC + "def run(): serialize([P()], 'vec[P]', classes)",
                 CODEC + "def run(): P().x", {}),
    "length": (CODEC + "def run(): serialize(Fresh(Slow), 'vec[vec[int]]', None)",
               CODEC + "def run(): len(Slow())", {}),
    "item": (CODEC + "def run(): serialize(Seq(), 'vec[int]', None)",
             CODEC + "def run(): Seq()[0]", {}),
    "iteration": (CODEC + "def run(): serialize(M(), 'hmap[int, int]', None)",
                  CODEC + "def run(): iter(M())", {}),
    "truth": (CODEC + "def run(): serialize([B()], 'vec[bool]', None)",
              CODEC + "def run(): bool(B())", {}),
    "text": (CODEC + "def run(): serialize(Fresh(C), 'vec[char]', None)",
             CODEC + "def run(): str(C())", {}),
    "number conversion": (CODEC + "def run(): serialize([I(1)], 'vec[int]', None)",
                          CODEC + "def run(): I(1).to_bytes(8, 'little', signed=True)", {}),
    "hash": (CODEC + "def run(): deserialize(one_h, 'hmap[H, int]', 0, {'H': {'x': 'int'}})",
             CODEC + "def run(): {H(7): 1}", {}),
    "Mapping of classes": (
        CODEC + "def run(): deserialize(two_p, 'vec[P]', 0, Classes(classes))",
        CODEC + "def run(): Classes(classes)['P'], Classes(classes)['P']", {}),
    "cleanup on the way out": (ROAD_PRELUDE + LOCK_RELEASE + """
from lib_dsa import guarded_boxes
h = guarded_boxes.threadable_hmap()
h.mutex = SlowRelease()
def run(): h.set([], 1)""", ROAD_PRELUDE + LOCK_RELEASE + """
def run():
    lock = SlowRelease()
    lock.acquire()
    try:
        {}[[]] = 1
    finally:
        lock.release()""", {}),
    "import in pair_store's init": (
        "import importlib\ndef run(): importlib.import_module('lib_dsa.pair_store')",
        "import importlib\ndef run(): importlib.import_module('plyvel')",
        {"plyvel.py": SLOW_IMPORT}),
    "import in web_harvest's init": (
        "import importlib\ndef run(): importlib.import_module('lib_compute.web_harvest')",
        "import importlib\ndef run(): importlib.import_module('requests')",
        {"requests.py": SLOW_IMPORT}),
}


# The codec's roads in ordinary use, in the first table's looped form: each
# protocol slot sleeps half a millisecond, and the thread runs the call over
# and over from a module of its own (the script's globals are let go at exit).
LOOP = PRELUDE + """
body = types.ModuleType("loop_body")
exec({text!r}, body.__dict__)
threading.Thread(target=body.run_forever, daemon=True).start()
""" + EPILOGUE


def looped(call):
    text = SLOW.format(seconds=0.0005) + CODEC_CALLS
    return LOOP.format(text=text + f"def run_forever():\n    while True:\n        {call}\n")


ROWS.update({
    "codec, property": (looped("serialize([P(), P()], 'vec[P]', classes)"),
                        looped("[p.x for p in [P(), P()]]"), {""}),
    "codec, item": (looped("serialize(Seq(), 'vec[int]', None)"),
                    looped("[s[i] for s in [Seq()] for i in range(len(s))]"), {""}),
    "codec, iteration": (looped("serialize(M(), 'hmap[int, int]', None)"),
                         looped("{k: m[k] for m in [M()] for k in m}"), {""}),
    "codec, truth": (looped("serialize([B(), B()], 'vec[bool]', None)"),
                     looped("[bool(b) for b in [B(), B()]]"), {""}),
    "codec, Mapping of classes": (looped("deserialize(two_p, 'vec[P]', 0, Classes(classes))"),
                                  looped("[Classes(classes)['P'] for _ in range(2)]"), {""}),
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
@pytest.mark.parametrize("road", list(ROADS))
def test_daemon_thread_ended_on_a_road_into_python(road, twin, tmp_path):
    ours, plain, files = ROADS[road]
    files = dict(files, **{"daemon_body.py": ours if twin == "ours" else plain})
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    result = subprocess.run([sys.executable, "-c", ROAD_MAIN, str(tmp_path)],
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert (result.returncode, result.stderr) == (0, "")
