"""The guarded containers, one thread at a time: behaviour, host semantics of
the fields and keys, errors, and a differential run against the plain-Python
transcription."""
import threading
import types

import pytest
from hypothesis import given, strategies as st

from lib_dsa import guarded_boxes as gb
from oracles import guarded_boxes_oracle as plain
from support import in_thread, property_settings

CLASSES = {
    "threadable_queue": ["mutex", "in_buf", "out_buf"],
    "threadable_hmap": ["mutex", "data_map"],
    "threadable_vec": ["mutex", "data_map"],
}


class Index:
    """An object that indexes a list but does not compare with ints."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Key:
    """A key with its own __hash__ and __eq__, equal to an int of the same value."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        return other == self.n


class Raising:
    """A key whose hash or equality test raises."""

    def __init__(self, where):
        self.where = where

    def __hash__(self):
        if self.where == "hash":
            raise ValueError("no hash")
        return 7

    def __eq__(self, other):
        raise ValueError("no eq")


def assert_free(box):
    """The lock is free: an operation from another thread completes."""
    assert not box.mutex.locked()
    in_thread(box.size).result()


# ---- module and instances ------------------------------------------------------


@pytest.mark.parametrize("name, fields", CLASSES.items())
def test_construction_sets_the_fields_in_order(name, fields):
    cls = getattr(gb, name)
    a, b = cls(), cls()
    assert list(vars(a)) == fields
    assert type(a.mutex) is type(threading.Lock()) and not a.mutex.locked()
    assert a.mutex is not b.mutex
    assert cls.__bases__ == (object,)
    for f in fields[1:]:
        assert getattr(a, f) == getattr(plain, name)().__dict__[f]
        assert getattr(a, f) is not getattr(b, f)


@pytest.mark.parametrize("name", CLASSES)
def test_construction_takes_the_lock_from_the_module_attribute_at_call_time(monkeypatch, name):
    made = []

    def lock():
        made.append(threading.Lock())
        return made[-1]

    monkeypatch.setattr(gb, "threading", types.SimpleNamespace(Lock=lock))
    box = getattr(gb, name)()
    assert made == [box.mutex]


def test_classes_behave_as_host_classes_for_subclasses_and_init():
    class Q(gb.threadable_queue):
        def __init__(self):
            super().__init__()
            self.label = "q"

        def push_twice(self, v):
            return self.push(v) and self.push(v)

    q = Q()
    assert list(vars(q)) == ["mutex", "in_buf", "out_buf", "label"]
    assert q.push_twice("x") and q.size() == 2 and q.out_buf == ["x", "x"]
    old_lock = q.mutex
    gb.threadable_queue.__init__(q)  # as with any host class: the fields start afresh
    assert q.size() == 0 and q.mutex is not old_lock


@pytest.mark.parametrize("name, fields", CLASSES.items())
def test_stub_lists_the_fields_and_methods(name, fields):
    import ast
    import pathlib

    tree = ast.parse(pathlib.Path(gb.__file__).with_name("guarded_boxes.pyi").read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name]
    stubbed = [n.target.id if isinstance(n, ast.AnnAssign) else n.name
               for n in cls.body if isinstance(n, (ast.AnnAssign, ast.FunctionDef))]
    methods = [n for n in vars(getattr(gb, name)) if not n.startswith("_")]
    assert stubbed == fields + ["__init__", *methods]


# ---- threadable_queue ------------------------------------------------------------


def test_queue_moves_out_buf_into_in_buf_only_when_in_buf_is_empty():
    q = gb.threadable_queue()
    assert (q.size(), q.poll()) == (0, None)
    assert [q.push(v) for v in (1, 2, 3)] == [True] * 3 and q.size() == 3
    assert q.poll() == 1 and q.size() == 2
    assert (q.in_buf, q.out_buf) == ([3, 2], [])
    q.push(4)
    assert (q.size(), q.in_buf, q.out_buf) == (3, [3, 2], [4])
    assert [q.poll() for _ in range(4)] == [2, 3, 4, None]
    assert q.size() == 0


def test_queue_hands_back_the_pushed_objects_none_included():
    q = gb.threadable_queue()
    items = [None, [], object()]
    for item in items:
        q.push(item)
    assert q.size() == 3
    assert all(q.poll() is item for item in items)


def test_queue_uses_whatever_lists_its_fields_hold_now():
    q = gb.threadable_queue()
    q.push("a")
    q.out_buf = ["b", "c"]
    q.in_buf = ["z"]
    assert q.size() == 3
    assert [q.poll(), q.poll(), q.poll(), q.poll()] == ["z", "b", "c", None]


def test_queue_drives_a_non_list_buffer_through_its_methods():
    class Buf(list):
        calls = []

        def append(self, v):
            self.calls.append(("append", v))
            super().append(v)

        def pop(self):
            self.calls.append(("pop",))
            return super().pop()

    q = gb.threadable_queue()
    q.in_buf, q.out_buf = Buf(), Buf()
    q.push(1)
    q.push(2)
    assert q.poll() == 1
    assert Buf.calls == [("append", 1), ("append", 2), ("pop",), ("append", 2), ("pop",),
                         ("append", 1), ("pop",)]


# ---- threadable_hmap ---------------------------------------------------------------


def test_hmap_replacing_keeps_the_place_and_removing_then_setting_moves_it_last():
    h = gb.threadable_hmap()
    assert (h.size(), h.get("a")) == (0, None)
    assert [h.set(k, k.upper()) for k in "abc"] == [True] * 3
    assert h.set("a", "A2") and h.size() == 3 and h.keys() == ["a", "b", "c"]
    assert (h.remove("zz"), h.remove("a"), h.get("a"), h.size()) == (False, True, None, 2)
    h.set("a", 1)
    assert h.keys() == ["b", "c", "a"]


def test_hmap_key_with_value_none_counts():
    h = gb.threadable_hmap()
    h.set("k", None)
    assert (h.get("k"), h.size(), h.keys(), h.remove("k"), h.size()) == (None, 1, ["k"], True, 0)


def test_hmap_uses_host_key_equality():
    h = gb.threadable_hmap()
    h.set(1, "int")
    h.set(1.0, "float")
    h.set(True, "bool")
    assert h.keys() == [1] and type(h.keys()[0]) is int
    assert h.get(Key(1)) == "bool"
    assert h.remove(Key(1)) and h.size() == 0


def test_hmap_hands_back_stored_objects_and_keys_lists_are_independent():
    h = gb.threadable_hmap()
    key, value = (1, 2), []
    h.set(key, value)
    assert h.get((1, 2)) is value and h.keys()[0] is key
    listed = h.keys()
    listed.append("extra")
    h.set("later", 0)
    assert h.keys() == [key, "later"] and listed == [key, "extra"]


def test_hmap_uses_the_mapping_its_field_holds_now():
    class Defaulting(dict):
        def __missing__(self, key):
            return "missing"

    h = gb.threadable_hmap()
    h.set("old", 1)
    h.data_map = Defaulting(new=2)
    assert (h.get("old"), h.get("new"), h.keys()) == (None, 2, ["new"])
    h.set("x", 3)
    assert h.data_map == {"new": 2, "x": 3} and type(h.data_map) is Defaulting


# ---- threadable_vec ----------------------------------------------------------------


def test_new_vec_has_no_slots():
    v = gb.threadable_vec()
    assert (v.size(), v.get(0), v.set(0, "x"), v.remove(0), v.keys()) == (0, None, None, None, [])


# (position, expected get) on slots ["a", "b", "c"]; None means a miss.
POSITIONS = [
    (0, "a"), (2, "c"), (3, None), (-1, None), (-3, None), (True, "b"), (False, "a"),
    (2**70, None), (-(2**70), None), (1.0, TypeError), (3.5, None), (-0.5, None),
    ("1", TypeError), (Index(1), TypeError), (None, TypeError),
]


@pytest.mark.parametrize("position, expected", POSITIONS)
def test_vec_range_test_uses_host_comparisons(position, expected):
    v, ref = gb.threadable_vec(), plain.threadable_vec()
    for box in (v, ref):
        box.data_map = ["a", "b", "c"]
    for op, args in [("get", ()), ("set", ("new",)), ("remove", ())]:
        results = []
        for box in (v, ref):
            try:
                results.append(getattr(box, op)(position, *args))
            except TypeError as exc:
                results.append(type(exc))
            assert not box.mutex.locked()
        assert results[0] == results[1], op
        if op == "get":
            assert results[0] == expected
    assert v.data_map == ref.data_map


def test_vec_remove_keeps_the_slot():
    v = gb.threadable_vec()
    slots = ["a", "b"]
    v.data_map = slots
    assert v.set(1, "x") and v.get(1) == "x"
    assert v.remove(0) and v.remove(0) and v.size() == 2
    assert v.keys() == [None, "x"] and v.data_map is slots
    assert v.keys() is not slots


def test_vec_uses_a_sequence_its_field_holds_now():
    v = gb.threadable_vec()
    v.data_map = ("a", "b")
    assert (v.size(), v.get(1), v.keys()) == (2, "b", ["a", "b"])
    with pytest.raises(TypeError):
        v.set(0, "x")
    assert_free(v)


# ---- errors leave the lock free ------------------------------------------------------


@pytest.mark.parametrize("op", ["get", "set", "remove"])
@pytest.mark.parametrize("key, error", [
    ([1], TypeError), (Raising("hash"), ValueError), (Raising("eq"), ValueError)])
def test_hmap_key_errors_leave_the_lock_free_and_the_map_unchanged(op, key, error):
    h = gb.threadable_hmap()
    h.set(7, "seven")  # Raising("eq") hashes to 7 and so meets this key
    with pytest.raises(error):
        getattr(h, op)(key, *(["v"] if op == "set" else []))
    assert_free(h)
    assert h.data_map == {7: "seven"}


@pytest.mark.parametrize("name, op, args", [
    ("threadable_queue", "push", ()), ("threadable_queue", "poll", (1,)),
    ("threadable_hmap", "get", ()), ("threadable_hmap", "set", (1,)),
    ("threadable_hmap", "keys", (1,)), ("threadable_vec", "remove", (0, 1)),
    ("threadable_vec", "size", (1,))])
def test_wrong_argument_count_fails_before_taking_the_lock(name, op, args):
    box = getattr(gb, name)()
    with box.mutex:  # were the lock taken first, the call would wait for good
        call = in_thread(getattr(box, op), *args)
        with pytest.raises(TypeError):
            call.result()


def test_unknown_keyword_fails_and_known_keywords_work():
    h = gb.threadable_hmap()
    with pytest.raises(TypeError):
        h.set(k=1, value=2)
    assert h.set(key=1, value=2) and h.get(key=1) == 2


@pytest.mark.parametrize("module", [gb, plain], ids=["native", "plain"])
def test_a_failing_release_wins_with_the_body_error_as_context(module):
    h = module.threadable_hmap()

    class LetsGo:
        def __hash__(self):
            h.mutex.release()
            raise ValueError("from the body")

    with pytest.raises(RuntimeError) as info:
        h.get(LetsGo())
    assert isinstance(info.value.__context__, ValueError)
    assert_free(h)


def test_a_failing_release_after_an_error_of_the_host_itself_keeps_it_as_context():
    # The unhashable key's TypeError is raised by the host's own C code, which
    # leaves it unnormalized before 3.12: chaining must still see an exception.
    class Stuck:
        def acquire(self):
            return True

        def release(self):
            raise RuntimeError("release")

    h = gb.threadable_hmap()
    h.mutex = Stuck()
    with pytest.raises(RuntimeError) as info:
        h.get([])
    assert isinstance(info.value.__context__, TypeError)


def test_a_mutex_that_is_not_a_lock_fails_without_running_the_body():
    q = gb.threadable_queue()
    q.mutex = None
    with pytest.raises(AttributeError):
        q.push(1)
    assert q.out_buf == []
    del q.mutex
    with pytest.raises(AttributeError):
        q.size()


# ---- differential: the same operations on ours and on the transcription -------------------

KEYS = st.one_of(
    st.integers(-3, 5), st.sampled_from([True, False, 1.5, 2.0, -1, 2**70, -(2**70)]),
    st.text(max_size=2), st.tuples(st.integers(0, 2)), st.builds(Index, st.integers(-1, 4)),
    st.builds(Key, st.integers(0, 3)), st.just([1]), st.just(None))
VALUES = st.one_of(st.none(), st.integers(), st.text(max_size=3))


def run_ops(box, ops):
    answers = []
    for op, args in ops:
        try:
            answers.append(getattr(box, op)(*args))
        except (TypeError, KeyError, IndexError) as exc:
            answers.append(type(exc).__name__)
        assert not box.mutex.locked()
    return answers


def contents(box):
    return {k: v for k, v in vars(box).items() if k != "mutex"}


@property_settings(200, 2000)
@given(ops=st.lists(st.one_of(
    st.tuples(st.just("push"), st.tuples(VALUES)),
    st.tuples(st.sampled_from(["poll", "size"]), st.just(())),
), max_size=40))
def test_queue_matches_the_transcription(ops):
    ours, ref = gb.threadable_queue(), plain.threadable_queue()
    assert run_ops(ours, ops) == run_ops(ref, ops)
    assert contents(ours) == contents(ref)


@property_settings(200, 2000)
@given(ops=st.lists(st.one_of(
    st.tuples(st.just("set"), st.tuples(KEYS, VALUES)),
    st.tuples(st.sampled_from(["get", "remove"]), st.tuples(KEYS)),
    st.tuples(st.sampled_from(["size", "keys"]), st.just(())),
), max_size=40))
def test_hmap_matches_the_transcription(ops):
    ours, ref = gb.threadable_hmap(), plain.threadable_hmap()
    assert run_ops(ours, ops) == run_ops(ref, ops)
    assert list(ours.data_map.items()) == list(ref.data_map.items())


@property_settings(200, 2000)
@given(slots=st.lists(VALUES, max_size=5), ops=st.lists(st.one_of(
    st.tuples(st.just("set"), st.tuples(KEYS, VALUES)),
    st.tuples(st.sampled_from(["get", "remove"]), st.tuples(KEYS)),
    st.tuples(st.sampled_from(["size", "keys"]), st.just(())),
), max_size=40))
def test_vec_matches_the_transcription(slots, ops):
    ours, ref = gb.threadable_vec(), plain.threadable_vec()
    ours.data_map, ref.data_map = list(slots), list(slots)
    assert run_ops(ours, ops) == run_ops(ref, ops)
    assert contents(ours) == contents(ref)
