"""The record files against a plain-Python transcription, a kept-open file, sqlite3 and LMDB.

    python bench/records.py            # full sizes
    python bench/records.py --quick    # smoke run

Appends and reads of the record array (blob_ledger), and walks of entry
files (chunk_stream.forward_reader). Each line gives our time, the peer's and
the ratio peer / ours (above 1.0 we are faster). The transcription opens and
closes its files on every operation, as ours does; the kept-open file appends
through Python's buffered writer and reads by seeking; sqlite3 stores BLOB
rows in one transaction, LMDB puts with append order in one transaction, both
without syncing to disk (we do not sync either). The entry walks also run
against an mmap walk with struct.unpack_from. Single appends and reads are
also set against the plainest steps: the host's open() on every call, an entry
appended before its payload and nothing cut back when a write fails. The
transcription's os-level calls cost little more than the system calls
themselves, which both sides make alike.
"""
import mmap
import os
import random
import shutil
import sqlite3
import struct
import tempfile
import threading
import time

import _harness

from lib_dsa import blob_ledger, chunk_stream
from oracles import codecs_oracle as number_codec
from oracles import records_oracle

try:
    import lmdb
except ImportError:  # the peer is optional; its lines are left out
    lmdb = None


def timed(setup, run, repeat):
    """Best wall time of run(setup()) over `repeat` runs, setup not timed."""
    best = float("inf")
    for _ in range(repeat):
        state = setup()
        t0 = time.perf_counter()
        run(state)
        best = min(best, time.perf_counter() - t0)
    return best


# ---- peers for the record array -------------------------------------------------------


class Literal:
    """The plainest appending and reading steps: under a lock, the host's
    open() with mode "ab" or "rb" on every call; a payload is appended after
    its entry, and nothing is cut back when a write fails."""

    def __init__(self, base):
        self.index, self.data = base + ".index", base + ".data"
        for path in (self.index, self.data):
            open(path, "wb").close()
        self.item_count = os.path.getsize(self.index) // 16
        self.total_bytes = os.path.getsize(self.data)
        self.mutex = threading.Lock()

    def insert_bytes(self, target_bytes):
        with self.mutex:
            size_bytes = number_codec.serialize_int(len(target_bytes))
            offset_bytes = number_codec.serialize_int(self.total_bytes)
            with open(self.index, "ab") as f:
                f.write(offset_bytes + size_bytes)
            with open(self.data, "ab") as f:
                f.write(target_bytes)
            self.total_bytes += len(target_bytes)
            self.item_count += 1
            return self.item_count - 1

    def select_id(self, item_id):
        with self.mutex:
            if item_id < 0 or item_id >= self.item_count:
                return ""
            with open(self.index, "rb") as f:
                f.seek(16 * item_id)
                index_repr = f.read(16)
            item_offset = number_codec.deserialize_int(index_repr[0:8])
            item_size = number_codec.deserialize_int(index_repr[8:16])
            with open(self.data, "rb") as f:
                f.seek(item_offset)
                return f.read(item_size)



class KeptOpen:
    """Index and data files held open, appended through buffered writers."""

    def __init__(self, base):
        self.index = open(base + ".index", "wb")
        self.data = open(base + ".data", "wb")
        self.count = self.total = 0

    def insert_bytes(self, payload):
        self.index.write(struct.pack("<qq", self.total, len(payload)))
        self.data.write(payload)
        self.total += len(payload)
        self.count += 1
        return self.count - 1

    def batch_insert_bytes(self, payloads):
        for p in payloads:
            self.insert_bytes(p)
        return self.count - 1

    def close(self):
        self.index.close()
        self.data.close()


class KeptOpenReader:
    def __init__(self, base):
        self.index = open(base + ".index", "rb")
        self.data = open(base + ".data", "rb")

    def select_id(self, i):
        self.index.seek(16 * i)
        offset, size = struct.unpack("<qq", self.index.read(16))
        self.data.seek(offset)
        return self.data.read(size)


def sqlite_db(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE IF NOT EXISTS r (id INTEGER PRIMARY KEY, v BLOB)")
    return db


def sqlite_batch(db, payloads):
    db.execute("BEGIN")
    db.executemany("INSERT INTO r (v) VALUES (?)", ((p,) for p in payloads))
    db.execute("COMMIT")


def lmdb_env(path):
    return lmdb.open(path, map_size=1 << 32, sync=False, metasync=False, lock=False)


def lmdb_batch(env, payloads, first=0):
    with env.begin(write=True) as txn:
        txn.cursor().putmulti(
            ((struct.pack(">Q", first + i), p) for i, p in enumerate(payloads)), append=True
        )


# ---- cases ----------------------------------------------------------------------------


class Bench:
    def __init__(self, args, root):
        self.args, self.root = args, root
        self.failures = []
        self.n = 0

    def fresh(self, name):
        self.n += 1
        path = os.path.join(self.root, f"{name}{self.n}")
        return path

    def line(self, case, size, ours, peer, target=None):
        ratio = _harness.report(case, size, ours, peer)
        if target is not None and ratio < target:
            self.failures.append(f"{case} ({ratio:.1f}x, target {target}x)")
        return ratio

    def single_appends(self):
        n = 200 if self.args.quick else 20_000
        payload = b"x" * 100
        repeat = self.args.repeat

        def run(arr):
            for _ in range(n):
                arr.insert_bytes(payload)

        ours = timed(lambda: blob_ledger.make_vba(self.fresh("single")), run, repeat)
        tr = timed(lambda: records_oracle.make_vba(self.fresh("single_tr")), run, repeat)
        kept = timed(lambda: KeptOpen(self.fresh("single_kept")), lambda a: (run(a), a.close()), repeat)
        print(f"single append, 100 B: {n / ours:,.0f} appends/s")
        self.line("single append 100 B vs transcription", n, ours, tr, 3.0)
        lit = timed(lambda: Literal(self.fresh("single_lit")), run, repeat)
        self.line("single append 100 B vs literal steps with open()", n, ours, lit)
        self.line("single append 100 B vs kept-open file", n, ours, kept)

    def batch_appends(self):
        n = 1_000 if self.args.quick else 100_000
        payloads = [os.urandom(100) for _ in range(n)]
        repeat = self.args.repeat
        run = lambda arr: arr.batch_insert_bytes(payloads)
        ours = timed(lambda: blob_ledger.make_vba(self.fresh("batch")), run, repeat)
        rate = n / ours
        print(f"batch of {n:,} x 100 B: {rate:,.0f} records/s (target 2,000,000)")
        if rate < 2_000_000 and not self.args.quick:
            self.failures.append(f"batch rate {rate:,.0f}/s")
        tr = timed(lambda: records_oracle.make_vba(self.fresh("batch_tr")), run, repeat)
        self.line("batch append vs transcription", n, ours, tr)
        kept = timed(lambda: KeptOpen(self.fresh("batch_kept")), lambda a: (run(a), a.close()), repeat)
        self.line("batch append vs kept-open file", n, ours, kept)
        lite = timed(lambda: sqlite_db(self.fresh("batch_sqlite")), lambda db: (sqlite_batch(db, payloads), db.close()), repeat)
        self.line("batch append vs sqlite3", n, ours, lite, 1.0)
        if lmdb:
            lm = timed(lambda: lmdb_env(self.fresh("batch_lmdb")), lambda env: (lmdb_batch(env, payloads), env.close()), repeat)
            self.line("batch append vs LMDB", n, ours, lm, 1.0)

    def reads(self):
        n = 1_000 if self.args.quick else 100_000
        reads = 200 if self.args.quick else 20_000
        payloads = [os.urandom(100) for _ in range(n)]
        base = self.fresh("reads")
        ours_arr = blob_ledger.make_vba(base)
        ours_arr.batch_insert_bytes(payloads)
        tr_arr = records_oracle.make_vba(base)
        rng = random.Random(3)
        ids = [rng.randrange(n) for _ in range(reads)]
        repeat = self.args.repeat

        def check(get):
            assert all(get(i) == payloads[i] for i in ids[:50])

        def run(get):
            return lambda: [get(i) for i in ids]

        check(ours_arr.select_id)
        ours = _harness.best_of(run(ours_arr.select_id), repeat)
        print(f"random select_id: {reads / ours:,.0f} reads/s")
        self.line("random select_id vs transcription", reads, ours, _harness.best_of(run(tr_arr.select_id), repeat), 3.0)
        lit = Literal(self.fresh("reads_lit"))
        for p in payloads:
            lit.insert_bytes(p)
        check(lit.select_id)
        self.line("random select_id vs literal steps with open()", reads, ours, _harness.best_of(run(lit.select_id), repeat))
        kept = KeptOpenReader(base)
        check(kept.select_id)
        self.line("random select_id vs kept-open file", reads, ours, _harness.best_of(run(kept.select_id), repeat))
        db = sqlite_db(self.fresh("reads_sqlite"))
        sqlite_batch(db, payloads)
        cur = db.cursor()
        lite_get = lambda i: cur.execute("SELECT v FROM r WHERE id=?", (i + 1,)).fetchone()[0]
        check(lite_get)
        self.line("random select_id vs sqlite3", reads, ours, _harness.best_of(run(lite_get), repeat))
        if lmdb:
            env = lmdb_env(self.fresh("reads_lmdb"))
            lmdb_batch(env, payloads)
            with env.begin() as txn:
                lm_get = lambda i: txn.get(struct.pack(">Q", i))
                check(lm_get)
                self.line("random select_id vs LMDB (one read txn)", reads, ours, _harness.best_of(run(lm_get), repeat))
            env.close()

        width = 100 if self.args.quick else 1_000
        starts = [rng.randrange(n - width) for _ in range(20 if self.args.quick else 200)]
        ranged = lambda arr: lambda: [arr.select_id_range(s, s + width) for s in starts]
        assert ours_arr.select_id_range(starts[0], starts[0] + width) == payloads[starts[0] : starts[0] + width]
        self.line(
            f"select_id_range of {width:,} vs transcription",
            len(starts) * width,
            _harness.best_of(ranged(ours_arr), repeat),
            _harness.best_of(ranged(tr_arr), repeat),
        )

    def walks(self):
        total = (2 << 20) if self.args.quick else (32 << 20)
        for size, target in ((16, 2.0), (1024, None), (1 << 20, 1.0)):
            count = max(2, total // (size + 8))
            payload = os.urandom(size)
            path = self.fresh(f"entries{size}")
            with open(path, "wb") as f:
                f.write((struct.pack("<q", size) + payload) * count)
            for buffer_size in (4096, 1 << 20):

                def walk(module):
                    def go():
                        r = module.forward_reader(path, buffer_size)
                        seen = 0
                        while r.get_next_str():
                            seen += 1
                        assert seen == count
                    return go

                def mmap_walk():
                    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                        pos, end, seen = 0, len(m), 0
                        while pos + 8 <= end:
                            (length,) = struct.unpack_from("<q", m, pos)
                            pos += 8
                            if length < 0 or pos + length > end:
                                break
                            m[pos : pos + length]
                            pos += length
                            seen += 1
                        assert seen == count

                for go in (walk(chunk_stream), walk(records_oracle), mmap_walk):
                    go()  # warm up: the file in the page cache, the allocator's pools
                ours = _harness.best_of(walk(chunk_stream), self.args.repeat)
                case = f"walk {size:,} B entries, {buffer_size // 1024:,} KiB buffer"
                self.line(f"{case} vs transcription", count, ours,
                          _harness.best_of(walk(records_oracle), self.args.repeat),
                          target if (size != 1024) else None)
                self.line(f"{case} vs mmap walk", count, ours, _harness.best_of(mmap_walk, self.args.repeat))


def main():
    args = _harness.parse_args(__doc__)
    root = tempfile.mkdtemp(prefix="records-bench-")
    try:
        bench = Bench(args, root)
        _harness.header("peer")
        bench.single_appends()
        bench.batch_appends()
        bench.reads()
        bench.walks()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if bench.failures and not args.quick:
        print("\nbelow target: " + "; ".join(bench.failures))


if __name__ == "__main__":
    main()
