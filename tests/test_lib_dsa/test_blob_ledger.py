"""The record array: files, appends, reads, cuts, fields, the lock and late binding."""
import array
import errno
import os
import pathlib
import struct
import threading

import pytest

from lib_compute import number_codec
from lib_dsa import blob_ledger, blob_ledger_solo


@pytest.fixture(params=[blob_ledger, blob_ledger_solo], ids=["locked", "solo"])
def mod(request):
    return request.param


@pytest.fixture
def base(tmp_path):
    return str(tmp_path / "arr")


def entries(arr):
    """The index file as (offset, size) pairs."""
    raw = pathlib.Path(arr.index_fspath).read_bytes()
    return [struct.unpack_from("<qq", raw, i) for i in range(0, len(raw) - 15, 16)]


def data(arr):
    return pathlib.Path(arr.data_fspath).read_bytes()


def filled(mod, base, payloads):
    arr = mod.make_vba(base)
    for p in payloads:
        arr.insert_bytes(p)
    return arr


# ---- module and class surface -------------------------------------------------------


def test_fields_in_order(mod, base):
    arr = mod.make_vba(base)
    assert list(vars(arr)) == ["index_fspath", "data_fspath", "item_count", "total_bytes", "size_fxn", "mutex"]
    assert arr.size_fxn is os.path.getsize
    assert type(arr.mutex) is type(threading.Lock())
    assert arr.mutex is not mod.make_vba(base).mutex


# ---- opening ------------------------------------------------------------------------


def test_make_vba_creates_empty_files(mod, base):
    arr = mod.make_vba(base)
    assert (arr.index_fspath, arr.data_fspath) == (base + ".index", base + ".data")
    assert (arr.item_count, arr.total_bytes, arr.index_size(), arr.data_size()) == (0, 0, 0, 0)


def test_make_vba_formats_any_value(mod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    arr = mod.make_vba(7)
    assert arr.index_fspath == "7.index" and (tmp_path / "7.data").exists()
    assert mod.make_vba(tmp_path / "p").index_fspath == str(tmp_path / "p") + ".index"


@pytest.mark.parametrize(
    "index_bytes, data_bytes, count, total",
    [
        (b"\0" * 40, b"x" * 9, 2, 9),  # whole entries only
        (b"\0" * 47, b"", 2, 0),
        (b"", b"abc", 0, 3),
    ],
)
def test_reopen_counts_from_file_sizes(mod, base, index_bytes, data_bytes, count, total):
    pathlib.Path(base + ".index").write_bytes(index_bytes)
    pathlib.Path(base + ".data").write_bytes(data_bytes)
    arr = mod.make_vba(base)
    assert (arr.item_count, arr.total_bytes) == (count, total)
    assert pathlib.Path(base + ".index").read_bytes() == index_bytes  # left unchanged


def test_appends_after_a_crash_land_where_they_belong(mod, base):
    arr = filled(mod, base, [b"ab", b"cde"])
    with open(arr.index_fspath, "ab") as f:
        f.write(struct.pack("<qq", 5, 4)[:11])  # a torn entry
    with open(arr.data_fspath, "ab") as f:
        f.write(b"orphan")  # a payload whose entry never came
    again = mod.make_vba(base)
    assert (again.item_count, again.total_bytes) == (2, 11)
    assert again.insert_bytes(b"f") == 2  # over the torn entry, past the orphan
    assert entries(again) == [(0, 2), (2, 3), (11, 1)]
    assert again.select_id_range(0, 3) == [b"ab", b"cde", b"f"]


def test_reopen_resumes(mod, base):
    arr = filled(mod, base, [b"ab", b"", b"cde"])
    again = mod.make_vba(base)
    assert (again.item_count, again.total_bytes) == (3, 5)
    assert again.insert_bytes(b"f") == 3 and again.select_id_range(0, 4) == [b"ab", b"", b"cde", b"f"]


def test_clear_empties_both_files(mod, base):
    filled(mod, base, [b"abc", b"de"])
    arr = mod.variable_bytes_array(base + ".index", base + ".data", 1)
    assert (arr.item_count, arr.total_bytes, data(arr), entries(arr)) == (0, 0, b"", [])


class Text(str):
    pass


@pytest.mark.parametrize("bad", [b"x.index", Text("x.index"), pathlib.Path("x.index"), 3])
@pytest.mark.parametrize("position", [0, 1])
def test_constructor_refuses_non_str_paths(mod, tmp_path, monkeypatch, bad, position):
    monkeypatch.chdir(tmp_path)
    args = ["i.index", "d.data", False]
    args[position] = bad
    name = ["index_fspath", "data_fspath"][position]
    with pytest.raises(TypeError) as info:
        mod.variable_bytes_array(*args)
    assert str(info.value) == (
        f"Argument '{name}' has incorrect type (expected str, got {type(bad).__name__})"
    )
    assert list(tmp_path.iterdir()) == []


def test_constructor_with_none_fails_at_the_file(mod):
    with pytest.raises(TypeError, match="NoneType"):
        mod.variable_bytes_array(None, "x", False)


def test_constructor_raises_the_hosts_file_errors(mod, tmp_path):
    missing = str(tmp_path / "no" / "dir")
    with pytest.raises(FileNotFoundError) as info:
        mod.variable_bytes_array(missing + ".index", missing + ".data", False)
    assert info.value.filename == missing + ".index"
    with pytest.raises(ValueError, match="embedded null"):
        mod.variable_bytes_array(str(tmp_path / "a\0b"), "x", False)


# ---- appending -------------------------------------------------------------------------


def test_insert_writes_entry_and_payload(mod, base):
    arr = mod.make_vba(base)
    assert arr.insert_bytes(b"abc") == 0
    assert pathlib.Path(arr.index_fspath).read_bytes() == bytes(8) + bytes([3, 0, 0, 0, 0, 0, 0, 0])
    assert (data(arr), arr.item_count, arr.total_bytes) == (b"abc", 1, 3)
    assert arr.insert_bytes(b"") == 1
    assert entries(arr) == [(0, 3), (3, 0)] and data(arr) == b"abc"
    assert (arr.index_size(), arr.data_size()) == (32, 3)


def test_batch_after_existing_records(mod, base):
    arr = filled(mod, base, [b"a", b"bc", b"def", b"ghij"])
    assert (arr.item_count, arr.total_bytes) == (4, 10)
    assert arr.batch_insert_bytes([b"kl", b"", b"mnopq"]) == 6
    assert entries(arr)[4:] == [(10, 2), (12, 0), (12, 5)]
    assert (arr.item_count, arr.total_bytes) == (7, 17)


def test_batch_equals_single_appends(mod, tmp_path):
    payloads = [b"x" * n for n in (0, 1, 7, 100, 0, 3)]
    one = filled(mod, str(tmp_path / "one"), payloads)
    batch = mod.make_vba(str(tmp_path / "batch"))
    batch.batch_insert_bytes(tuple(payloads))
    assert (entries(one), data(one)) == (entries(batch), data(batch))


def test_empty_batch(mod, base):
    arr = mod.make_vba(base)
    assert arr.batch_insert_bytes([]) == -1
    filled(mod, base, [])
    arr = filled(mod, base, [b"a", b"b", b"c", b"d"])
    before = (entries(arr), data(arr))
    assert arr.batch_insert_bytes([]) == 3 and (entries(arr), data(arr)) == before


def test_empty_batch_creates_missing_files(mod, base):
    arr = mod.make_vba(base)
    os.remove(arr.index_fspath)
    os.remove(arr.data_fspath)
    arr.batch_insert_bytes([])
    assert os.path.exists(arr.index_fspath) and os.path.exists(arr.data_fspath)


@pytest.mark.parametrize(
    "payload, size",
    [
        (bytearray(b"abcd"), 4),
        (memoryview(b"abcdef")[1:4], 3),
        (array.array("i", [1, 2]), 8),  # the byte length, not len()
        (array.array("d", [1.0]), 8),
    ],
)
def test_payload_size_is_the_byte_length(mod, base, payload, size):
    arr = mod.make_vba(base)
    arr.insert_bytes(payload)
    arr.batch_insert_bytes([payload])
    assert entries(arr) == [(0, size), (size, size)]
    assert arr.select_id(0) == bytes(memoryview(payload).cast("B"))


@pytest.mark.parametrize(
    "payload, error, message",
    [
        ("text", TypeError, "a bytes-like object is required, not 'str'"),
        (5, TypeError, "a bytes-like object is required, not 'int'"),
        (None, TypeError, "NoneType"),
        (memoryview(b"abcdef")[::2], BufferError, "contiguous"),
    ],
)
def test_refused_payloads_touch_nothing(mod, base, payload, error, message):
    arr = filled(mod, base, [b"keep"])
    before = (entries(arr), data(arr), arr.item_count, arr.total_bytes)
    with pytest.raises(error, match=message):
        arr.insert_bytes(payload)
    with pytest.raises(error, match=message):
        arr.batch_insert_bytes([b"ok", payload])
    assert (entries(arr), data(arr), arr.item_count, arr.total_bytes) == before
    assert not arr.mutex.locked()


@pytest.mark.parametrize("bad", [5, None, {1, 2}])
def test_batch_of_a_non_list_creates_files_then_raises(mod, base, bad):
    arr = mod.make_vba(base)
    os.remove(arr.data_fspath)
    with pytest.raises(TypeError):
        arr.batch_insert_bytes(bad)
    assert os.path.getsize(arr.data_fspath) == 0 and arr.item_count == 0


class Claims:
    """A sequence whose length claims far more elements than it has."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return self.items[i]


class ClaimingList(list):
    def __len__(self):
        return 2**62


@pytest.mark.parametrize("claims", [Claims, ClaimingList])
def test_a_claimed_length_is_not_trusted(mod, base, claims):
    arr = filled(mod, base, [b"keep"])
    before = (entries(arr), data(arr), arr.item_count, arr.total_bytes)
    with pytest.raises(IndexError):  # the sequence's own error, past its real end
        arr.batch_insert_bytes(claims([b"a", b"bc"]))
    assert (entries(arr), data(arr), arr.item_count, arr.total_bytes) == before
    assert not arr.mutex.locked()


def test_overflowing_offset(mod, base):
    arr = filled(mod, base, [b"ab"])
    arr.total_bytes = 2**63 - 1
    with pytest.raises(OSError):
        arr.insert_bytes(b"x" * 3)  # the offset fits, the file cannot grow that far
    arr.total_bytes = 2**63
    with pytest.raises(OverflowError):
        arr.insert_bytes(b"x")
    with pytest.raises(OverflowError):
        arr.batch_insert_bytes([b"x"])
    assert (arr.item_count, entries(arr), data(arr)) == (1, [(0, 2)], b"ab")


# ---- reading -----------------------------------------------------------------------------


def test_select_id(mod, base):
    arr = filled(mod, base, [b"ab", b"", b"cde"])
    assert [arr.select_id(i) for i in (0, 1, 2, True)] == [b"ab", b"", b"cde", b""]
    for outside in (-1, 3, 2**70, -(2**70)):
        assert arr.select_id(outside) == ""
    assert type(arr.select_id(1)) is bytes and type(arr.select_id(3)) is str


@pytest.mark.parametrize(
    "lo, hi, expected",
    [
        (0, 3, [b"ab", b"", b"cde"]),
        (1, 3, [b"", b"cde"]),
        (2, 2, []),
        (2, 1, []),
        (0, 4, []),  # past the end: refused whole
        (-1, 2, []),
        (0, 2**70, []),
        (-(2**70), 1, []),
        (False, True, [b"ab"]),
    ],
)
def test_select_id_range(mod, base, lo, hi, expected):
    arr = filled(mod, base, [b"ab", b"", b"cde"])
    assert arr.select_id_range(lo, hi) == expected


def test_empty_array_answers(mod, base):
    arr = mod.make_vba(base)
    assert [arr.select_id(i) for i in (-1, 0, 1)] == ["", "", ""]
    assert [arr.select_id_range(a, b) for a, b in ((0, 0), (0, 1), (-1, 0))] == [[], [], []]
    assert [arr.remove_last_k(k) for k in (-1, 0, 1)] == [0, 0, 0]


@pytest.mark.parametrize("op", ["select_id", "select_id_range", "remove_last_k"])
@pytest.mark.parametrize("bad", [1.0, "1", None])
def test_ids_must_be_integers(mod, base, op, bad):
    arr = filled(mod, base, [b"a"])
    args = (bad,) if op != "select_id_range" else (0, bad)
    with pytest.raises(TypeError):
        getattr(arr, op)(*args)
    assert not arr.mutex.locked()


@pytest.mark.parametrize(
    "offset, limit, expected",
    [
        (0, 5, b"abcde"),
        (2, 3, b"cde"),
        (3, 100, b"de"),  # crosses the end
        (5, 1, b""),  # at the end
        (9, 1, b""),  # past it
        (2**70, 1, b""),
        (1, -1, b"bcde"),  # a negative limit reads to the end
        (1, 0, b""),
        (0, 2**70, b"abcde"),
    ],
)
def test_read_data_bytes(mod, base, offset, limit, expected):
    arr = filled(mod, base, [b"ab", b"cde"])
    assert arr.read_data_bytes(offset, limit) == expected


def test_read_index_bytes_gives_entries(mod, base):
    arr = filled(mod, base, [b"ab", b"cde"])
    assert arr.read_index_bytes(16, 16) == struct.pack("<qq", 2, 3)
    assert arr.read_index_bytes(0, 100) == pathlib.Path(arr.index_fspath).read_bytes()


@pytest.mark.parametrize("op", ["read_index_bytes", "read_data_bytes"])
def test_negative_offset_is_an_os_error(mod, base, op):
    arr = filled(mod, base, [b"ab"])
    with pytest.raises(OSError) as info:
        getattr(arr, op)(-1, 1)
    assert info.value.errno == errno.EINVAL


@pytest.mark.parametrize(
    "call", [lambda a: a.select_id(0), lambda a: a.select_id_range(0, 1), lambda a: a.read_data_bytes(0, 1)]
)
def test_removed_data_file_is_file_not_found(mod, base, call):
    arr = filled(mod, base, [b"ab"])
    os.remove(arr.data_fspath)
    with pytest.raises(FileNotFoundError) as info:
        call(arr)
    assert info.value.filename == arr.data_fspath and not arr.mutex.locked()
    with pytest.raises(FileNotFoundError):
        arr.data_size()


def test_corrupt_sizes_never_read_past_the_file(mod, base):
    arr = filled(mod, base, [b"ab", b"cde"])
    with open(arr.index_fspath, "r+b") as f:
        f.write(struct.pack("<qq", 1, 2**62) + struct.pack("<qq", 3, -1))
    assert arr.select_id(0) == b"bcde"  # capped by the file
    assert arr.select_id(1) == b"de"  # a negative size reads to the end
    assert arr.select_id_range(0, 2) == [b"bcde", b"de"]
    with open(arr.index_fspath, "r+b") as f:
        f.write(struct.pack("<q", -4))
    with pytest.raises(OSError) as info:
        arr.select_id(0)
    assert info.value.errno == errno.EINVAL


def test_count_beyond_the_index_file(mod, base):
    arr = filled(mod, base, [b"ab"])
    arr.item_count = 3
    assert arr.select_id(2) == b""  # no entry: nothing to read
    assert arr.select_id_range(0, 3) == [b"ab", b"", b""]


# ---- cutting back --------------------------------------------------------------------------


def test_remove_last_k(mod, base):
    arr = filled(mod, base, [b"a", b"bc", b"def", b"ghij", b"k"])
    assert arr.remove_last_k(2) == 3
    assert arr.index_size() == 48 and data(arr) == b"abcdef"
    assert (arr.item_count, arr.total_bytes) == (3, 6)
    assert arr.select_id(3) == "" and arr.select_id(4) == ""
    assert arr.insert_bytes(b"xyz") == 3 and arr.select_id(3) == b"xyz"


@pytest.mark.parametrize("k", [0, -1, 6, 2**70, -(2**70)])
def test_refused_cuts_change_nothing(mod, base, k):
    arr = filled(mod, base, [b"a", b"bc", b"def", b"ghij", b"k"])
    before = (entries(arr), data(arr), arr.item_count, arr.total_bytes)
    assert arr.remove_last_k(k) == 0
    assert (entries(arr), data(arr), arr.item_count, arr.total_bytes) == before


def test_remove_everything(mod, base):
    arr = filled(mod, base, [b"a", b"bc"])
    assert arr.remove_last_k(True) == 1
    assert arr.remove_last_k(1) == 0
    assert (arr.index_size(), arr.data_size(), arr.item_count, arr.total_bytes) == (0, 0, 0, 0)


@pytest.mark.parametrize(
    "entry",
    [
        struct.pack("<q", 1)[:5],  # short entry
        struct.pack("<qq", -1, 2),  # offset below 0
        struct.pack("<qq", 99, 2),  # offset past total_bytes
    ],
)
def test_cut_refuses_a_corrupt_entry(mod, base, entry):
    arr = filled(mod, base, [b"ab", b"cd"])
    with open(arr.index_fspath, "r+b") as f:
        f.seek(16)
        f.write(entry)
        f.truncate(16 + len(entry))
    before = (pathlib.Path(arr.index_fspath).read_bytes(), data(arr), arr.item_count, arr.total_bytes)
    assert arr.remove_last_k(1) == 0
    assert (pathlib.Path(arr.index_fspath).read_bytes(), data(arr), arr.item_count, arr.total_bytes) == before


def test_count_follows_the_index_cut_when_the_data_cut_fails(mod, base):
    arr = filled(mod, base, [b"ab", b"cd"])
    os.remove(arr.data_fspath)
    with pytest.raises(FileNotFoundError):
        arr.remove_last_k(1)
    assert (arr.item_count, arr.total_bytes, arr.index_size()) == (1, 4, 16)


# ---- fields are live attributes ----------------------------------------------------------


def test_operations_read_fields_when_they_run(mod, tmp_path):
    arr = filled(mod, str(tmp_path / "a"), [b"ab", b"cd"])
    other = filled(mod, str(tmp_path / "b"), [b"xyz"])
    arr.index_fspath, arr.data_fspath = other.index_fspath, other.data_fspath
    arr.item_count, arr.total_bytes = other.item_count, other.total_bytes
    assert arr.select_id(0) == b"xyz" and arr.select_id(1) == ""
    assert arr.insert_bytes(b"w") == 1 and other.select_id_range(0, 1) == [b"xyz"]
    assert mod.make_vba(str(tmp_path / "b")).select_id(1) == b"w"


def test_ids_of_cut_records_are_handed_out_again(mod, base):
    arr = filled(mod, base, [b"a", b"b", b"c"])
    arr.item_count = 1  # no refresh from the files: the next append takes id 1
    arr.total_bytes = 1
    assert arr.insert_bytes(b"z") == 1
    assert arr.select_id(1) == b"z" and entries(arr)[1] == (1, 1)


@pytest.mark.parametrize("value, error", [(pathlib.Path("x"), TypeError), (None, TypeError), (b"x", TypeError)])
def test_path_fields_are_checked_at_each_use(mod, base, value, error):
    arr = filled(mod, base, [b"a"])
    arr.data_fspath = value
    for call in (lambda: arr.select_id(0), lambda: arr.insert_bytes(b"b"), lambda: arr.read_data_bytes(0, 1)):
        with pytest.raises(error):
            call()
    assert arr.item_count == 1 and not arr.mutex.locked()


def test_size_fxn_is_called_through_the_field(mod, base):
    arr = filled(mod, base, [b"a"])
    seen = []
    arr.size_fxn = lambda p: seen.append(p) or 42
    assert (arr.index_size(), arr.data_size()) == (42, 42)
    assert seen == [arr.index_fspath, arr.data_fspath]


# ---- the lock --------------------------------------------------------------------------------


def _blocked_while_held(arr, call):
    """Whether `call` waits while the host holds `with arr.mutex:`."""
    done = threading.Event()
    worker = threading.Thread(target=lambda: (call(), done.set()))
    with arr.mutex:
        worker.start()
        blocked = not done.wait(0.2)
    worker.join()
    return blocked and done.is_set()


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.insert_bytes(b"x"),
        lambda a: a.batch_insert_bytes([b"x"]),
        lambda a: a.select_id(0),
        lambda a: a.select_id_range(0, 1),
        lambda a: a.remove_last_k(1),
        lambda a: a.index_size(),
        lambda a: a.read_data_bytes(0, 1),
    ],
)
def test_host_holding_mutex_excludes_operations(base, call):
    arr = filled(blob_ledger, base, [b"a"])
    assert _blocked_while_held(arr, lambda: call(arr))
    solo = filled(blob_ledger_solo, base + "s", [b"a"])
    with solo.mutex:
        call(solo)  # takes no lock


def test_the_lock_found_in_mutex_is_used(base):
    arr = blob_ledger.make_vba(base)
    calls = []

    class Recorder:
        def acquire(self):
            calls.append("acquire")

        def release(self):
            calls.append("release")

    arr.mutex = Recorder()
    arr.insert_bytes(b"a")
    with pytest.raises(TypeError):
        arr.insert_bytes("a")
    assert arr.select_id(0) == b"a"
    assert calls == ["acquire", "release"] * 3


# ---- late binding of number_codec ------------------------------------------------------------


def test_codec_patches_are_seen(mod, base, ordinary_road):
    arr = filled(mod, base, [b"ab"])
    with ordinary_road(number_codec, "serialize_int", "deserialize_int") as calls:
        assert arr.insert_bytes(b"cde") == 1
        assert arr.batch_insert_bytes([b"f", b""]) == 3
        assert calls == [("serialize_int", (v,)) for v in (3, 2, 1, 5, 0, 6)]
        calls.clear()
        assert arr.select_id(1) == b"cde"
        assert arr.select_id_range(2, 4) == [b"f", b""]
        assert arr.remove_last_k(1) == 3
    assert [(name, bytes(b)) for name, (b,) in calls] == [
        ("deserialize_int", struct.pack("<q", v)) for v in (2, 3, 5, 1, 6, 0, 6, 0)]
    assert entries(arr) == [(0, 2), (2, 3), (5, 1)]


def test_codec_module_attribute_is_late_bound(mod, base, monkeypatch):
    import types

    fake = types.SimpleNamespace(
        serialize_int=lambda v: struct.pack("<q", v + 1000),
        deserialize_int=lambda b: int.from_bytes(b, "little", signed=True) - 1000,
    )
    arr = mod.make_vba(base)
    monkeypatch.setattr(mod, "number_codec", fake)
    arr.insert_bytes(b"abc")
    assert entries(arr) == [(1000, 1003)] and arr.select_id(0) == b"abc"


def test_failing_codec_part_way_cuts_nothing_in(mod, base, monkeypatch):
    arr = filled(mod, base, [b"ab"])
    real = number_codec.serialize_int
    calls = []

    def flaky(v):
        calls.append(v)
        if len(calls) == 4:
            raise RuntimeError("codec down")
        return real(v)

    monkeypatch.setattr(number_codec, "serialize_int", flaky)
    with pytest.raises(RuntimeError):
        arr.batch_insert_bytes([b"c", b"d", b"e"])
    assert (entries(arr), data(arr), arr.item_count, arr.total_bytes) == ([(0, 2)], b"ab", 1, 2)
