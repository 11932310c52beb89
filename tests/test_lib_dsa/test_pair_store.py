"""kv_store and its two iterators: both modes, batches, scans, late binding,
the binding's own errors, and a record mode whose failed appends never make a
key read another key's value."""
import os
import sys
import threading

import plyvel
from types import SimpleNamespace

import pytest

from lib_compute import number_codec
from lib_dsa import blob_ledger, pair_store
from store_support import Spy, db_items, make_unwritable, record_files


def le8(i):
    return i.to_bytes(8, "little", signed=True)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def inline(path):
    return pair_store.kv_store(path)


@pytest.fixture
def record(tmp_path):
    return pair_store.kv_store(str(tmp_path / "records"), True)


# ---- module and fields -------------------------------------------------------------


def test_classes_define_their_methods_in_order():
    methods = [n for n in vars(pair_store.kv_store) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "engine_get", "engine_set", "engine_remove", "get", "set", "remove",
                       "batch_write", "iterator"]
    for cls in (pair_store.kv_iterator_vba, pair_store.kv_iterator_no_vba):
        assert [n for n in vars(cls) if n in ("__init__", "has_next", "get_next")] == ["__init__", "has_next",
                                                                                      "get_next"]


def test_fields_are_instance_attributes_set_in_order(path):
    s = pair_store.kv_store(path)
    assert list(vars(s)) == ["db_path", "db", "vba_engine"]
    assert s.db_path == path and isinstance(s.db, plyvel.DB) and s.vba_engine is False
    del s
    r = pair_store.kv_store(path, vba_engine=1)
    assert list(vars(r)) == ["db_path", "db", "vba_engine", "vba"]
    assert r.vba_engine == 1 and type(r.vba_engine) is int
    assert r.vba.index_fspath == path + ".index" and r.vba.data_fspath == path + ".data"


def test_db_path_ending_in_a_separator_puts_record_files_inside(tmp_path):
    p = str(tmp_path / "db") + os.sep
    pair_store.kv_store(p, True)
    assert os.path.isfile(p + ".index") and os.path.isfile(p + ".data")


def test_iterator_fields_in_order(inline, record):
    assert list(vars(inline.iterator())) == ["lvl_db_iter", "kvs_ref", "cur_kv", "iter_finish"]
    it = record.iterator(include_key=0, include_value="")
    assert list(vars(it)) == ["lvl_db_iter", "kvs_ref", "cur_kv", "iter_finish", "include_key", "include_value"]
    assert it.kvs_ref is record and it.cur_kv is None and it.iter_finish is False
    assert it.include_key == 0 and it.include_value == ""
    with pytest.raises(TypeError):
        pair_store.kv_iterator_no_vba(iter([]))
    with pytest.raises(TypeError):
        record.iterator(None, None, None, True, False, True, True, False, None)


# ---- inline and record mode ----------------------------------------------------------


def test_inline_text_is_encoded_latin1_by_default(inline):
    assert inline.set("k", "\u00e9") is None
    assert db_items(inline.db) == [(b"k", b"\xe9")]
    assert inline.get("k") == b"\xe9" and inline.get(b"k") == b"\xe9"
    assert inline.get("never") is None
    assert inline.remove("never") is None


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s.set("\u20ac", b"v"), UnicodeEncodeError),
        (lambda s: s.set(b"k", "\u20ac"), UnicodeEncodeError),
        (lambda s: s.set("k", "v", key_encoding="no-such-codec"), LookupError),
        (lambda s: s.set("k", "v", value_encoding=5), TypeError),
        (lambda s: s.get("\u20ac"), UnicodeEncodeError),
        (lambda s: s.remove("k", "rot13"), LookupError),
    ],
)
def test_text_that_cannot_be_encoded_raises_before_anything_is_written(path, call, error):
    for mode in (False, True):
        s = pair_store.kv_store(path + str(mode), mode)
        with pytest.raises(error):
            call(s)
        assert db_items(s.db) == []
        if mode:
            assert s.vba.item_count == 0


def test_keys_and_values_are_encoded_independently(inline):
    inline.set(Text("\u20ac"), b"\xff", key_encoding="utf-8", value_encoding="no-such-codec")
    inline.set(b"b", Text("\u0100"), key_encoding="no-such-codec", value_encoding="utf-16-le")
    assert db_items(inline.db) == [(b"b", b"\x00\x01"), ("\u20ac".encode(), b"\xff")]


def test_record_mode_stores_ids_and_appends_records(record):
    assert [record.set(f"k{i}", f"v{i}") for i in range(3)] == [[None, 0], [None, 1], [None, 2]]
    assert db_items(record.db) == [(b"k0", le8(0)), (b"k1", le8(1)), (b"k2", le8(2))]
    assert record.vba.item_count == 3
    assert record.set(b"k1", b"new") == [None, 3]
    assert record.get("k1") == b"new" and record.vba.select_id(1) == b"v1"
    assert record.remove("k1") is None and record.get("k1") is None
    assert record.vba.item_count == 4


def test_record_mode_absent_key_does_not_read_the_record_array(record):
    record.vba = Spy(record.vba)
    assert record.get(b"absent") is None
    assert record.vba.calls == []


def test_record_mode_id_outside_the_array_reads_the_arrays_empty_value(record):
    record.db.put(b"k", le8(99))
    assert record.get(b"k") == ""


def test_reopening_in_record_mode_resumes_the_ids(path):
    s = pair_store.kv_store(path, True)
    s.set(b"a", b"1")
    del s
    s = pair_store.kv_store(path, True)
    assert s.set(b"b", b"2") == [None, 1]
    assert s.get(b"a") == b"1" and s.get(b"b") == b"2"


# ---- batches -----------------------------------------------------------------------


def test_record_batch_takes_ids_from_item_count(record):
    record.batch_write([("set", b"x%d" % i, b"") for i in range(5)])
    record.db.put(b"second", le8(0))
    ops = [("set", b"first", b"F"), ("remove", b"second"), ("set", b"third", b"T")]
    assert record.batch_write(ops) == [None, 6]
    assert record.engine_get(b"first") == b"F" and record.engine_get(b"third") == b"T"
    assert record.db.get(b"first") == le8(5) and record.db.get(b"third") == le8(6)
    assert record.get(b"second") is None and record.vba.item_count == 7


@pytest.mark.parametrize("mode", [False, True])
def test_op_codes_that_only_resemble_the_two_are_skipped(path, mode):
    s = pair_store.kv_store(path, mode)
    ops = [("SET", b"a", b"1"), (b"set", b"b", b"2"), ("put", b"c", b"3"), ("Remove", b"d"), ["set", b"e", b"5"]]
    assert s.batch_write(ops) == ([None, 0] if mode else None)
    assert [k for k, _ in db_items(s.db)] == [b"e"]


def test_empty_batch(path):
    assert pair_store.kv_store(path).batch_write([]) is None
    r = pair_store.kv_store(path + "r", True)
    assert r.batch_write(iter(())) == [None, -1]
    r.set(b"k", b"v")
    assert r.batch_write([]) == [None, 0] and r.vba.item_count == 1


@pytest.mark.parametrize("mode", [False, True])
@pytest.mark.parametrize(
    "bad, error",
    [(("set", b"k2"), IndexError), (5, TypeError), ((), IndexError), (("remove",), IndexError),
     (("set", "text key", b"v"), TypeError)],
)
def test_a_batch_that_fails_while_collecting_writes_and_appends_nothing(path, mode, bad, error):
    s = pair_store.kv_store(path, mode)
    with pytest.raises(error):
        s.batch_write([("set", b"k1", b"v1"), bad])
    assert db_items(s.db) == []
    if mode:
        assert s.vba.item_count == 0 and record_files(path) == (b"", b"")


def test_batch_put_then_delete_and_two_sets_of_one_key(record):
    assert record.batch_write([("set", b"a", b"1"), ("remove", b"a"), ("set", b"b", b"x"), ("set", b"b", b"y")]) == [
        None, 2]
    assert record.get(b"a") is None and record.get(b"b") == b"y"
    assert record.vba.select_id(0) == b"1" and record.vba.item_count == 3


def test_batch_hands_the_transaction_flag_to_the_binding_and_writes_once(inline):
    inline.db = Spy(inline.db)
    # plyvel's transaction batch is written by the explicit write as well.
    inline.batch_write([("set", b"k", b"v")], True)
    assert inline.db.calls == [("write_batch", (), {"transaction": True})]
    assert inline.get(b"k") == b"v"


def test_ops_are_read_by_subscript(inline):
    class Op:
        def __getitem__(self, i):
            return {0: "set", 1: b"key", 2: b"value"}[i]

    inline.batch_write([Op(), {0: "remove", 1: b"gone"}])
    assert db_items(inline.db) == [(b"key", b"value")]


# ---- scans -------------------------------------------------------------------------


def drain(it):
    out = []
    while it.has_next():
        out.append(it.get_next())
    return out


def filled(store, n=3):
    for i in range(1, n + 1):
        store.set(b"k%d" % i, b"v%d" % i)
    return store


def test_inline_scans(inline):
    filled(inline)
    assert drain(inline.iterator()) == [(b"k1", b"v1"), (b"k2", b"v2"), (b"k3", b"v3")]
    assert drain(inline.iterator(reverse=True)) == [(b"k3", b"v3"), (b"k2", b"v2"), (b"k1", b"v1")]
    assert drain(inline.iterator(include_key=False)) == [b"v1", b"v2", b"v3"]
    assert drain(inline.iterator(start=b"k2", include_value=False)) == [b"k2", b"k3"]
    assert drain(inline.iterator(stop=b"k2", include_stop=True)) == [(b"k1", b"v1"), (b"k2", b"v2")]
    it = inline.iterator()
    assert [it.get_next() for _ in range(5)] == [(b"k1", b"v1"), (b"k2", b"v2"), (b"k3", b"v3"), None, None]


def test_record_scans_yield_lists_in_four_shapes(record):
    filled(record)
    record.set(b"k2", b"again")
    record.remove(b"k3")
    assert drain(record.iterator()) == [[b"k1", b"v1"], [b"k2", b"again"]]
    record.vba = Spy(record.vba)
    assert drain(record.iterator(include_value=False)) == [[b"k1"], [b"k2"]]
    assert record.vba.calls == []
    assert drain(record.iterator(include_key=False, reverse=True)) == [[b"again"], [b"v1"]]
    assert drain(record.iterator(include_key=None, include_value=0)) == [[], []]


def test_record_scan_asks_the_binding_for_keys_and_values_whatever_the_flags(record):
    record.db = Spy(record.db)
    record.iterator(b"a", b"z", None, False, True, False, False, True)
    assert record.db.calls == [("iterator", (), dict(start=b"a", stop=b"z", prefix=None, include_start=False,
                                                     include_stop=True, include_key=True, include_value=True,
                                                     reverse=True))]
    assert list(record.db.calls[0][2]) == ["start", "stop", "prefix", "include_start", "include_stop",
                                           "include_key", "include_value", "reverse"]


def test_fetch_ahead_and_a_single_close(inline):
    filled(inline, 2)
    it = inline.iterator()
    it.lvl_db_iter = Spy(it.lvl_db_iter)
    assert it.has_next() and it.has_next()
    assert it.get_next() == (b"k1", b"v1")
    assert drain(it) == [(b"k2", b"v2")]
    assert not it.has_next() and it.get_next() is None
    assert it.lvl_db_iter.names() == ["__next__", "__next__", "__next__", "close"]
    assert it.iter_finish is True and it.cur_kv is None


def test_empty_scan_closes_once(record):
    it = record.iterator()
    it.lvl_db_iter = Spy(it.lvl_db_iter)
    assert [it.has_next(), it.get_next(), it.has_next(), it.get_next()] == [False, None, False, None]
    assert it.lvl_db_iter.names() == ["__next__", "close"]


def test_failing_step_or_close_leave_the_iterator_retryable(inline):
    filled(inline, 1)
    it = inline.iterator()
    it.lvl_db_iter = Spy(it.lvl_db_iter, fail={"close": OSError("close failed")})
    assert it.get_next() == (b"k1", b"v1")
    with pytest.raises(OSError):
        it.has_next()
    assert it.iter_finish is False and it.cur_kv is None
    real = it.lvl_db_iter._target
    it.lvl_db_iter = real
    assert it.has_next() is False and it.iter_finish is True


class Closeable:
    def __init__(self, items):
        self.items = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.items)

    def close(self):
        pass


def test_what_the_iterators_refuse(record):
    it = pair_store.kv_iterator_no_vba(5, None)
    with pytest.raises(TypeError):
        it.has_next()
    for bad in [(b"only",), (b"a", le8(0), b"c"), 7]:
        it = pair_store.kv_iterator_vba(iter([bad]), record, True, True)
        with pytest.raises((ValueError, TypeError)) as e:
            it.get_next()
        assert e.type is (TypeError if bad == 7 else ValueError)
        assert it.cur_kv is None
    # End detection is `is None`: a falsy item is an item.
    it = pair_store.kv_iterator_no_vba(Closeable([0, b"", None, 1]), None)
    assert [it.get_next(), it.get_next(), it.get_next(), it.get_next()] == [0, b"", None, None]


def test_text_bounds_reach_the_binding_unchanged(inline):
    filled(inline)
    try:
        expected = list(inline.db.iterator(start="k2"))
    except Exception as e:  # the binding's verdict, whatever it is
        with pytest.raises(type(e)):
            inline.iterator(start="k2").has_next()
    else:
        assert drain(inline.iterator(start="k2")) == expected


# ---- late binding ------------------------------------------------------------------


def test_plyvel_blob_ledger_and_number_codec_are_found_at_call_time(monkeypatch, path):
    opened = []

    class FakePlyvel:
        @staticmethod
        def DB(*args, **kwargs):
            opened.append((args, kwargs))
            return plyvel.DB(*args, **kwargs)

    class FakeLedger:
        @staticmethod
        def make_vba(p):
            opened.append(p)
            return blob_ledger.make_vba(p)

    class Codec:
        serialize_int = staticmethod(lambda v: number_codec.serialize_int(v + 100))
        deserialize_int = staticmethod(lambda b: number_codec.deserialize_int(b) - 100)

    monkeypatch.setattr(pair_store, "plyvel", FakePlyvel)
    monkeypatch.setattr(pair_store, "blob_ledger", FakeLedger)
    s = pair_store.kv_store(path, True)
    assert opened == [((path,), {"create_if_missing": True}), path]
    monkeypatch.setattr(pair_store, "number_codec", Codec)
    s.set(b"k", b"v")
    assert s.db.get(b"k") == le8(100) and s.get(b"k") == b"v"
    assert s.iterator().get_next() == [b"k", b"v"]
    monkeypatch.undo()
    assert s.get(b"k") == ""  # id 100 is outside the array


def test_a_patched_codec_function_is_obeyed(ordinary_road, record):
    with ordinary_road(number_codec, "deserialize_int") as calls:
        record.set(b"a", b"first")
        assert record.get(b"a") == b"first"
    assert ("deserialize_int", (le8(0),)) in calls


def test_fields_and_methods_are_read_from_the_instance(path, tmp_path):
    s = pair_store.kv_store(path)
    other = plyvel.DB(str(tmp_path / "other"), create_if_missing=True)
    s.db = other
    s.set(b"k", b"v")
    assert other.get(b"k") == b"v"
    s.engine_get = lambda key: ("patched", key)
    assert s.get("x") == ("patched", b"x")

    class Sub(pair_store.kv_store):
        def engine_set(self, key, value):
            return ("sub", key, value)

    del s
    other.close()
    t = Sub(str(tmp_path / "sub"))
    assert t.set("k", "v") == ("sub", b"k", b"v")
    t.vba_engine = True
    t.vba = blob_ledger.make_vba(str(tmp_path / "late"))
    assert t.engine_get(b"absent") is None and t.iterator().__class__ is pair_store.kv_iterator_vba


def test_iterator_classes_are_found_at_call_time(monkeypatch, inline, record):
    made = []
    monkeypatch.setattr(pair_store, "kv_iterator_no_vba", lambda *a: made.append(("no_vba", a)) or "I")
    monkeypatch.setattr(pair_store, "kv_iterator_vba", lambda *a: made.append(("vba", a)) or "R")
    assert inline.iterator() == "I" and record.iterator(include_key=5) == "R"
    assert made[0][1][1] is inline and made[1][1][1:] == (record, 5, True)


def test_record_iterator_reads_the_stores_record_array_anew(record, tmp_path):
    filled(record, 2)
    it = record.iterator()
    assert it.get_next() == [b"k1", b"v1"]
    other = blob_ledger.make_vba(str(tmp_path / "other"))
    other.insert_bytes(b"zero")
    other.insert_bytes(b"one")
    record.vba = other
    assert it.get_next() == [b"k2", b"one"]


def test_get_next_calls_the_instances_own_has_next(inline):
    filled(inline, 1)
    it = inline.iterator()
    it.has_next = lambda: False
    assert it.get_next() is None
    del it.has_next
    assert it.get_next() == (b"k1", b"v1")


# ---- the binding's own errors ----------------------------------------------------------


def binding_error(fn):
    with pytest.raises(Exception) as e:
        fn()
    return e.type


@pytest.mark.parametrize("key", [bytearray(b"k"), memoryview(b"k"), 5, None])
def test_keys_the_binding_refuses_fail_with_its_error(inline, key):
    assert binding_error(lambda: inline.engine_set(key, b"v")) is binding_error(lambda: inline.db.put(key, b"v"))
    assert binding_error(lambda: inline.get(key)) is binding_error(lambda: inline.db.get(key))


def test_a_second_store_on_an_open_directory_raises_the_bindings_error(inline, path):
    with pytest.raises(plyvel.IOError):
        pair_store.kv_store(path)
    with pytest.raises(plyvel.IOError):
        pair_store.kv_store(path, True)
    assert not os.path.exists(path + ".index")  # no record array is opened


# ---- interop with plyvel used directly ------------------------------------------------------


@pytest.mark.parametrize("mode", [False, True])
def test_data_crosses_between_the_store_and_plyvel(path, mode):
    s = pair_store.kv_store(path, mode)
    s.set(b"a", b"from store")
    s.batch_write([("set", b"b", b"batched")])
    db_path = s.db_path
    del s
    db = plyvel.DB(db_path)
    stored = dict(db)
    if mode:
        assert stored == {b"a": le8(0), b"b": le8(1)}
        db.put(b"c", le8(0))
    else:
        assert stored == {b"a": b"from store", b"b": b"batched"}
        db.put(b"c", b"from plyvel")
    db.close()
    s = pair_store.kv_store(db_path, mode)
    assert s.get(b"c") == (b"from store" if mode else b"from plyvel")
    assert [it[0] for it in drain(s.iterator())] == [b"a", b"b", b"c"]


# ---- record mode: a failed append never misdirects a key -------------------------------------


@pytest.mark.parametrize("value", [None, "text", 5])
def test_a_value_the_record_array_cannot_take_writes_nothing(record, value):
    record.set(b"a", b"A")
    with pytest.raises(TypeError):
        record.engine_set(b"k", value)
    assert record.db.get(b"k") is None and record.vba.item_count == 1
    record.set(b"b", b"B")
    assert record.get(b"a") == b"A" and record.get(b"b") == b"B" and record.get(b"k") is None


def test_an_append_that_fails_on_the_files_writes_no_key(record):
    record.set(b"a", b"A")
    make_unwritable(record.db_path)
    with pytest.raises(OSError):
        record.set(b"k", b"K")
    with pytest.raises(OSError):
        record.batch_write([("set", b"x", b"X"), ("remove", b"a")])
    assert db_items(record.db) == [(b"a", le8(0))] and record.vba.item_count == 1


def test_a_batch_whose_append_fails_is_not_written(record):
    record.set(b"a", b"A")
    with pytest.raises(TypeError):
        record.batch_write([("set", b"b", b"B"), ("remove", b"a"), ("set", b"c", None)])
    assert db_items(record.db) == [(b"a", le8(0))]


def test_a_batch_names_the_ids_its_append_returned_when_another_writer_appended_first(record):
    record.set(b"a", b"A")
    real = record.vba

    class Racing:
        item_count = property(lambda self: real.item_count)

        def batch_insert_bytes(self, values):
            real.insert_bytes(b"another writer")
            return real.batch_insert_bytes(values)

    record.vba = Racing()
    assert record.batch_write([("set", b"b", b"B"), ("set", b"c", b"C")]) == [None, 3]
    record.vba = real
    assert db_items(record.db) == [(b"a", le8(0)), (b"b", le8(2)), (b"c", le8(3))]
    assert [record.get(k) for k in (b"a", b"b", b"c")] == [b"A", b"B", b"C"]


# Writers that append to the store's record array while a batch is still being
# read, from inside the op iterable itself.
INTERLOPERS = {
    "set": lambda s: s.set(b"X", b"value-of-X"),
    "engine_set": lambda s: s.engine_set(b"X", b"value-of-X"),
    "batch": lambda s: s.batch_write([("set", b"X", b"value-of-X")]),
    "record array": lambda s: s.db.put(b"X", le8(s.vba.insert_bytes(b"value-of-X"))),
}


@pytest.mark.parametrize("interloper", INTERLOPERS.values(), ids=INTERLOPERS.keys())
def test_an_append_while_the_ops_are_read_cannot_shift_the_batchs_ids(record, interloper):
    record.set(b"seed", b"seed-value")

    def ops():
        yield ("set", b"A", b"value-of-A")
        interloper(record)
        yield ("remove", b"seed")
        yield ("set", b"B", b"value-of-B")
        interloper(record)

    # X took ids 1 and 2 while the ops were read; the batch's values come after.
    assert record.batch_write(ops()) == [None, 4]
    assert db_items(record.db) == [(b"A", le8(3)), (b"B", le8(4)), (b"X", le8(2))]
    assert {k: record.get(k) for k in (b"A", b"B", b"X", b"seed")} == {
        b"A": b"value-of-A", b"B": b"value-of-B", b"X": b"value-of-X", b"seed": None}


def test_batches_and_single_sets_from_two_threads_keep_every_key_on_its_own_value(record):
    # Each op is made by Python code, so the other thread may run between any two.
    def batches():
        for b in range(40):
            record.batch_write(("set", b"b%d.%d" % (b, i), b"batch %d.%d" % (b, i)) for i in range(10))

    def singles():
        for i in range(200):
            record.set(b"s%d" % i, b"single %d" % i)

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=batches), threading.Thread(target=singles)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    stored = drain(record.iterator())
    assert len(stored) == 600 and record.vba.item_count == 600
    wrong = [k for k, v in stored if v != (b"batch " if k[0] == ord("b") else b"single ") + k[1:]]
    assert wrong == []


class Bytes(bytes):
    pass


REFUSED_KEYS = [None, "text key", Bytes(b"k"), bytearray(b"k"), memoryview(b"k"), 5]
REFUSING_WRITES = {
    "engine_set": lambda s, key: s.engine_set(key, b"orphan"),
    # set() encodes a str key; the key is still judged before a value the array would refuse.
    "set": lambda s, key: s.set(key, b"orphan") if not isinstance(key, str) else s.engine_set(key, "v"),
    "batch set": lambda s, key: s.batch_write([("set", b"ok", b"v"), ("set", key, b"orphan")]),
    "batch remove": lambda s, key: s.batch_write([("set", b"ok", b"v"), ("remove", key)]),
}


@pytest.mark.parametrize("write", REFUSING_WRITES.values(), ids=REFUSING_WRITES.keys())
@pytest.mark.parametrize("key", REFUSED_KEYS, ids=lambda k: type(k).__name__)
def test_record_mode_refuses_a_key_the_binding_would_refuse_before_appending(record, write, key):
    with pytest.raises(TypeError) as plyvels:
        record.db.put(key, b"")
    with pytest.raises(TypeError) as ours:
        write(record, key)
    assert str(ours.value) == str(plyvels.value)
    assert str(ours.value) == f"Argument 'key' has incorrect type (expected bytes, got {type(key).__name__})"
    assert record.vba.item_count == 0 and record_files(record.db_path) == (b"", b"")
    assert db_items(record.db) == []
    assert record.set(b"k", b"v") == [None, 0] and record.get(b"k") == b"v"


def test_a_method_patched_into_a_loop_raises_recursion_error(inline):
    it = inline.iterator()
    it.has_next = it.get_next
    with pytest.raises(RecursionError):
        it.get_next()
    del it.has_next  # no cycle left behind with a scan in it (see the lifecycle tests)
    inline.engine_get = inline.get
    with pytest.raises(RecursionError):
        inline.get(b"k")
    del inline.engine_get


def test_a_record_scan_patched_into_a_loop_raises_recursion_error(record):
    it = record.iterator()
    it.has_next = it.get_next
    with pytest.raises(RecursionError):
        it.get_next()
    del it.has_next


# The database's method patched to the store's own bound method: a loop that
# runs through our bodies alone, with no Python frame between the calls.
@pytest.mark.parametrize("method, db_method, args", [
    ("get", "get", (b"k",)),
    ("set", "put", (b"k", b"v")),
    ("remove", "delete", (b"k",)),
    ("iterator", "iterator", ()),
])
def test_a_database_patched_to_call_the_store_back_raises_recursion_error(inline, method, db_method, args):
    db = inline.db
    inline.db = SimpleNamespace(**{db_method: getattr(inline, method)})
    try:
        with pytest.raises(RecursionError):
            getattr(inline, method)(*args)
    finally:
        inline.db = db
