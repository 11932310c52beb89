"""The key-value and graph stores against plyvel used directly and against
their plain-Python transcriptions, on the same data.

    python bench/stores.py            # full sizes
    python bench/stores.py --quick    # smoke run

Each case prints our time, the peer's and the ratio peer / ours (above 1.0
we are faster). Inline put/get/remove are measured against plyvel called
directly (the binding is the floor) and against the transcription; scans,
batches, record mode and the graph listing against the transcription.
Record-mode scans also report records per second. The transcription's record
mode runs on the record array our store uses, so those ratios measure the
store alone; a second line runs it on the record array's own transcription
where that is available (a whole plain-Python peer).
"""
import os
import shutil
import tempfile

import _harness

import plyvel

from lib_dsa import link_store, pair_store
from oracles import link_store_oracle, pair_store_oracle

try:  # the record array's own plain-Python transcription, where the tests ship one
    from oracles import records_oracle as blob_ledger_oracle
except ImportError:
    blob_ledger_oracle = None


def keys_of(n):
    return [b"key%08d" % i for i in range(n)]


def op_loop(fn, keys, *args):
    def run():
        for k in keys:
            fn(k, *args)

    return run


def scan_loop(open_scan):
    def run():
        it = open_scan()
        n = 0
        while it.has_next():
            it.get_next()
            n += 1
        return n

    return run


def direct_scan(db, **kw):
    def run():
        n = 0
        for _ in db.iterator(**kw):
            n += 1
        return n

    return run


class Stores:
    """One directory per peer, under a scratch folder removed at the end."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="stores-bench-")
        self.count = 0

    def path(self):
        self.count += 1
        return os.path.join(self.base, str(self.count))

    def close(self):
        shutil.rmtree(self.base, ignore_errors=True)


def filled(store, keys, value):
    store.batch_write([("set", k, value) for k in keys])
    return store


def inline_cases(args, dirs, n_ops, n_scan):
    repeat = args.repeat
    keys = keys_of(n_ops)
    missing = [b"miss%08d" % i for i in range(n_ops)]
    value = b"v" * 32
    ours = pair_store.kv_store(dirs.path())
    peer = pair_store_oracle.kv_store(dirs.path())
    db = plyvel.DB(dirs.path(), create_if_missing=True)
    print("-- inline mode: ours vs plyvel direct, then vs the transcription")
    _harness.header("peer")
    for name, ours_fn, direct_fn, peer_fn in [
        ("put", op_loop(ours.set, keys, value), op_loop(db.put, keys, value), op_loop(peer.set, keys, value)),
        ("get (hit)", op_loop(ours.get, keys), op_loop(db.get, keys), op_loop(peer.get, keys)),
        ("get (miss)", op_loop(ours.get, missing), op_loop(db.get, missing), op_loop(peer.get, missing)),
        ("remove", op_loop(ours.remove, keys), op_loop(db.delete, keys), op_loop(peer.remove, keys)),
    ]:
        _harness.report(f"{name} vs plyvel direct", n_ops, _harness.best_of(ours_fn, repeat),
                        _harness.best_of(direct_fn, repeat))
        _harness.report(f"{name} vs transcription", n_ops, _harness.best_of(ours_fn, repeat),
                        _harness.best_of(peer_fn, repeat))

    batch = [("set", k, value) if i % 4 else ("remove", k) for i, k in enumerate(keys_of(10_000 if n_ops > 1000 else 100))]

    def plyvel_batch():
        wb = db.write_batch()
        for op in batch:
            if op[0] == "set":
                wb.put(op[1], op[2])
            elif op[0] == "remove":
                wb.delete(op[1])
        wb.write()

    ours_batch, peer_batch = (lambda: ours.batch_write(batch)), (lambda: peer.batch_write(batch))
    _harness.report("batch_write vs plyvel direct", len(batch), _harness.best_of(ours_batch, repeat),
                    _harness.best_of(plyvel_batch, repeat))
    _harness.report("batch_write vs transcription", len(batch), _harness.best_of(ours_batch, repeat),
                    _harness.best_of(peer_batch, repeat))

    scan_keys = keys_of(n_scan)
    filled(ours, scan_keys, value)
    filled(peer, scan_keys, value)
    for kv in [("set", k, value) for k in scan_keys]:
        db.put(kv[1], kv[2])
    for reverse in (False, True):
        label = "reverse" if reverse else "forward"
        ours_fn = scan_loop(lambda: ours.iterator(reverse=reverse))
        peer_fn = scan_loop(lambda: peer.iterator(reverse=reverse))
        _harness.compare(f"{label} scan, has_next/get_next vs transcription", n_scan, ours_fn, peer_fn, repeat)
        _harness.compare(f"{label} scan vs plyvel direct (for loop)", n_scan, ours_fn,
                         direct_scan(db, reverse=reverse), repeat)


def record_cases(args, dirs, n_ops, n_scan, label, ledger):
    repeat = args.repeat
    keys = keys_of(n_ops)
    value = b"r" * 32
    saved = pair_store_oracle.blob_ledger
    pair_store_oracle.blob_ledger = ledger
    try:
        ours = pair_store.kv_store(dirs.path(), True)
        peer = pair_store_oracle.kv_store(dirs.path(), True)
        print(f"-- record mode: ours vs the transcription on {label}")
        _harness.header("peer")
        _harness.report("record put", n_ops, _harness.best_of(op_loop(ours.set, keys, value), repeat),
                        _harness.best_of(op_loop(peer.set, keys, value), repeat))
        _harness.report("record get (hit)", n_ops, _harness.best_of(op_loop(ours.get, keys), repeat),
                        _harness.best_of(op_loop(peer.get, keys), repeat))
        scan_keys = keys_of(n_scan)
        filled(ours, scan_keys, value)
        filled(peer, scan_keys, value)
        ours_fn = scan_loop(lambda: ours.iterator())
        peer_fn = scan_loop(lambda: peer.iterator())
        ours_t, peer_t = _harness.best_of(ours_fn, repeat), _harness.best_of(peer_fn, repeat)
        _harness.report("record scan, has_next/get_next", n_scan, ours_t, peer_t)
        print(f"   records per second: ours {n_scan / ours_t:,.0f}, transcription {n_scan / peer_t:,.0f}")
    finally:
        pair_store_oracle.blob_ledger = saved


def graph_cases(args, dirs, n_edges, fan_out):
    repeat = args.repeat
    base = dirs.path()
    ours = link_store.graph_store(base)
    # The edges of many sources (3-byte names) and the one listed, "hub",
    # whose keys share leading bytes with the sources "hu" and "hubx".
    db = ours.edge_store.db
    wb = db.write_batch()
    for i in range(n_edges - fan_out - 2):
        src = b"%03d" % (i % 997)
        wb.put(src + b"t%07d" % i + len(src).to_bytes(4, "little"), b"\x01")
    for i in range(fan_out):
        wb.put(b"hub" + b"t%05d" % i + (3).to_bytes(4, "little"), b"\x01")
    wb.put(b"hu" + b"bt" + (2).to_bytes(4, "little"), b"\x01")
    wb.put(b"hubx" + b"y" + (4).to_bytes(4, "little"), b"\x01")
    wb.write()
    del db, wb, ours
    copy = dirs.path()
    shutil.copytree(base, copy)
    ours = link_store.graph_store(base)
    peer = link_store_oracle.graph_store(copy)
    print("-- graph store: listing one source's targets")
    _harness.header("peer")
    _harness.compare(f"iterate_edges, {fan_out} of {n_edges} edges, vs transcription", fan_out,
                     lambda: ours.iterate_edges(b"hub"), lambda: peer.iterate_edges(b"hub"), repeat)

    edge_db = peer.edge_store.db

    def plyvel_listing():
        out = []
        for key, _ in edge_db.iterator(prefix=b"hub"):
            n = int.from_bytes(key[-4:], "little", signed=True)
            if key[:n] == b"hub":
                out.append(key[n:-4])
        return out

    _harness.compare("iterate_edges vs plyvel direct (for loop)", fan_out, lambda: ours.iterate_edges(b"hub"),
                     plyvel_listing, repeat)


def main():
    args = _harness.parse_args(__doc__)
    n_ops, n_scan = (200, 500) if args.quick else (20_000, 100_000)
    n_edges, fan_out = (2_000, 50) if args.quick else (1_000_000, 1_000)
    dirs = Stores()
    try:
        inline_cases(args, dirs, n_ops, n_scan)
        record_cases(args, dirs, n_ops, n_scan, "our record array", pair_store_oracle.blob_ledger)
        if blob_ledger_oracle is not None:
            record_cases(args, dirs, n_ops, n_scan, "the record array's transcription", blob_ledger_oracle)
        graph_cases(args, dirs, n_edges, fan_out)
    finally:
        dirs.close()


if __name__ == "__main__":
    main()
