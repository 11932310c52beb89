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
