"""The guarded containers shared between threads: every operation indivisible
under the instance's own lock, host code running under that lock but not under
the GIL, and host code that holds `mutex` excluding every operation.

Every wait has a time-out (support.WAIT), so a hang fails instead of blocking."""
import threading

import pytest

from lib_dsa import guarded_boxes as gb
from support import WAIT, in_thread

CLASSES = [gb.threadable_queue, gb.threadable_hmap, gb.threadable_vec]


def run_all(targets):
    """Starts one thread per target behind a barrier and joins them all, re-raising
    the first failure."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def wrap(fn):
        def body():
            try:
                barrier.wait(WAIT)
                fn()
            except BaseException as exc:
                errors.append(exc)
        return body

    threads = [threading.Thread(target=wrap(fn), daemon=True) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT * 3)
        assert not t.is_alive(), "a thread did not finish"
    if errors:
        raise errors[0]


def test_producers_and_consumers_lose_nothing_and_keep_each_producer_in_order():
    q = gb.threadable_queue()
    producers, consumers, per = 4, 3, 2000
    received = [[] for _ in range(consumers)]
    done = threading.Event()

    def produce(p):
        for i in range(per):
            assert q.push((p, i)) is True

    def consume(c):
        while True:
            item = q.poll()
            if item is not None:
                received[c].append(item)
            elif done.is_set() and q.size() == 0:
                return

    producer_fns = [lambda p=p: produce(p) for p in range(producers)]
    consumer_fns = [lambda c=c: consume(c) for c in range(consumers)]

    def finish_producing():
        threads = [threading.Thread(target=f, daemon=True) for f in producer_fns]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT)
        done.set()

    run_all([finish_producing, *consumer_fns])
    everything = [item for got in received for item in got]
    assert sorted(everything) == [(p, i) for p in range(producers) for i in range(per)]
    for got in received:  # what one consumer saw of one producer came in push order
        for p in range(producers):
            seq = [i for (pp, i) in got if pp == p]
            assert seq == sorted(seq)
    assert (q.size(), q.in_buf, q.out_buf) == (0, [], [])


def test_many_threads_mixing_every_map_operation():
    h = gb.threadable_hmap()
    threads, per = 8, 300

    def work(t):
        mine = [(t, i) for i in range(per)]
        for k in mine:
            assert h.set(k, t) is True
            assert h.get(k) == t
        for k in mine[::2]:
            assert h.remove(k) is True and h.remove(k) is False
            assert h.get(k) is None
        assert h.size() >= len(mine) // 2
        listed = set(h.keys())
        assert set(mine[1::2]) <= listed

    run_all([lambda t=t: work(t) for t in range(threads)])
    expected = {(t, i): t for t in range(threads) for i in range(1, per, 2)}
    assert h.data_map == expected and h.size() == len(expected)


def test_many_threads_mixing_every_vector_operation():
    v = gb.threadable_vec()
    threads, per = 8, 300
    v.data_map = [None] * (threads * per)

    def work(t):
        mine = range(t * per, (t + 1) * per)
        for i in mine:
            assert v.set(i, (t, i)) is True and v.get(i) == (t, i)
        for i in mine[::2]:
            assert v.remove(i) is True and v.get(i) is None
        assert v.size() == threads * per
        assert v.get(threads * per) is None and v.set(-1, 0) is None
        snapshot = v.keys()
        assert all(snapshot[i] == (t, i) for i in mine[1::2])

    run_all([lambda t=t: work(t) for t in range(threads)])
    assert v.keys() == [None if i % 2 == 0 else (i // per, i) for i in range(threads * per)]


class Blocking:
    """A key whose hash waits for `release` (under the map's lock)."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def __hash__(self):
        self.entered.set()
        assert self.release.wait(WAIT)
        return 1

    def __eq__(self, other):
        return self is other


def test_host_code_running_under_the_lock_holds_only_its_own_instance():
    h, other = gb.threadable_hmap(), gb.threadable_hmap()
    key = Blocking()
    setter = in_thread(h.set, key, "v")
    assert key.entered.wait(WAIT)
    # The GIL is free: this thread runs, and so does an operation on another instance.
    assert in_thread(other.set, "k", 1).result() is True
    # This instance's lock is held: its next operation waits.
    sizer = in_thread(h.size)
    assert not sizer.done(0.2)
    key.release.set()
    assert setter.result() is True
    assert sizer.result() == 1


@pytest.mark.parametrize("cls", CLASSES)
def test_holding_mutex_from_host_code_excludes_every_operation(cls):
    box = cls()
    with box.mutex:
        call = in_thread(box.size)
        assert not call.done(0.2)
    assert call.result() == 0


def test_raising_hash_leaves_the_lock_free_for_waiting_threads():
    h = gb.threadable_hmap()

    class Bad:
        def __hash__(self):
            raise ValueError

    def hammer():
        for _ in range(500):
            with pytest.raises(ValueError):
                h.get(Bad())
            h.set(threading.get_ident(), 1)

    run_all([hammer] * 4)
    assert h.size() == 4 and not h.mutex.locked()


def test_a_replaced_mutex_guards_the_following_operations():
    q = gb.threadable_queue()
    lock = threading.Lock()
    q.mutex = lock
    with lock:
        call = in_thread(q.push, 1)
        assert not call.done(0.2)
    assert call.result() is True and q.out_buf == [1]
