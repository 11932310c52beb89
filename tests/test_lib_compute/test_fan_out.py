"""The thread fan-out and the pilot module."""
import contextlib
import threading

import pytest
from hypothesis import given, strategies as st

from lib_compute import fan_out as fo
from lib_compute.pilot import pilot
from oracles import fan_out_oracle as plain
from support import WAIT, property_settings


@contextlib.contextmanager
def hook_calls():
    """Collects what reaches threading.excepthook instead of printing it.
    (Set inside the test itself: some pytest versions put their own hook in
    place for the test's call, over anything a fixture set.)"""
    calls, old = [], threading.excepthook
    threading.excepthook = calls.append
    try:
        yield calls
    finally:
        threading.excepthook = old


def collect(into):
    """A reduce function that keeps the result map it is given."""
    return lambda results: into.append(results)


# ---- temp_worker ---------------------------------------------------------------------


def test_temp_worker_is_a_thread_class_with_its_own_init_and_run():
    cls = fo.temp_worker
    assert cls.__bases__ == (threading.Thread,) and type(cls) is type
    assert sorted(n for n in vars(cls) if not n.startswith("__") or n == "__init__") == ["__init__", "run"]
    assert (cls.__module__, cls.__qualname__, cls.run.__qualname__) == (
        "lib_compute.fan_out", "temp_worker", "temp_worker.run")


def test_stub_lists_the_worker_fields_and_methods():
    import ast
    import pathlib

    tree = ast.parse(pathlib.Path(fo.__file__).with_name("fan_out.pyi").read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    members = cls.body[1:] if ast.get_docstring(cls) else cls.body
    stubbed = [n.target.id if isinstance(n, ast.AnnAssign) else n.name for n in members]
    assert stubbed == ["map_result_L1", "thread_id", "map_fxn", "args", "__init__", "run"]


def test_temp_worker_alone_stores_its_result():
    m, f = {}, lambda a, b: (a, b)
    w = fo.temp_worker(m, 5, f, [1, 2])
    assert isinstance(w, threading.Thread) and not w.is_alive() and not w.daemon
    assert w.name.startswith("Thread-")
    assert [k for k in vars(w) if not k.startswith("_")] == ["map_result_L1", "thread_id", "map_fxn", "args"]
    assert (w.map_result_L1, w.thread_id, w.map_fxn, w.args) == (m, 5, f, [1, 2])
    w.start()
    w.join(WAIT)
    assert m == {5: (1, 2)}


def test_temp_worker_run_reads_its_fields_when_it_runs():
    m, other = {}, {}
    w = fo.temp_worker(m, 0, None, None)
    w.map_result_L1, w.thread_id, w.map_fxn, w.args = other, "k", max, iter([3, 9])
    w.run()  # on this thread, as the base class allows
    assert (m, other) == ({}, {"k": 9})


def test_temp_worker_subclass_can_extend_run():
    seen = []

    class Traced(fo.temp_worker):
        def run(self):
            seen.append(self.thread_id)
            super().run()

    m = {}
    w = Traced(m, 3, len, ["abc"])
    w.start()
    w.join(WAIT)
    assert (seen, m) == ([3], {3: 3})


@pytest.mark.parametrize("fn, args, error", [
    (lambda: 1 / 0, (), ZeroDivisionError), (len, 5, TypeError), (42, (), TypeError)])
def test_a_failing_run_reaches_the_thread_excepthook(fn, args, error):
    m = {}
    w = fo.temp_worker(m, 0, fn, args)
    with hook_calls() as calls:
        w.start()
        w.join(WAIT)
    assert m == {}
    assert len(calls) == 1
    assert calls[0].exc_type is error and calls[0].thread is w


# ---- map_reduce --------------------------------------------------------------------------


def test_empty_input_calls_reduce_once_with_an_empty_map():
    got = []
    before = threading.active_count()
    assert fo.map_reduce(collect(got), [], []) is None
    assert got == [{}] and threading.active_count() == before


def test_results_are_keyed_by_index_in_completion_order():
    # Each function returns only once the worker it waits for has finished
    # (its store included), so completion runs 2, 0, 1.
    workers = {}
    ready = {i: threading.Event() for i in range(3)}

    def job(i, after):
        workers[i] = threading.current_thread()
        ready[i].set()
        if after is not None:
            assert ready[after].wait(WAIT)
            workers[after].join(WAIT)
        return f"r{i}"

    got = []
    fo.map_reduce(collect(got), [job] * 3, [(0, 2), (1, 0), (2, None)])
    assert list(got[0].items()) == [(2, "r2"), (0, "r0"), (1, "r1")]


def test_none_results_and_reduce_return_value():
    assert fo.map_reduce(lambda r: "ignored", [lambda: None], [()]) is None
    got = []
    fo.map_reduce(collect(got), (lambda: None, lambda x: x), [[], (7,)])
    assert got == [{0: None, 1: 7}]


def test_a_raising_map_function_is_reported_and_its_key_is_missing():
    got = []
    with hook_calls() as calls:
        fo.map_reduce(collect(got), [lambda: 1, lambda: 1 / 0, lambda: 3], [(), (), ()])
    assert got == [{0: 1, 2: 3}]
    assert [c.exc_type for c in calls] == [ZeroDivisionError]
    assert isinstance(calls[0].thread, fo.temp_worker)


def test_short_argument_list_raises_before_any_thread_starts(monkeypatch):
    started, got = [], []

    class Counting(fo.temp_worker):
        def start(self):
            started.append(self.thread_id)
            super().start()

    monkeypatch.setattr(fo, "temp_worker", Counting)  # found in the namespace at call time
    with pytest.raises(IndexError):
        fo.map_reduce(collect(got), [len, len, len], [("a",), ("b",)])
    assert (started, got) == ([], [])
    fo.map_reduce(collect(got), [len, len], [("a",), ("bb",), "never read"])
    assert (started, got) == ([0, 1], [{0: 1, 1: 2}])


def test_a_worker_that_cannot_start_stops_the_call_before_reduce(monkeypatch):
    got, release = [], threading.Event()

    class Refusing(fo.temp_worker):
        def start(self):
            if self.thread_id == 1:
                raise RuntimeError("can't start new thread")
            super().start()

    monkeypatch.setattr(fo, "temp_worker", Refusing)
    with pytest.raises(RuntimeError):
        fo.map_reduce(collect(got), [release.wait] * 3, [(WAIT,)] * 3)
    release.set()
    assert got == []


def test_reduce_errors_raise_after_every_join():
    finished = []

    def slow(i):
        threading.Event().wait(0.05)
        finished.append(i)
        return i

    def reduce(results):
        assert sorted(finished) == [0, 1, 2, 3] and len(results) == 4
        raise KeyError("from reduce")

    with pytest.raises(KeyError, match="from reduce"):
        fo.map_reduce(reduce, [slow] * 4, [(i,) for i in range(4)])


def test_a_thousand_items():
    got = []
    fo.map_reduce(collect(got), [pow] * 1000, [(i, 2) for i in range(1000)])
    assert got[0] == {i: i * i for i in range(1000)}


def test_the_length_is_taken_anew_for_each_pass():
    fns = [lambda: "a", lambda: "b"]

    def grow(results):
        got.append(dict(results))

    got = []

    class Growing(list):
        calls = 0

        def __len__(self):
            Growing.calls += 1
            return 2

    fo.map_reduce(grow, Growing(fns), [(), ()])
    assert Growing.calls == 3 and got == [{0: "a", 1: "b"}]


@property_settings(60, 400)
@given(items=st.lists(st.tuples(st.sampled_from(["add", "neg", "boom", "none"]),
                                st.lists(st.integers(-5, 5), max_size=3)), max_size=8),
       extra=st.integers(-1, 1))
def test_map_reduce_matches_the_transcription(items, extra):
    fns = {"add": lambda *a: sum(a), "neg": lambda *a: [-x for x in a], "none": lambda *a: None,
           "boom": lambda *a: 1 / 0}
    map_fxn_L1 = [fns[name] for name, _ in items]
    map_args_L1 = [args for _, args in items]
    if extra < 0:  # one entry short
        map_args_L1 = map_args_L1[:extra]
    else:  # or one entry too many, never read
        map_args_L1 += [[0]] * extra
    outcomes = []
    with hook_calls():
        for module in (fo, plain):
            got = []
            try:
                module.map_reduce(collect(got), map_fxn_L1, map_args_L1)
                outcomes.append(("ok", got))
            except IndexError:
                outcomes.append(("IndexError", got))
    assert outcomes[0][0] == outcomes[1][0]
    assert [dict(sorted(g.items())) for g in outcomes[0][1]] == [dict(sorted(g.items())) for g in outcomes[1][1]]


# ---- pilot -------------------------------------------------------------------------------


def test_pilot_answers_zero_and_takes_no_arguments():
    assert pilot.p1() == 0 and type(pilot.p1()) is int
    with pytest.raises(TypeError):
        pilot.p1(0)
