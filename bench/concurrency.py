"""The guarded containers and the thread fan-out against their Python peers.

    python bench/concurrency.py            # full sizes
    python bench/concurrency.py --quick    # tiny sizes: a smoke run

Containers: each case runs N operations from a Python loop, on one thread and
on 4 threads sharing one instance, and prints nanoseconds per operation for
ours and for each peer, with the ratio peer / ours (above 1.0 we are faster):

- plain: the plain-Python classes under tests/oracles (`with self.mutex:`);
- py+lock: the bare built-in guarded by a threading.Lock in the calling code;
- builtin: the unguarded built-in called from Python (deque.append/popleft,
  dict get/set/pop, list get/set); SimpleQueue put/get for the queue;
- floor: what every operation must do at least, written as Python code: read
  the lock and the content field from the instance, acquire, release.

map_reduce: trivial items (an int identity) fanned out one thread each,
against the plain-Python transcription, a plain threading.Thread loop (build,
start, join, collect) and ThreadPoolExecutor.map (a pool, not a thread per
item), in microseconds per item.
"""
import collections
import concurrent.futures
import queue
import threading

import _harness

from lib_compute import fan_out
from lib_dsa import guarded_boxes
from oracles import fan_out_oracle
from oracles import guarded_boxes_oracle as plain

THREADS = 4


def best_interleaved(fns, repeat):
    """Best wall time of each of fns, the repeats taken in turn (one run of each
    per round), so a change in the machine's load weighs on all of them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            best[k] = min(best[k], _harness.best_of(fn, 1))
    return best


def threaded(make_work, threads):
    """A callable that runs make_work()'s callables, one thread each."""
    if threads == 1:
        return make_work()[0]

    def run():
        barrier = threading.Barrier(threads + 1)
        pool = []
        for fn in make_work():
            def body(fn=fn):
                barrier.wait()
                fn()
            pool.append(threading.Thread(target=body))
        for t in pool:
            t.start()
        barrier.wait()
        for t in pool:
            t.join()

    return run


# ---- container workloads: each returns a list of `threads` callables -----------------------


def pair_loop(put, take, n):
    def work():
        for i in range(n):
            put(i)
            take()

    return work


def queue_pairs(box_for, n, threads):
    box = box_for()
    return lambda: [pair_loop(box.push, box.poll, n)] * threads


def deque_pairs(n, threads, locked):
    d, lock = collections.deque(), threading.Lock()

    def guarded():
        append, popleft = d.append, d.popleft
        for i in range(n):
            with lock:
                append(i)
            with lock:
                popleft()

    return lambda: [guarded if locked else pair_loop(d.append, d.popleft, n)] * threads


def simple_queue_pairs(n, threads):
    q = queue.SimpleQueue()
    return lambda: [pair_loop(q.put, q.get, n)] * threads


def floor_pairs(box_for, field, n, threads):
    box = box_for()

    def work():
        for _ in range(n):
            for _ in (0, 1):
                m = box.mutex
                m.acquire()
                getattr(box, field)
                m.release()

    return lambda: [work] * threads


def hmap_ops(box_for, n, threads):
    box = box_for()

    def work():
        key = threading.get_ident()
        set_, get, remove = box.set, box.get, box.remove
        for i in range(n):
            set_(key, i)
            get(key)
            remove(key)

    return lambda: [work] * threads


def dict_ops(n, threads, locked):
    d, lock = {}, threading.Lock()

    def bare():
        key = threading.get_ident()
        get, pop = d.get, d.pop
        for i in range(n):
            d[key] = i
            get(key)
            pop(key, None)

    def guarded():
        key = threading.get_ident()
        for i in range(n):
            with lock:
                d[key] = i
            with lock:
                if key in d:
                    d[key]
            with lock:
                if key in d:
                    del d[key]

    return lambda: [guarded if locked else bare] * threads


def vec_ops(box_for, n, threads):
    box = box_for()
    box.data_map = [None] * 64

    def work():
        get, set_ = box.get, box.set
        for i in range(n):
            set_(i & 63, i)
            get(i & 63)

    return lambda: [work] * threads


def list_ops(n, threads, locked):
    slots, lock = [None] * 64, threading.Lock()

    def bare():
        for i in range(n):
            slots[i & 63] = i
            slots[i & 63]

    def guarded():
        for i in range(n):
            k = i & 63
            with lock:
                if not (k >= len(slots) or k < 0):
                    slots[k] = i
            with lock:
                if not (k >= len(slots) or k < 0):
                    slots[k]

    return lambda: [guarded if locked else bare] * threads


def container_cases(n):
    """(case, operations per call, ours, {peer: workload maker})."""
    return [
        ("queue push+poll", 2, lambda t: queue_pairs(guarded_boxes.threadable_queue, n, t), {
            "plain": lambda t: queue_pairs(plain.threadable_queue, n, t),
            "py+lock": lambda t: deque_pairs(n, t, locked=True),
            "builtin": lambda t: deque_pairs(n, t, locked=False),
            "SimpleQueue": lambda t: simple_queue_pairs(n, t),
            "floor": lambda t: floor_pairs(guarded_boxes.threadable_queue, "out_buf", n, t),
        }),
        ("hmap set+get+remove", 3, lambda t: hmap_ops(guarded_boxes.threadable_hmap, n, t), {
            "plain": lambda t: hmap_ops(plain.threadable_hmap, n, t),
            "py+lock": lambda t: dict_ops(n, t, locked=True),
            "builtin": lambda t: dict_ops(n, t, locked=False),
        }),
        ("vec set+get", 2, lambda t: vec_ops(guarded_boxes.threadable_vec, n, t), {
            "plain": lambda t: vec_ops(plain.threadable_vec, n, t),
            "py+lock": lambda t: list_ops(n, t, locked=True),
            "builtin": lambda t: list_ops(n, t, locked=False),
        }),
    ]


def floor_for(box_for, n, ops):
    return lambda t: floor_pairs(box_for, "data_map", n * ops // 2, t)


def run_containers(n, repeat):
    print(f"containers: ns per operation ({n:,} calls of each operation per thread)")
    print(f"{'case':<22} {'threads':>7} {'ours':>7}   peers (ns, peer/ours)")
    for case, ops, ours, peers in container_cases(n):
        if "floor" not in peers:
            box = guarded_boxes.threadable_hmap if case.startswith("hmap") else guarded_boxes.threadable_vec
            peers["floor"] = floor_for(box, n, ops)
        for threads in (1, THREADS):
            per_op = ops * n * threads
            runs = [threaded(ours(threads), threads)] + [threaded(p(threads), threads) for p in peers.values()]
            ours_ns, *peer_ns = [t / per_op * 1e9 for t in best_interleaved(runs, repeat)]
            cells = [f"{name} {t:6.0f} {t / ours_ns:5.2f}x" for name, t in zip(peers, peer_ns)]
            print(f"{case:<22} {threads:>7} {ours_ns:7.0f}   " + "   ".join(cells), flush=True)


# ---- map_reduce --------------------------------------------------------------------------


def identity(x):
    return x


def thread_loop(items):
    results = {}

    def store(i, x):
        results[i] = identity(x)

    threads = [threading.Thread(target=store, args=(i, x)) for i, x in enumerate(items)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def executor_map(items):
    with concurrent.futures.ThreadPoolExecutor() as pool:
        return dict(enumerate(pool.map(identity, items)))


def fan_out_with(module, items):
    out = []
    module.map_reduce(out.append, [identity] * len(items), [(x,) for x in items])
    return out[0]


def run_map_reduce(sizes, repeat):
    print("\nmap_reduce: us per item")
    peers = {
        "plain": lambda items: fan_out_with(fan_out_oracle, items),
        "Thread loop": thread_loop,
        "ThreadPoolExecutor": executor_map,
    }
    print(f"{'items':>7} {'ours':>8}   peers (us, peer/ours)")
    for size in sizes:
        items = list(range(size))
        expected = dict(enumerate(items))
        runs = [lambda: fan_out_with(fan_out, items)] + [lambda p=p: p(items) for p in peers.values()]
        for name, run in zip(["ours", *peers], runs):
            assert run() == expected, name
        ours, *peer_us = [t / size * 1e6 for t in best_interleaved(runs, repeat)]
        cells = [f"{name} {t:7.2f} {t / ours:5.2f}x" for name, t in zip(peers, peer_us)]
        print(f"{size:>7} {ours:8.2f}   " + "   ".join(cells), flush=True)


def main():
    args = _harness.parse_args(__doc__.splitlines()[0])
    run_containers(1_000 if args.quick else 200_000, args.repeat)
    run_map_reduce([10, 100] if args.quick else [10, 1_000, 10_000], args.repeat)


if __name__ == "__main__":
    main()
