"""Differential and round-trip properties of the typed value codecs.

The native encoder and decoder are compared with the plain-Python oracle in
tests/oracles/codecs_oracle.py on generated types and values, and on hostile
bytes: random buffers and truncated encodings.
"""
import struct

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from lib_compute import deserialization
from lib_compute.deserialization import deserialize_data
from lib_compute.serialization import serialize_data
from oracles import codecs_oracle as oracle


class Rec:
    def __init__(self, a, b):
        self.a = a
        self.b = b

    def __eq__(self, other):
        return isinstance(other, Rec) and (self.a, self.b) == (other.a, other.b)

    def __repr__(self):
        return f"Rec({self.a!r}, {self.b!r})"


class Unit:
    def __eq__(self, other):
        return isinstance(other, Unit)

    def __hash__(self):
        return 1

    def __repr__(self):
        return "Unit()"


@pytest.fixture(autouse=True, scope="module")
def constructors():
    deserialization.Rec = Rec
    deserialization.Unit = Unit
    oracle.constructors.update(Rec=Rec, Unit=Unit)
    yield
    del deserialization.Rec, deserialization.Unit


def canon(x):
    """A comparable form: floats by their bits (NaN payloads, -0.0), containers recursively."""
    if isinstance(x, float):
        return ("f", struct.pack("<d", x))
    if isinstance(x, list):
        return ["l"] + [canon(v) for v in x]
    if isinstance(x, dict):
        return ["d"] + [(canon(k), canon(v)) for k, v in x.items()]
    if isinstance(x, Rec):
        return ["r", canon(x.a), canon(x.b)]
    return x


def outcome(fn, *args):
    try:
        return ("ok", canon(fn(*args)))
    except Exception as e:  # noqa: BLE001 - the class of the error is what is compared
        return ("err", type(e))


# ---- generated types and values -----------------------------------------------------

SCALARS = {
    "bool": st.booleans(),
    "char": st.characters(max_codepoint=0xFF),
    "int": st.integers(-2**63, 2**63 - 1),
    "dbl": st.floats(allow_nan=False),
    "str": st.one_of(st.text(max_size=12), st.binary(max_size=12)),
}
KEY_SCALARS = ["bool", "char", "int", "str"]


def spaced(text, data):
    if data.draw(st.booleans()):
        i = data.draw(st.integers(0, len(text)))
        return text[:i] + " " + text[i:]
    return text


@st.composite
def typed(draw, depth=0):
    """A (type text, value, classes) triple; classes name Rec and Unit."""
    choices = ["scalar"] * 3 + (["vec", "map", "tupl", "rec", "unit"] if depth < 3 else [])
    kind = draw(st.sampled_from(choices))
    if kind == "scalar":
        name = draw(st.sampled_from(sorted(SCALARS)))
        return name, draw(SCALARS[name]), {}
    if kind == "vec":
        item_type, _, classes = draw(typed(depth + 1))
        items = draw(st.lists(typed_value(item_type, classes), max_size=4))
        return f"vec[{item_type}]", items, classes
    if kind == "map":
        key = draw(st.sampled_from(KEY_SCALARS))
        value_type, _, classes = draw(typed(depth + 1))
        entries = draw(st.dictionaries(SCALARS[key], typed_value(value_type, classes), max_size=4))
        prefix = draw(st.sampled_from(["hmap", "smap"]))
        return f"{prefix}[{key}, {value_type}]", entries, classes
    if kind == "tupl":
        members, classes = [], {}
        for member in draw(st.lists(typed(depth + 1), max_size=3)):
            # one class table serves the whole value: keep members that agree with it
            if all(classes.get(k, v) == v for k, v in member[2].items()):
                members.append(member)
                classes.update(member[2])
        text = "tupl[" + ",".join(t for t, _, _ in members) + "]"
        return text, tuple(v for _, v, _ in members), classes
    if kind == "unit":
        return "Unit", Unit(), {"Unit": {}}
    a_type, a, ca = draw(typed(depth + 1))
    b_type, b, cb = draw(typed(depth + 1))
    if "Rec" in ca or "Rec" in cb or any(ca.get(k, v) != v for k, v in cb.items()):
        return a_type, a, ca  # one layout per name in the table
    classes = {**ca, **cb, "Rec": {"a": a_type, "b": b_type}}
    return "Rec", Rec(a, b), classes


def typed_value(type_text, classes):
    """Values of an already chosen type, drawn by re-running the matching generator."""
    t = type_text.replace(" ", "")
    if t in SCALARS:
        return SCALARS[t]
    if t.startswith("vec["):
        return st.lists(typed_value(t[4:-1], classes), max_size=3)
    if t.startswith(("hmap[", "smap[")):
        key, value = oracle.text_scanner.read_delimited_types(t[5:-1])
        return st.dictionaries(SCALARS[key], typed_value(value, classes), max_size=3)
    if t.startswith("tupl["):
        parts = oracle.text_scanner.read_delimited_types(t[5:-1])
        return st.tuples(*[typed_value(p, classes) for p in parts])
    if t == "Unit":
        return st.just(Unit())
    items = classes[t]
    return st.builds(Rec, typed_value(items["a"], classes), typed_value(items["b"], classes))


def decoded_form(type_text, value, classes):
    """What the decoder gives back for a value: texts as bytes, tuples as lists, chars as codes."""
    t = type_text.replace(" ", "")
    if t == "char":
        return ord(value)
    if t == "str":
        if isinstance(value, bytes):
            return value
        try:
            return value.encode("latin-1")
        except UnicodeEncodeError:
            return value.encode("utf-8", "surrogatepass")
    if t in SCALARS:
        return value
    if t.startswith("vec["):
        return [decoded_form(t[4:-1], v, classes) for v in value]
    if t.startswith(("hmap[", "smap[")):
        key, val = oracle.text_scanner.read_delimited_types(t[5:-1])
        return {decoded_form(key, k, classes): decoded_form(val, v, classes) for k, v in value.items()}
    if t.startswith("tupl["):
        parts = oracle.text_scanner.read_delimited_types(t[5:-1])
        return [decoded_form(p, v, classes) for p, v in zip(parts, value)]
    if t == "Unit":
        return value
    items = classes[t]
    return Rec(decoded_form(items["a"], value.a, classes), decoded_form(items["b"], value.b, classes))


PROPS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@PROPS
@given(typed(), st.data())
def test_encoding_matches_oracle_and_round_trips(sample, data):
    type_text, value, classes = sample
    type_text = spaced(type_text, data)
    ours = outcome(serialize_data, value, type_text, classes)
    assert ours == outcome(oracle.serialize_data, value, type_text, classes)
    if ours[0] != "ok":
        return
    encoded = serialize_data(value, type_text, classes)
    assert outcome(deserialize_data, encoded, type_text, 0, classes) == outcome(
        oracle.deserialize_data, encoded, type_text, 0, classes)
    # With a byte behind it, every value comes back (a value of no bytes
    # needs one at its index); what follows is left alone.
    buf = encoded + data.draw(st.binary(min_size=1, max_size=3))
    decoded = deserialize_data(buf, type_text, 0, classes)
    assert canon(decoded) == canon(oracle.deserialize_data(buf, type_text, 0, classes))
    expected = decoded_form(type_text, value, classes)
    assert canon(decoded) == canon([expected, len(encoded)])
    # every cut of the encoding answers as the oracle does
    for cut in range(len(encoded)):
        assert outcome(deserialize_data, encoded[:cut], type_text, 0, classes) == outcome(
            oracle.deserialize_data, encoded[:cut], type_text, 0, classes)


@PROPS
@given(typed(), st.binary(max_size=64), st.integers(-2, 70))
def test_hostile_bytes_answer_as_the_oracle(sample, buf, index):
    type_text, _, classes = sample
    assert outcome(deserialize_data, buf, type_text, index, classes) == outcome(
        oracle.deserialize_data, buf, type_text, index, classes)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(-2**63, 2**63 - 1)), st.lists(st.floats()))
def test_number_vectors_round_trip_bit_for_bit(ints, floats):
    assert serialize_data(ints, "vec[int]", None) == oracle.serialize_data(ints, "vec[int]", None)
    raw = serialize_data(floats, "vec[dbl]", None)
    assert raw == oracle.serialize_data(floats, "vec[dbl]", None)
    assert deserialize_data(serialize_data(ints, "vec[int]", None), "vec[int]", 0, None)[0] == ints
    back = deserialize_data(raw, "vec[dbl]", 0, None)[0]
    assert [struct.pack("<d", f) for f in back] == [struct.pack("<d", f) for f in floats]


@pytest.mark.parametrize("values", [
    [0, 1, -1, 2**30 - 1, 2**30, -2**30, 2**60 - 1, 2**60, -2**60, 2**62, 2**63 - 1, -2**63,
     -2**63 + 1, 7 * 2**60, -8 * 2**60],
    [True, False, 3],
])
def test_int_vectors_at_digit_boundaries(values):
    raw = serialize_data(values, "vec[int]", None)
    assert raw == b"".join(int(v).to_bytes(8, "little", signed=True) for v in [len(values)] + values)
    assert deserialize_data(raw, "vec[int]", 0, None) == [[int(v) for v in values], len(raw)]


@pytest.mark.parametrize("bad", [2**63, -2**63 - 1, 2**64, 10**30])
def test_int_vector_overflow_anywhere_raises(bad):
    with pytest.raises(OverflowError):
        serialize_data([1, 2, bad, 3], "vec[int]", None)


def test_mixed_number_vectors_take_the_general_road():
    class Sub(int):
        pass
    assert serialize_data([1, Sub(2), True, 3], "vec[int]", None) == oracle.serialize_data(
        [1, Sub(2), True, 3], "vec[int]", None)
    assert serialize_data([1.5, 2, True, -0.0], "vec[dbl]", None) == oracle.serialize_data(
        [1.5, 2, True, -0.0], "vec[dbl]", None)
    with pytest.raises(struct.error):
        serialize_data([1.5, "x"], "vec[dbl]", None)


def test_large_latin1_and_wide_texts_round_trip():
    latin = "".join(chr(i % 256) for i in range(100_000))
    wide = "a\u20ac\U0001f600\u00e9" * 10_000
    for text in (latin, wide):
        raw = serialize_data(text, "str", None)
        assert raw == oracle.serialize_data(text, "str", None)
        assert deserialize_data(raw, "str", 0, None) == [raw[8:], len(raw)]
    with pytest.raises(UnicodeEncodeError):
        serialize_data(["ok", "a\ud800"], "vec[str]", None)
