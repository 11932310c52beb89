"""The length-prefixed entry reader: walking, ends, corrupt files, read sizes, late binding."""
import io
import os
import struct
import threading

import pytest
from hypothesis import given
from hypothesis import strategies as st

from lib_compute import number_codec
from lib_dsa import chunk_stream
from oracles import records_oracle
from support import property_settings


def entry(payload, length=None):
    return struct.pack("<q", len(payload) if length is None else length) + payload


def write(tmp_path, blob, name="entries"):
    path = tmp_path / name
    path.write_bytes(blob)
    return str(path)


class LoggingFile:
    """A file object that records the size of every read."""

    def __init__(self, fp, log):
        self.fp, self.log = fp, log

    def read(self, n=-1):
        self.log.append(n)
        return self.fp.read(n)

    def fileno(self):
        return self.fp.fileno()

    def tell(self):
        return self.fp.tell()


@pytest.fixture
def read_log(monkeypatch):
    """Makes the module's `open` hand out logging files; yields the log."""
    log = []
    monkeypatch.setattr(chunk_stream, "open", lambda name, mode: LoggingFile(open(name, mode), log), raising=False)
    yield log


def walk(reader):
    out = []
    while reader.has_next():
        out.append(reader.get_next_str())
    assert reader.get_next_str() == b"" and reader.iter_complete
    return out


def test_fields_in_order(tmp_path):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"abc")), 64)
    assert list(vars(r)) == ["file_name", "buffer_size", "buffer_index", "entry_size", "fp", "buffer", "iter_complete"]
    assert (r.buffer_index, r.entry_size, r.buffer, r.iter_complete) == (0, -1, entry(b"abc"), False)


@pytest.mark.parametrize("buffer_size", [0, 1, 4, 8, 64, 4096, -1])
def test_walks_every_entry(tmp_path, buffer_size):
    payloads = [b"", b"a", b"bcd" * 10, b"", b"x" * 5000]
    path = write(tmp_path, b"".join(entry(p) for p in payloads))
    assert walk(chunk_stream.forward_reader(path, buffer_size)) == payloads
    r = chunk_stream.forward_reader(path, buffer_size)
    pairs = []
    while (pair := r.get_next()) != [-1, -1]:
        pairs.append(bytes(r.buffer[pair[0] : pair[0] + pair[1]]))
    assert pairs == payloads and r.get_next() == [-1, -1] and r.get_next_str() == b""


def test_empty_file(tmp_path):
    r = chunk_stream.forward_reader(write(tmp_path, b""), 16)
    assert (r.has_next(), r.get_next(), r.iter_complete) == (False, [-1, -1], True)


def test_has_next_holds_the_entry(tmp_path, read_log):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"ab") + entry(b"")), 64)
    assert r.has_next() and r.has_next() and r.entry_size == 2
    assert r.get_next() == [8, 2]
    assert r.get_next() == [18, 0]  # a zero-length entry
    assert r.get_next_str() == b"" and not r.has_next()
    assert read_log == [64, 64]  # construction, then the read that found the end


def test_the_read_sizes_of_a_small_buffer(tmp_path, read_log):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"abc") + entry(b"")), 4)
    assert [r.get_next(), r.get_next(), r.get_next()] == [[0, 3], [8, 0], [-1, -1]]
    assert read_log == [4, 4, 4, 7, 8]
    r.get_next()
    assert read_log == [4, 4, 4, 7, 8]  # ended for good: no more reads


def test_buffer_size_zero_reads_exactly_what_is_missing(tmp_path, read_log):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"abcde")), 0)
    assert r.get_next_str() == b"abcde" and not r.has_next()
    assert read_log == [0, 8, 5, 8]


@pytest.mark.parametrize("cut", range(1, 8))
def test_cut_header_ends(tmp_path, cut):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"ab") + entry(b"cd")[:cut]), 3)
    assert walk(r) == [b"ab"]


def test_cut_payload_ends_past_its_header(tmp_path):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"ab") + entry(b"cdef")[:10]), 64)
    assert r.get_next_str() == b"ab"
    assert not r.has_next() and r.iter_complete and r.buffer_index == 18 and r.entry_size == -1


def test_negative_length_ends_without_moving_back(tmp_path, read_log):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"ab") + entry(b"", -5) + entry(b"z")), 64)
    assert r.get_next_str() == b"ab"
    assert (r.get_next(), r.buffer_index, r.iter_complete) == ([-1, -1], 18, True)


@pytest.mark.parametrize("length", [2**40, 2**63 - 1])
def test_huge_length_in_a_regular_file_is_not_read(tmp_path, read_log, length):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"ab") + entry(b"xyz", length)), 64)
    assert walk(r) == [b"ab"]
    assert max(read_log) == 64  # never asked for the huge length


def test_modest_overshoot_is_still_read(tmp_path, read_log):
    # An entry claiming a little more than the file holds: the Part's read is made.
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"x" * 100, 5000)), 16)
    assert walk(r) == [] and read_log == [16, 5000 - 8]


def test_fifo_delivers_in_pieces(tmp_path):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    payloads = [b"a" * 10, b"", b"b" * 3000000, b"c"]
    blob = b"".join(entry(p) for p in payloads)

    def writer():
        with open(path, "wb", buffering=0) as f:
            for i in range(0, len(blob), 777):
                f.write(blob[i : i + 777])

    t = threading.Thread(target=writer)
    t.start()
    r = chunk_stream.forward_reader(path, 16)
    assert walk(r) == payloads
    t.join()


def test_read_bytes():
    f = io.BytesIO(b"0123456789")
    assert chunk_stream.read_bytes(f, 3, 2) == b"012"
    assert chunk_stream.read_bytes(f, 1, 4) == b"3456"
    assert chunk_stream.read_bytes(fp=f, num_bytes=9, buffer_size=0) == b"789"
    assert chunk_stream.read_bytes(f, 1, 1) == b""


def test_refills_go_through_the_modules_read_bytes(tmp_path, ordinary_road):
    with ordinary_road(chunk_stream, "read_bytes") as calls:
        r = chunk_stream.forward_reader(write(tmp_path, entry(b"abc")), 4)
        assert walk(r) == [b"abc"]
    assert [args[1:] for _, args in calls] == [(4, 4), (3, 4), (8, 4)]


def test_lengths_go_through_number_codec(tmp_path, ordinary_road):
    with ordinary_road(number_codec, "deserialize_int") as calls:
        r = chunk_stream.forward_reader(write(tmp_path, entry(b"abc") + entry(b"")), 64)
        assert walk(r) == [b"abc", b""]
    assert [bytes(b) for _, (b,) in calls] == [struct.pack("<q", 3), struct.pack("<q", 0)]


def test_methods_are_called_through_the_instance(tmp_path):
    class Twice(chunk_stream.forward_reader):
        def get_next(self):
            start, length = super().get_next()
            return [start, length if length < 1 else 1]

    r = Twice(write(tmp_path, entry(b"abc")), 64)
    assert r.get_next_str() == b"a"
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"abc"), "b"), 64)
    r.has_next = lambda: False
    assert r.get_next() == [-1, -1] and r.get_next_str() == b""


def unpacked(answer):
    """What `start, length = answer` gives in Python: the pair, or the error's class and text."""
    try:
        start, length = answer
    except Exception as e:
        return type(e), str(e)
    return start, length


@pytest.mark.parametrize(
    "make",
    [lambda: [0], lambda: (0, 1, 2), lambda: 7, lambda: None, lambda: iter(range(5))],
    ids=["one", "three", "int", "none", "long-iterator"],
)
def test_a_get_next_answer_unpacks_as_python_unpacks_it(tmp_path, make):
    class Odd(chunk_stream.forward_reader):
        def get_next(self):
            return self.answer

    r = Odd(write(tmp_path, entry(b"abc")), 64)
    r.answer = make()
    with pytest.raises(Exception) as caught:
        r.get_next_str()
    expected = make()
    assert (type(caught.value), str(caught.value)) == unpacked(expected)
    if hasattr(expected, "__next__"):  # taken no further than Python takes it
        assert list(r.answer) == list(expected)


def test_fields_are_read_when_used(tmp_path):
    r = chunk_stream.forward_reader(write(tmp_path, entry(b"abc") + entry(b"de")), 64)
    r.buffer = entry(b"zz")
    assert r.get_next_str() == b"zz"
    r.iter_complete = True
    assert not r.has_next()


def test_open_errors_reach_the_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        chunk_stream.forward_reader(str(tmp_path / "missing"), 8)


# ---- against the transcription ----------------------------------------------------------

files = st.lists(
    st.one_of(
        st.binary(max_size=30).map(entry),
        st.tuples(st.binary(max_size=5), st.sampled_from([-3, 40, 2**33])).map(lambda t: entry(*t)),
    ),
    max_size=8,
).flatmap(lambda es: st.integers(0, len(b"".join(es))).map(lambda cut: b"".join(es)[: len(b"".join(es)) - cut // 3]))
steps = st.lists(st.sampled_from(["has_next", "get_next", "get_next_str"]), max_size=20)


@property_settings(200, 3000)
@given(blob=files, buffer_size=st.integers(-1, 40), sequence=steps)
def test_same_answers_state_and_reads(tmp_path_factory, blob, buffer_size, sequence):
    path = str(tmp_path_factory.mktemp("entries") / "f")
    with open(path, "wb") as f:
        f.write(blob)
    logs = [], []
    ours = chunk_stream.forward_reader(path, buffer_size)
    theirs = records_oracle.forward_reader(path, buffer_size)
    for r, log in zip((ours, theirs), logs):
        r.fp = LoggingFile(r.fp, log)
    for step in sequence:
        assert getattr(ours, step)() == getattr(theirs, step)(), step
        state = lambda r: (r.buffer, r.buffer_index, r.entry_size, r.iter_complete)
        assert state(ours) == state(theirs), step
    assert logs[0] == logs[1]
