"""The record array under crashes, failing writes and concurrent threads."""
import inspect
import os
import pathlib
import random
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from lib_dsa import blob_ledger


def payload(item_id, size):
    """A payload that names its own id, so a misplaced or torn record shows."""
    return (struct.pack("<q", item_id) * (size // 8 + 1))[:size]


def check_array(base, start=0):
    """Reopens the array and checks that every committed record is whole.

    Entries follow each other in the data file; a crash between a payload and
    its entry leaves orphan bytes, which the next append steps over (a gap).
    """
    arr = blob_ledger.make_vba(base)
    raw = pathlib.Path(base + ".index").read_bytes()[: 16 * arr.item_count]
    records = arr.select_id_range(start, arr.item_count)
    at = struct.unpack_from("<q", raw, 16 * start)[0] if start < arr.item_count else 0
    for i in range(start, arr.item_count):
        offset, size = struct.unpack_from("<qq", raw, 16 * i)
        assert offset >= at, (i, offset, at)
        at = offset + size
        assert records[i - start] == payload(i, size), i
    assert at <= arr.total_bytes  # bytes past the last record are orphans of a crash
    return arr


CHILD = textwrap.dedent(
    """
    import os, random, struct, sys
    from lib_dsa import blob_ledger

    {payload}

    base, seed = sys.argv[1], int(sys.argv[2])
    rng = random.Random(seed)
    report = os.open(base + ".report", os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    arr = blob_ledger.make_vba(base)
    while True:
        first = arr.item_count
        if rng.random() < 0.5:
            size = rng.choice([0, 1, 100, 3000, 60000])
            item_id = arr.insert_bytes(payload(first, size))
            assert item_id == first
            os.write(report, b"%d %d\\n" % (item_id, size))
        else:
            sizes = [rng.choice([0, 10, 500, 3000]) for _ in range(rng.randint(1, 30))]
            last = arr.batch_insert_bytes([payload(first + j, s) for j, s in enumerate(sizes)])
            assert last == first + len(sizes) - 1
            os.write(report, b"".join(b"%d %d\\n" % (first + j, s) for j, s in enumerate(sizes)))
    """
)


def test_killed_writer_loses_nothing_it_reported(tmp_path):
    base = str(tmp_path / "crash")
    code = CHILD.format(payload=textwrap.dedent(inspect.getsource(payload)).replace("\n", "\n    "))
    rng = random.Random(11)
    reported = {}
    checked = 0  # records below this were checked after an earlier kill
    for round_ in range(25):
        child = subprocess.Popen([sys.executable, "-c", code, base, str(round_)])
        while not os.path.exists(base + ".report"):  # the child has started writing
            assert child.poll() is None, "the writer died on its own"
            time.sleep(0.005)
        time.sleep(rng.random() * 0.03)
        child.send_signal(signal.SIGKILL)
        assert child.wait() == -signal.SIGKILL
        lines = pathlib.Path(base + ".report").read_bytes().split(b"\n")[:-1]
        for line in lines:
            item_id, size = map(int, line.split())
            reported[item_id] = size
        pathlib.Path(base + ".report").unlink()
        arr = check_array(base, checked)
        # Everything the child reported survived: records whose ids it learned.
        for item_id, size in reported.items():
            assert arr.select_id(item_id) == payload(item_id, size), (round_, item_id)
        reported, checked = {}, arr.item_count
    # The array stays usable: later appends and reads are correct.
    arr = blob_ledger.make_vba(base)
    first = arr.item_count
    assert arr.insert_bytes(payload(first, 33)) == first
    assert arr.batch_insert_bytes([payload(first + 1, 5), payload(first + 2, 0)]) == first + 2
    check_array(base)  # all of it, once more


FSIZE_CHILD = textwrap.dedent(
    """
    import errno, os, resource, sys
    from lib_dsa import blob_ledger

    base = sys.argv[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
    arr = blob_ledger.make_vba(base)
    arr.batch_insert_bytes([b"a" * 100, b"b" * 200])

    def state():
        return (arr.item_count, arr.total_bytes,
                open(base + ".index", "rb").read(), open(base + ".data", "rb").read())

    before = state()
    cases = [
        ("data write fails in a batch", lambda: arr.batch_insert_bytes([b"c" * 1000] * 5)),
        ("data write fails alone", lambda: arr.insert_bytes(b"d" * 5000)),
        ("index write fails after the data", lambda: arr.batch_insert_bytes([b"e"] * 300)),
    ]
    for name, call in cases:
        try:
            call()
        except OSError as e:
            assert e.errno == errno.EFBIG, (name, e)
            assert e.filename in (base + ".index", base + ".data"), (name, e.filename)
        else:
            raise AssertionError(name + ": no error")
        assert state() == before, name
        assert not arr.mutex.locked()
    assert arr.insert_bytes(b"fine") == 2
    assert arr.select_id_range(0, 3) == [b"a" * 100, b"b" * 200, b"fine"]
    print("ok")
    """
)


def test_failing_writes_cut_both_files_back(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", FSIZE_CHILD, str(tmp_path / "limited")], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_eight_threads_share_one_locked_array(tmp_path):
    arr = blob_ledger.make_vba(str(tmp_path / "shared"))
    appended = {}  # (thread, seq) -> the id its append returned
    problems = []
    stop = threading.Event()

    def tagged(tid, seq, size):
        return b"%d:%d:" % (tid, seq) + b"x" * size

    def well_formed(p):
        parts = p.split(b":")
        return len(parts) == 3 and set(parts[2]) <= {ord("x")}

    def worker(tid):
        rng = random.Random(tid)
        for seq in range(0, 600, 3):
            r = rng.random()
            if r < 0.4:
                appended[tid, seq] = arr.insert_bytes(tagged(tid, seq, rng.randint(0, 50)))
            elif r < 0.7:
                items = [tagged(tid, seq + j, rng.randint(0, 50)) for j in range(3)]
                last = arr.batch_insert_bytes(items)
                for j in range(3):
                    appended[tid, seq + j] = last - 2 + j
            elif r < 0.9:
                lo = rng.randint(0, 20)
                for p in arr.select_id_range(lo, lo + rng.randint(0, 5)):
                    if not well_formed(p):
                        problems.append(("range", p))
            else:
                arr.remove_last_k(rng.randint(1, 4))

    def watcher():
        while not stop.is_set():
            with arr.mutex:
                sizes = (os.path.getsize(arr.index_fspath), os.path.getsize(arr.data_fspath))
                if sizes != (16 * arr.item_count, arr.total_bytes):
                    problems.append(("sizes", sizes, arr.item_count, arr.total_bytes))
            time.sleep(0.001)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    watch = threading.Thread(target=watcher)
    watch.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    watch.join()
    assert problems == []
    # Every record still in the array sits at the id its append returned.
    records = arr.select_id_range(0, arr.item_count)
    assert len(records) == arr.item_count > 0
    for item_id, p in enumerate(records):
        tid, seq, _ = p.split(b":")
        assert appended[int(tid), int(seq)] == item_id
    raw = pathlib.Path(arr.index_fspath).read_bytes()
    sizes = [struct.unpack_from("<q", raw, 16 * i + 8)[0] for i in range(arr.item_count)]
    assert sum(sizes) == arr.total_bytes == os.path.getsize(arr.data_fspath)


@pytest.mark.parametrize("mod_name", ["blob_ledger", "blob_ledger_solo"])
def test_lock_is_released_when_an_operation_fails(tmp_path, mod_name):
    import importlib

    mod = importlib.import_module("lib_dsa." + mod_name)
    arr = mod.make_vba(str(tmp_path / "x"))
    os.remove(arr.index_fspath)
    arr.item_count = 1
    with pytest.raises(FileNotFoundError):
        arr.select_id(0)
    with pytest.raises(FileNotFoundError):
        arr.remove_last_k(1)
    assert not arr.mutex.locked()
