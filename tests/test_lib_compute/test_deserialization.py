import struct
import sys

import pytest

from lib_compute import deserialization
from lib_compute.deserialization import deserialize_data
from support import on_small_stack, rebound_by_a_finalizer

H = bytes.fromhex
FAIL = [None, -1]


def i64(x):
    return x.to_bytes(8, "little", signed=True)


def text(b):
    return i64(len(b)) + b


class Point:
    def __init__(self, x, y):
        self.args = (x, y)


@pytest.fixture
def bind(monkeypatch):
    """Binds host classes in the decoder's namespace for one test."""
    def bind(name, value):
        monkeypatch.setattr(deserialization, name, value, raising=False)
    return bind


@pytest.mark.parametrize("buf, type_text, index, expected", [
    (b"\x01", "bool", 0, [True, 1]),
    (b"\x00", "bool", 0, [False, 1]),
    (b"\x02", "bool", 0, [False, 1]),
    (b"x\x41", "char", 1, [65, 2]),
    (b"\xff", "char", 0, [255, 1]),
    (i64(-1), "int", 0, [-1, 8]),
    (H("0000000000000080"), "int", 0, [-2**63, 8]),
    (b"\x00" + i64(5), "int", 1, [5, 9]),
    (H("000000000000f83f"), "dbl", 0, [1.5, 8]),
    (text(b"abc"), "str", 0, [b"abc", 11]),
    (i64(0), "str", 0, [b"", 8]),
    (text(b"\xe2\x82\xac"), "str", 0, [b"\xe2\x82\xac", 11]),
    (i64(5), " i n t ", 0, [5, 8]),
    (i64(2) + i64(5) + i64(-1), "vec[int]", 0, [[5, -1], 24]),
    (i64(0), "vec[int]", 0, [[], 8]),
    (i64(-7) + b"junk", "vec[int]", 0, [[], 8]),
    (i64(0), "vec[foo]", 0, [[], 8]),
    (i64(2) + i64(1) + i64(3) + i64(0), "vec[vec[int]]", 0, [[[3], []], 32]),
    (i64(2) + i64(1) + i64(10) + i64(1) + i64(20), "hmap[int,int]", 0, [{1: 20}, 40]),
    (i64(2) + i64(1) + i64(10) + i64(1) + i64(20), "smap[int, int]", 0, [{1: 20}, 40]),
    (i64(1) + text(b"a") + i64(1), "hmap[str,int]", 0, [{b"a": 1}, 25]),
    (i64(0), "hmap[vec[int],int]", 0, [{}, 8]),
    (i64(1) + struct.pack("<d", 2.5), "tupl[int,dbl]", 0, [[1, 2.5], 16]),
    (b"\x01", "tupl[]", 0, [[], 0]),
    (b"\x01\x41", "tupl[bool,\tchar]", 0, [[True, 65], 2]),
    (b"\x00" * 8, "vec[tupl[]]", 0, [[], 8]),
    (i64(3) + b"\x00", "vec[tupl[]]", 0, [[[], [], []], 8]),
])
def test_decodes(buf, type_text, index, expected):
    assert deserialize_data(buf, type_text, index, None) == expected


@pytest.mark.parametrize("buf, type_text, index", [
    (b"", "int", 0), (b"", "foo", 0), (b"", "tupl[]", 0), (b"", "hmap[int]", 0),
    (b"\x01", "tupl[]", 1), (b"\x01", "foo", 1),
    (b"\x00" * 7, "int", 0), (b"\x00" * 7, "dbl", 0), (b"\x00" * 7, "str", 0),
    (text(b"abc")[:-1], "str", 0),
    (b"\x00" * 7, "vec[int]", 0), (i64(2) + i64(1), "vec[int]", 0),
    (i64(1) + b"\x00" * 7, "vec[int]", 0),
    (b"\x00" * 7, "hmap[int]", 0), (b"\x00" * 7, "hmap[vec[int,int]", 0),
    (i64(1) + i64(1), "hmap[int,int]", 0),
    (i64(1) + b"\x00" * 4, "tupl[int,int]", 0),
    # hostile lengths and counts
    (i64(-1) + b"abc", "str", 0),
    (i64(-2**63) + b"abc", "str", 0),
    (i64(2**63 - 1) + b"abc", "str", 0),
    (i64(2**62) + b"\x01", "vec[int]", 0),
    (i64(2**63 - 1) + b"\x01", "vec[str]", 0),
    (i64(2**62) + b"\x01", "vec[tupl[]]", 0),
    (i64(2**40) + b"\x01", "vec[tupl[tupl[],tupl[]]]", 0),
    (i64(2**62) + b"\x01", "hmap[tupl[],tupl[]]", 0),
    # negative and far indexes
    (i64(1), "int", -1), (i64(1), "int", -8), (i64(1), "bool", 2**80), (i64(1), "tupl[]", -2**80),
])
def test_short_buffers_answer_none_and_minus_one(buf, type_text, index):
    assert deserialize_data(buf, type_text, index, None) == FAIL


def test_empty_class_with_huge_count_is_refused(bind):
    class Empty:
        made = 0

        def __init__(self):
            Empty.made += 1
    bind("Empty", Empty)
    classes = {"Empty": {}, "Nest": {"e": "Empty", "t": "tupl[]"}}
    bind("Nest", lambda e, t: (e, t))
    assert deserialize_data(i64(2**62) + b"\x01", "vec[Empty]", 0, classes) == FAIL
    assert deserialize_data(i64(2**62) + b"\x01", "vec[Nest]", 0, classes) == FAIL
    assert Empty.made == 0
    out, end = deserialize_data(i64(3) + b"\x01", "vec[Empty]", 0, classes)
    assert end == 8 and len(out) == 3 and Empty.made == 3


def test_count_at_the_bound_still_decodes():
    out, end = deserialize_data(i64(1 << 20) + b"\x01", "vec[tupl[]]", 0, None)
    assert end == 8 and len(out) == 1 << 20


@pytest.mark.parametrize("buf, type_text, classes, error, message", [
    (b"\x01", "foo", {}, Exception, "unverified type in fxn deserialize_data: foo"),
    (b"\x01", "f o o", {}, Exception, "unverified type in fxn deserialize_data: foo"),
    (b"\x01", "in\tt", {}, Exception, "unverified type in fxn deserialize_data: in\tt"),
    (i64(1) + b"\x01", "vec[foo]", {}, Exception, "unverified type in fxn deserialize_data: foo"),
    (i64(1), "hmap[int]", None, ValueError, "not enough values"),
    (i64(1), "hmap[int,int,int]", None, ValueError, "too many values"),
    (i64(1) + i64(1) + i64(2) + i64(3), "hmap[vec[int],int]", None, TypeError, "unhashable"),
    (i64(1), "tupl[vec[int]", None, Exception, "Unclosed"),
    (i64(1) + b"\x01", "vec[\u03a9]", {}, Exception, "unverified type in fxn deserialize_data: \u03a9"),
    (i64(1) + i64(2) + b"\x01", "hmap[int, \U0001d51b]", {}, Exception, "unverified type in fxn deserialize_data: \U0001d51b"),
    (b"\x01", "foo", None, TypeError, None),
    (b"\x01", "Nowhere", {"Nowhere": {}}, NameError, "Nowhere"),
    (None, "int", None, TypeError, None),
    (b"\x01", None, None, AttributeError, None),
    (b"\x01", "int", None, None, None),
])
def test_errors(buf, type_text, classes, error, message):
    if error is None:
        assert deserialize_data(buf, type_text, 0, classes) == FAIL
        return
    with pytest.raises(error) as info:
        deserialize_data(buf, type_text, 0, classes)
    if message:
        assert message in str(info.value)


def test_unknown_type_message_is_the_only_argument():
    with pytest.raises(Exception) as info:
        deserialize_data(b"\x01", "f o o", 0, {})
    assert type(info.value) is Exception
    assert info.value.args == ("unverified type in fxn deserialize_data: foo",)


def test_index_must_be_an_integer():
    with pytest.raises(TypeError):
        deserialize_data(b"\x01", "bool", None, None)
    assert deserialize_data(b"\x00\x01", "bool", True, None) == [True, 2]


def test_class_values_use_the_constructor_in_the_namespace(bind):
    bind("Point", Point)
    classes = {"Point": {"x": "int", "y": "dbl"}}
    buf = i64(3) + struct.pack("<d", 0.5)
    value, end = deserialize_data(buf, "Point", 0, classes)
    assert isinstance(value, Point) and value.args == (3, 0.5) and end == 16
    swapped = {"Point": {"y": "dbl", "x": "int"}}
    value, _ = deserialize_data(struct.pack("<d", 0.5) + i64(3), "Point", 0, swapped)
    assert value.args == (0.5, 3)
    assert deserialize_data(buf[:-1], "Point", 0, classes) == FAIL


def test_builtins_are_found_after_the_namespace(bind):
    classes = {"list": {}, "abs": {"v": "int"}}
    assert deserialize_data(b"\x01", "list", 0, classes) == [[], 0]
    assert deserialize_data(i64(-4), "abs", 0, classes) == [4, 8]
    bind("abs", lambda v: ("mine", v))
    assert deserialize_data(i64(-4), "abs", 0, classes) == [("mine", -4), 8]


def test_class_without_attributes_needs_one_byte(bind):
    calls = []
    bind("E", lambda: calls.append(1) or "e")
    assert deserialize_data(b"\x07", "E", 0, {"E": {}}) == ["e", 0]
    assert deserialize_data(b"\x07", "E", 1, {"E": {}}) == FAIL
    assert calls == [1]


def test_scalar_names_and_prefixes_win_over_classes(bind):
    bind("int", lambda *a: "class")
    classes = {"int": {}, "vec[x]": {}}
    assert deserialize_data(i64(9), "int", 0, classes) == [9, 8]
    assert deserialize_data(i64(0), "vec[x]", 0, classes) == [[], 8]


def test_constructor_error_passes_through(bind):
    def boom(x):
        raise KeyError("inside")
    bind("B", boom)
    with pytest.raises(KeyError):
        deserialize_data(i64(1), "B", 0, {"B": {"x": "int"}})


def test_arguments_by_keyword_and_their_count():
    assert deserialize_data(target_buffer=i64(1), target_type="int", buffer_index=0, classes=None) == [1, 8]
    with pytest.raises(TypeError):
        deserialize_data(i64(1), "int", 0)
    with pytest.raises(TypeError):
        deserialize_data(i64(1), "int", 0, None, None)


def test_other_byte_buffers_slice_as_themselves():
    buf = bytearray(text(b"hi") + i64(7))
    assert deserialize_data(buf, "tupl[str,int]", 0, None) == [[bytearray(b"hi"), 7], 18]
    view = memoryview(bytes(buf))
    value, end = deserialize_data(view, "str", 0, None)
    assert bytes(value) == b"hi" and end == 10


def test_two_values_back_to_back():
    buf = i64(4) + text(b"xy")
    first, at = deserialize_data(buf, "int", 0, None)
    second, end = deserialize_data(buf, "str", at, None)
    assert (first, second, end) == (4, b"xy", len(buf))


def test_deep_nesting_raises_recursion_error(bind):
    depth = max(sys.getrecursionlimit() + 50, 5000)
    with pytest.raises(RecursionError):
        on_small_stack(deserialize_data, b"\x01" * 8, "tupl[" * depth + "]" * depth, 0, None)
    bind("Loop", lambda inner: inner)
    with pytest.raises(RecursionError):
        deserialize_data(b"\x01", "Loop", 0, {"Loop": {"inner": "Loop"}})
    with pytest.raises(RecursionError):
        deserialize_data(i64(3) + b"\x01", "vec[Loop]", 0, {"Loop": {"inner": "tupl[Loop]"}})


# ---- late binding -----------------------------------------------------------------


def test_parts_are_read_through_the_namespace_binding(monkeypatch):
    real = deserialization.deserialize_data
    seen = []

    def spy(buf, type_text, index, classes):
        seen.append((type_text, index))
        return real(buf, type_text, index, classes)
    monkeypatch.setattr(deserialization, "deserialize_data", spy)
    buf = i64(2) + i64(5) + i64(6)
    assert real(buf, "vec[int]", 0, None) == [[5, 6], 24]
    assert seen == [("int", 8), ("int", 16)]


@pytest.mark.parametrize("road", ["own", "patched"])
@pytest.mark.parametrize("name", ["Pt", "P\u00e9", "\u03a9", "\U0001d51b"])
def test_parts_of_a_text_of_any_width(monkeypatch, bind, road, name):
    # Parts are read in place, in texts of one, two and four bytes a
    # character; a patched reader is handed each as a str of its own, with
    # the spaces gone and a tab after a comma skipped.
    bind(name, lambda v: (name, v))
    real = deserialization.deserialize_data
    seen = []

    def spy(buf, type_text, index, classes):
        seen.append(type_text)
        return real(buf, type_text, index, classes)
    if road == "patched":
        monkeypatch.setattr(deserialization, "deserialize_data", spy)
    buf = i64(1) + i64(5) + i64(6) + i64(1) + i64(7)
    type_text = f"hmap[ int , tupl[ {name} ,\tvec[{name}]]]"
    assert real(buf, type_text, 0, {name: {"v": "int"}}) == [{5: [(name, 6), [(name, 7)]]}, 40]
    if road == "patched":
        assert seen == ["int", f"tupl[{name},\tvec[{name}]]", name, "int", f"vec[{name}]", name, "int"]
    with pytest.raises(Exception) as info:
        real(i64(1) + b"\x01", f"tupl[{name},,int]", 0, {name: {"v": "int"}})
    assert info.value.args == ("unverified type in fxn deserialize_data: ",)


def test_patched_part_reader_may_answer_any_pair(monkeypatch):
    real = deserialization.deserialize_data
    monkeypatch.setattr(deserialization, "deserialize_data", lambda b, t, i, c: (t, i + 1))
    assert real(i64(2) + b"\x00", "vec[x y]", 0, None) == [["xy", "xy"], 10]
    monkeypatch.setattr(deserialization, "deserialize_data", lambda b, t, i, c: [None, -1])
    assert real(b"\x00", "tupl[int]", 0, None) == FAIL
    monkeypatch.setattr(deserialization, "deserialize_data", lambda b, t, i, c: [1, 2, 3])
    with pytest.raises(ValueError):
        real(b"\x00", "tupl[int]", 0, None)


def test_number_codec_is_found_at_call_time(monkeypatch):
    from lib_compute import number_codec
    monkeypatch.setattr(number_codec, "deserialize_int", lambda raw: len(raw) * 100)
    monkeypatch.setattr(number_codec, "deserialize_dbl", lambda raw: "d")
    assert deserialize_data(b"\x00" * 8, "int", 0, None) == [800, 8]
    assert deserialize_data(b"\x00" * 8, "dbl", 0, None) == ["d", 8]
    # a count of 800 elements finds the buffer short
    assert deserialize_data(b"\x00" * 16, "vec[int]", 0, None) == FAIL


def test_patch_made_by_a_constructor_is_seen_by_the_next_element(monkeypatch, bind):
    from lib_compute import number_codec

    def make(x):
        monkeypatch.setattr(number_codec, "deserialize_int", lambda raw: -1)
        return x
    bind("C", make)
    assert deserialize_data(i64(2) + i64(10) + i64(20), "vec[C]", 0, {"C": {"x": "int"}}) == [[10, -1], 24]


def int_rows(rows=400, width=3):
    """A vec[vec[int]] buffer as its 8-byte words: what deserialize_int reads, in order."""
    words = [i64(rows)]
    for r in range(rows):
        words += [i64(width)] + [i64(1000 * r + k) for k in range(width)]
    return words


TEXTS = [b"t%d" % k for k in range(300)]
TEXT_WORDS = [i64(len(TEXTS))] + [i64(len(t)) for t in TEXTS]
TEXT_STARTS = [8 + sum(8 + len(t) for t in TEXTS[:k]) for k in range(len(TEXTS))]
TEXT_VIEW = memoryview(i64(len(TEXTS)) + b"".join(map(text, TEXTS)))


@pytest.mark.parametrize("callee, type_text, buf, seen_in_order", [
    # the numbers of many small lists, read in place from bytes
    ("deserialize_int", "vec[vec[int]]", b"".join(int_rows()), int_rows()),
    # texts sliced from a memoryview, each slice a new container
    ("deserialize_int", "vec[str]", TEXT_VIEW, TEXT_WORDS),
    ("deserialize_data", "vec[str]", TEXT_VIEW, TEXT_STARTS),
], ids=["int-rows-from-bytes", "text-counts-from-memoryview", "text-parts-from-memoryview"])
def test_patch_made_by_a_finalizer_mid_decode_is_seen_from_then_on(
        callee, type_text, buf, seen_in_order):
    # The collector runs the finalizer when the decoder has made some 50
    # containers; from then on every read goes through the patch, none skipped, as the
    # host reads each number and each element one at a time.
    from lib_compute import number_codec
    owner = number_codec if callee == "deserialize_int" else deserialization
    original = getattr(owner, callee)
    seen = []

    def spy(*args):
        seen.append(bytes(args[0]) if callee == "deserialize_int" else args[2])
        return original(*args)
    # A first call also puts in place what it imports.
    expected = deserialize_data(buf, type_text, 0, None)
    with rebound_by_a_finalizer(owner, callee, spy) as (ran, arm):
        arm(after=50)
        decoded = deserialize_data(buf, type_text, 0, None)
        ran_inside = bool(ran)
    assert decoded == expected and decoded[1] == len(buf)
    assert seen == seen_in_order[len(seen_in_order) - len(seen):]
    if sys.version_info < (3, 12):  # the collector ran inside an allocation of the call
        assert ran_inside and seen


def test_class_table_changed_by_a_constructor_is_read_again(bind):
    classes = {"C": {"x": "int"}}

    def make(v):
        classes["C"] = {"x": "bool"}
        return v
    bind("C", make)
    buf = i64(2) + i64(7) + b"\x01"
    assert deserialize_data(buf, "vec[C]", 0, classes) == [[7, True], 17]


def test_splitter_is_called_per_value_when_patched(monkeypatch):
    from lib_py_parse.utils import text_scanner
    original = text_scanner.read_delimited_types
    seen = []

    def spy(text):
        seen.append(text)
        return original(text)
    monkeypatch.setattr(text_scanner, "read_delimited_types", spy)
    buf = i64(3) + b"\x01\x02\x03"
    assert deserialize_data(buf, "vec[tupl[bool]]", 0, None) == [[[True], [False], [False]], 11]
    assert seen == ["bool"] * 3


def test_a_change_in_any_of_the_dicts_a_split_depends_on_is_seen(monkeypatch, bind):
    # Every dict a kept split depends on is distinct here: the codec's
    # namespace, the class table, number_codec's and struct's dicts, a
    # stand-in text_scanner binding and its constants, and text_scanner's own
    # namespace and constants service. The first constructor patches the last
    # of them; the next value's split must ask the patched bracket map.
    import types
    from lib_py_parse.utils import constants, text_scanner
    stand_in = types.ModuleType("stand_in_scanner")
    stand_in.read_delimited_types = text_scanner.read_delimited_types
    stand_in.constants = types.ModuleType("stand_in_constants")
    monkeypatch.setattr(deserialization, "text_scanner", stand_in)
    original = constants.select_bracket_map
    asked = []

    def spy():
        asked.append(1)
        return original()

    def make(t):
        monkeypatch.setattr(constants, "select_bracket_map", spy)
        return t
    bind("Box", make)
    element = i64(1) + i64(7) + i64(8)
    buf = i64(2) + element * 2
    value, end = deserialize_data(buf, "vec[Box]", 0, {"Box": {"t": "tupl[vec[int],int]"}})
    assert end == len(buf) and len(value) == 2
    assert asked
