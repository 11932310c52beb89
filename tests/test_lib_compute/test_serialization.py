import struct
import sys

import pytest

from lib_compute import serialization
from lib_compute.serialization import serialize_data
from support import on_small_stack, rebound_by_a_finalizer

H = bytes.fromhex


def i64(x):
    return x.to_bytes(8, "little", signed=True)


class P:
    def __init__(self, x, name):
        self.x = x
        self.name = name


P_CLASSES = {"P": {"x": "int", "name": "str"}}


@pytest.mark.parametrize("value, type_text, expected", [
    # bool: the host's truth test
    (5, "bool", "01"), ([], "bool", "00"), ("x", "bool", "01"), (None, "bool", "00"), (0.0, "bool", "00"),
    # char: the Latin-1 byte of the one-character text form, else 00
    ("A", "char", "41"), ("é", "char", "e9"), (7, "char", "37"), (10, "char", "00"), ("", "char", "00"),
    ("ab", "char", "00"), (b"a", "char", "00"), ("\x00", "char", "00"),
    # int and dbl through number_codec
    (-1, "int", "ffffffffffffffff"), (1, "int", "0100000000000000"), (True, "int", "0100000000000000"),
    (1.0, "dbl", "000000000000f03f"), (1, "dbl", "000000000000f03f"),
    # str: byte length, then Latin-1 or (wholly) UTF-8, or the bytes themselves
    ("abc", "str", "0300000000000000616263"), ("", "str", "0000000000000000"),
    ("é", "str", "0100000000000000e9"), ("€", "str", "0300000000000000e282ac"),
    ("a€", "str", "040000000000000061e282ac"), (b"\x00\xff", "str", "020000000000000000ff"),
])
def test_scalar_forms(value, type_text, expected):
    assert serialize_data(value, type_text, None) == H(expected)


@pytest.mark.parametrize("value, type_text, expected", [
    ([], "vec[int]", i64(0)),
    ([1, -1], "vec[int]", i64(2) + i64(1) + i64(-1)),
    ((1.5,), "vec[dbl]", i64(1) + struct.pack("<d", 1.5)),
    ("ab", "vec[char]", i64(2) + b"ab"),
    (b"\x01\x02", "vec[int]", i64(2) + i64(1) + i64(2)),
    ([[1], []], "vec[vec[int]]", i64(2) + i64(1) + i64(1) + i64(0)),
    ({"a": 1}, "hmap[str, int]", i64(1) + i64(1) + b"a" + i64(1)),
    ({"a": 1}, "smap[str,int]", i64(1) + i64(1) + b"a" + i64(1)),
    ({"b": 2, "a": 1}, "smap[str,int]", i64(2) + i64(1) + b"b" + i64(2) + i64(1) + b"a" + i64(1)),
    ({}, "hmap[foo,bar]", i64(0)),
    ((1, "x", 3), "tupl[int, str]", i64(1) + i64(1) + b"x"),
    ([1, "x"], "tupl[int,\tstr]", i64(1) + i64(1) + b"x"),
    (None, "tupl[]", b""),
    ((1, (2, "a")), "tupl[int,tupl[int,char]]", i64(1) + i64(2) + b"a"),
    ([1, 2], "vec[ int ]", i64(2) + i64(1) + i64(2)),
    ({1: [True]}, "hmap[int,vec[bool]]", i64(1) + i64(1) + i64(1) + b"\x01"),
])
def test_container_forms(value, type_text, expected):
    assert serialize_data(value, type_text, None) == expected


class Text(str):
    pass


def text_form(t):
    data = t if isinstance(t, bytes) else t.encode("latin-1") if max(t, default="a") <= "\xff" else t.encode("utf-8")
    return i64(len(data)) + data


# A list of texts is written item by item as a lone text would be, whatever
# mix of storage widths and other values it holds.
@pytest.mark.parametrize("items", [
    ["abc", "", "é", "€", "a\U0001f600", "x" * 300],
    ["a", b"\x00\xff", "b", Text("sub"), "\u0100", Text("\u20ac")],
    ["€" * 50, "é" * 50, "\U0001f600" * 50] * 40,
    # Long lists: every short length, and texts well past the first few
    # hundred that are longer, shorter or other than those before them.
    [c * n for n in range(70) for c in "aé€\U0001f600"] * 2,
    ["ab"] * 300 + ["é" * 1000, "€" * 700] * 40 + ["c"],
    ["x" * 5000] * 300 + ["y"] * 3000,
    ["abc"] * 300 + [b"raw", Text("sub"), "d"] + ["ef"] * 300,
])
def test_text_lists_match_their_items(items):
    expected = i64(len(items)) + b"".join(text_form(t) for t in items)
    assert serialize_data(items, "vec[str]", None) == expected


@pytest.mark.parametrize("items", [
    ["ok", "\ud800"], ["\ud800"], ["a€", "b\udfff"], ["ok"] * 500 + ["\ud800"],
])
def test_text_list_with_a_surrogate_raises_the_host_error(items):
    with pytest.raises(UnicodeEncodeError):
        serialize_data(items, "vec[str]", None)


def test_text_list_counts_go_through_a_patched_number_codec(monkeypatch):
    from lib_compute import number_codec
    monkeypatch.setattr(number_codec, "serialize_int", lambda v: b"<%d>" % v)
    assert serialize_data(["ab", "€", "c"], "vec[str]", None) == b"<3><2>ab<3>\xe2\x82\xac<1>c"


def test_class_form_follows_class_items_order():
    assert serialize_data(P(2, "hi"), "P", P_CLASSES) == i64(2) + i64(2) + b"hi"
    swapped = {"P": {"name": "str", "x": "int"}}
    assert serialize_data(P(2, "hi"), "P", swapped) == i64(2) + b"hi" + i64(2)
    assert serialize_data(P(2, "hi"), "E", {"E": {}}) == b""
    assert serialize_data([P(1, "a")], "vec[ P ]", {"P": {"x": " i n t", "name": "str"}}) == (
        i64(1) + i64(1) + i64(1) + b"a")


def test_slots_and_properties_are_read_as_attributes():
    class S:
        __slots__ = ("x",)

        def __init__(self):
            self.x = 4

    class Prop:
        @property
        def x(self):
            return 9

    classes = {"C": {"x": "int"}}
    assert serialize_data([S(), Prop()], "vec[C]", classes) == i64(2) + i64(4) + i64(9)


def test_scalar_names_and_prefixes_win_over_classes():
    classes = {"int": {"a": "str"}, "vec[x]": {"a": "str"}}
    assert serialize_data(3, "int", classes) == i64(3)
    assert serialize_data([], "vec[x]", classes) == i64(0)


@pytest.mark.parametrize("value, type_text, classes, error, message", [
    (1, "f o o", {}, Exception, "unverified type in fxn serialize_data: foo"),
    (1, "Int", {}, Exception, "unverified type in fxn serialize_data: Int"),
    ([1], "vec[\tint]", {}, Exception, "unverified type in fxn serialize_data: \tint"),
    ({}, "hmap[int]", None, ValueError, "not enough values"),
    ({1: 1}, "hmap[int,int,int]", None, ValueError, "too many values"),
    ({}, "hmap[vec[int,int]", None, Exception, "Unclosed"),
    ((1,), "tupl[int, str]", None, IndexError, None),
    (P(1, "a"), "P", {"P": {"y": "int"}}, AttributeError, None),
    (1, "P", None, TypeError, None),
    (2**63, "int", None, OverflowError, None),
    (1.5, "int", None, AttributeError, None),
    ("x", "dbl", None, struct.error, None),
    (5, "str", None, AttributeError, None),
    ("\ud800", "str", None, UnicodeEncodeError, None),
    (5, "vec[int]", None, TypeError, None),
    ({"a": 1}, "vec[int]", None, KeyError, None),
    ([1], "hmap[int,int]", None, IndexError, None),
    (5, "hmap[int,int]", None, TypeError, None),
    ("\u20ac", "char", None, UnicodeEncodeError, None),
    (1, None, None, AttributeError, None),
])
def test_errors(value, type_text, classes, error, message):
    with pytest.raises(error) as info:
        serialize_data(value, type_text, classes)
    if message is not None:
        assert message in str(info.value)


def test_unknown_message_is_exactly_prefixed():
    with pytest.raises(Exception) as info:
        serialize_data(1, "f o o", {})
    assert type(info.value) is Exception
    assert info.value.args == ("unverified type in fxn serialize_data: foo",)


def test_char_refuses_characters_beyond_latin1_also_as_text_form():
    class Euro:
        def __str__(self):
            return "\u20ac"
    with pytest.raises(UnicodeEncodeError):
        serialize_data(Euro(), "char", None)
    with pytest.raises(UnicodeEncodeError):
        serialize_data(["a", "\u0100"], "vec[char]", None)


def test_arguments_by_keyword_and_their_count():
    assert serialize_data(target_value=1, target_type="int", classes=None) == i64(1)
    with pytest.raises(TypeError):
        serialize_data(1, "int")
    with pytest.raises(TypeError):
        serialize_data(1, "int", None, None)
    with pytest.raises(TypeError):
        serialize_data(1, "int", classes=None, value=2)


def test_deep_nesting_and_self_reference_raise_recursion_error():
    deep = "int"
    value = 1
    for _ in range(max(sys.getrecursionlimit() + 100, 5000)):
        deep = f"vec[{deep}]"
        value = [value]
    with pytest.raises(RecursionError):
        on_small_stack(serialize_data, value, deep, None)
    node = {"N": {"next": "N"}}

    class Node:
        pass
    n = Node()
    n.next = n
    with pytest.raises(RecursionError):
        serialize_data(n, "N", node)


# ---- late binding -----------------------------------------------------------------


def test_number_codec_is_found_at_call_time(monkeypatch):
    from lib_compute import number_codec
    calls = []

    def fake_int(v):
        calls.append(v)
        return b"I"
    monkeypatch.setattr(number_codec, "serialize_int", fake_int)
    monkeypatch.setattr(number_codec, "serialize_dbl", lambda v: b"D")
    assert serialize_data(5, "int", None) == b"I"
    assert serialize_data([1.0, 2.0], "vec[dbl]", None) == b"IDD"
    assert serialize_data("ab", "str", None) == b"Iab"
    assert calls == [5, 2, 2]


def test_lone_int_returns_what_number_codec_returns(monkeypatch):
    monkeypatch.setattr(serialization.number_codec, "serialize_int", lambda v: ("int", v))
    assert serialize_data(3, "int", None) == ("int", 3)
    with pytest.raises(TypeError):
        serialize_data([3], "vec[int]", None)


def test_number_codec_binding_itself_can_be_replaced(monkeypatch):
    class Codec:
        @staticmethod
        def serialize_int(v):
            return b"<%d>" % v

        @staticmethod
        def serialize_dbl(v):
            return b"<d>"
    monkeypatch.setattr(serialization, "number_codec", Codec)
    assert serialize_data([1, 2], "vec[int]", None) == b"<2><1><2>"


def test_patch_made_midway_through_a_vector_is_seen(monkeypatch):
    from lib_compute import number_codec

    class Flip:
        def __bool__(self):
            monkeypatch.setattr(number_codec, "serialize_int", lambda v: b"!")
            return True
    out = serialize_data([(1, Flip(), 2), (3, False, 4)], "vec[tupl[int,bool,int]]", None)
    assert out == i64(2) + i64(1) + b"\x01!!\x00!"


def test_patch_made_by_a_finalizer_mid_encode_is_seen_from_then_on():
    # The collector runs the finalizer when the encoder first walks the
    # class items (after writing the count natively); from then on every
    # count and int is written through the patch, as the host writes them.
    from lib_compute import number_codec
    original = number_codec.serialize_int
    written = []

    def spy(v):
        written.append(v)
        return original(v)
    points = [P(r, "n" * (r % 7)) for r in range(400)]
    numbers = [len(points)] + [n for p in points for n in (p.x, len(p.name))]
    expected = serialize_data(points, "vec[P]", P_CLASSES)
    with rebound_by_a_finalizer(number_codec, "serialize_int", spy) as (ran, arm):
        arm()
        out = serialize_data(points, "vec[P]", P_CLASSES)
        ran_inside = bool(ran)
    assert out == expected
    assert written == numbers[len(numbers) - len(written):]
    if sys.version_info < (3, 12):  # the collector ran inside an allocation of the call
        assert ran_inside and written


def test_read_delimited_types_is_called_per_value_when_patched(ordinary_road):
    from lib_py_parse.utils import text_scanner
    with ordinary_road(text_scanner, "read_delimited_types") as calls:
        serialize_data([(1, 2)] * 3, "vec[tupl[int,int]]", None)
        assert calls == [("read_delimited_types", ("int,int",))] * 3
        calls.clear()
        serialize_data([{1: 2}, {}], "vec[hmap[int,int]]", None)
        assert calls == [("read_delimited_types", ("int,int",))] * 2


def test_split_reads_patched_bracket_closure(ordinary_road):
    from lib_py_parse.utils import text_scanner
    with ordinary_road(text_scanner, "get_char_closure") as calls:
        serialize_data([(1, [2])] * 2, "vec[tupl[int,vec[int]]]", None)
    assert len(calls) == 2


@pytest.mark.parametrize("where", ["own class", "base class"])
def test_class_table_mutated_by_a_getter_is_read_again(where):
    # The getter must be found wherever the MRO defines it.
    classes = {"C": {"a": "int", "b": "int"}}

    class Base:
        @property
        def a(self):
            classes["C"]["b"] = "str"
            return 1

        b = "z"
    C = Base if where == "own class" else type("C", (Base,), {})
    out = serialize_data([C(), C()], "vec[C]", classes)
    assert out == i64(2) + i64(1) + i64(1) + b"z" + i64(1) + i64(1) + b"z"


def test_list_shrinking_during_encoding_raises_index_error():
    vec = [0, 0]

    class Clear:
        def __bool__(self):
            vec.clear()
            return True
    vec[0] = Clear()
    with pytest.raises(IndexError):
        serialize_data(vec, "vec[bool]", None)


def test_dict_changing_size_during_iteration_raises():
    d = {}

    class Grow:
        def __str__(self):
            d["new"] = 0
            return "x"
    d["k"] = Grow()
    with pytest.raises(RuntimeError):
        serialize_data(d, "hmap[str,char]", None)


def test_map_entry_is_read_after_its_key_is_written():
    d = {}

    class Key:
        def __str__(self):
            d[self] = 2  # same size: the walk goes on and sees the new value
            return "k"
    k = Key()
    d[k] = 1
    d["z"] = 3
    assert serialize_data(d, "hmap[char,int]", None) == i64(2) + b"k" + i64(2) + b"z" + i64(3)


def test_map_walk_follows_mapping_protocol_of_other_maps():
    class Counts(dict):
        def __getitem__(self, key):
            return 10 * dict.__getitem__(self, key)
    assert serialize_data(Counts(a=1), "hmap[str,int]", None) == i64(1) + i64(1) + b"a" + i64(10)


def test_splitter_patched_midway_is_called_for_the_next_values(monkeypatch):
    from lib_py_parse.utils import text_scanner
    original = text_scanner.read_delimited_types
    seen = []

    def spy(text):
        seen.append(text)
        return original(text)

    class Patch:
        def __bool__(self):
            monkeypatch.setattr(text_scanner, "read_delimited_types", spy)
            return True
    out = serialize_data([(Patch(),), (False,), (True,)], "vec[tupl[bool]]", None)
    assert out == i64(3) + b"\x01\x00\x01"
    assert seen == ["bool", "bool"]
