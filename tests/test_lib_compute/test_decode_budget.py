"""A decode's memory and time follow its input.

Elements that occupy no bytes (tuples with no byte-reading member, classes
with no such attribute) cost no input, so one decoding makes at most 2**20 of
them, over all its vectors and maps and at every depth; past that it answers
[None, -1] as for a short buffer. The decoding is the outermost
deserialize_data call and every call made while it runs, however reached: a
patched deserialize_data that calls ours for each part, a constructor that
decodes something of its own.
"""
import tracemalloc

import pytest
from hypothesis import HealthCheck, given
from hypothesis import strategies as st

import oracles.codecs_oracle as oracle
from lib_compute import deserialization
from lib_compute.deserialization import deserialize_data
from support import property_settings

BUDGET = 1 << 20
FAIL = [None, -1]


def i64(x):
    return x.to_bytes(8, "little", signed=True)


class Made:
    """Constructors of attribute-less classes that count the objects they make."""

    def __init__(self):
        self.count = 0

    def make(self, *args):
        self.count += 1
        return args


@pytest.fixture
def made(monkeypatch):
    made = Made()
    for name in ("E", "P"):
        monkeypatch.setattr(deserialization, name, made.make, raising=False)
        monkeypatch.setitem(oracle.constructors, name, made.make)
    return made


# E reads no bytes; nor does P, made of two.
CLASSES = {"E": {}, "P": {"a": "E", "b": "E"}}


@pytest.fixture(params=["own", "through the host"])
def road(request, ordinary_road):
    """How parts are decoded: by our own function directly, or on the
    ordinary road (deserialize_data rebound to a frameless pass-through), so
    that each part is a call of its own, through the host, that reaches ours
    again."""
    if request.param == "own":
        yield request.param
        return
    with ordinary_road(deserialization, "deserialize_data", frameless=True):
        yield request.param


@pytest.mark.parametrize("type_text", ["vec[vec[tupl[]]]", "vec[vec[E]]", "vec[hmap[E,tupl[]]]"])
def test_nested_zero_width_vectors_share_one_budget(made, road, type_text):
    # 137 bytes asking for 16 * 2**20 elements: the first vector spends the
    # budget, the second is refused before it makes anything.
    buf = i64(16) + i64(BUDGET) * 16 + b"\x00"
    assert deserialize_data(buf, type_text, 0, CLASSES) == FAIL
    assert made.count <= BUDGET


def test_the_budget_is_exact_across_vectors_and_per_call(made, road):
    half = BUDGET // 2
    two_halves = i64(2) + i64(half) + i64(half) + b"\x00"
    value, end = deserialize_data(two_halves, "vec[vec[E]]", 0, CLASSES)
    assert [len(v) for v in value] == [half, half] and end == 24
    assert made.count == BUDGET
    # One more anywhere is too many; a new call has a budget of its own.
    assert deserialize_data(i64(2) + i64(half) + i64(half + 1) + b"\x00", "vec[vec[E]]", 0, CLASSES) == FAIL
    assert deserialize_data(two_halves, "vec[vec[E]]", 0, CLASSES)[1] == 24


def test_zero_width_members_of_zero_width_elements_count(made, road):
    # Each P makes three objects, each tupl[tupl[],tupl[]] three lists.
    third = BUDGET // 3
    for type_text in ("vec[P]", "vec[tupl[tupl[],tupl[]]]"):
        assert deserialize_data(i64(third) + b"\x00", type_text, 0, CLASSES)[1] == 8
        assert deserialize_data(i64(third + 1) + b"\x00", type_text, 0, CLASSES) == FAIL


def test_a_decode_that_a_constructor_starts_shares_the_budget(monkeypatch):
    half = BUDGET // 2
    inner = i64(half + 1) + b"\x00"
    found = []

    def make():
        found.append(deserialize_data(inner, "vec[tupl[]]", 0, None)[1])
        return "c"
    monkeypatch.setattr(deserialization, "C", make, raising=False)
    # The vector spends half the budget; then C's constructor asks for more
    # than is left.
    assert deserialize_data(i64(half) + b"\x00", "tupl[vec[tupl[]],C]", 0, {"C": {}})[1] == 8
    assert found == [-1]
    # On its own the same decode has a budget of its own.
    assert deserialize_data(inner, "vec[tupl[]]", 0, None)[1] == 8


def test_the_budget_ends_with_its_outermost_call_however_that_leaves(monkeypatch):
    real = deserialization.deserialize_data

    def raise_after_vectors(buf, type_text, index, classes):
        result = real(buf, type_text, index, classes)
        if type_text.startswith("vec["):
            raise LookupError(type_text)
        return result
    monkeypatch.setattr(deserialization, "deserialize_data", raise_after_vectors)
    full = i64(BUDGET) + b"\x00"
    with pytest.raises(LookupError):
        real(i64(1) + full, "vec[vec[tupl[]]]", 0, None)
    monkeypatch.undo()
    # The next decoding has the whole budget again.
    value, end = real(full, "vec[tupl[]]", 0, None)
    assert end == 8 and len(value) == BUDGET


def test_elements_that_read_bytes_are_not_charged():
    # More than 2**20 elements, each reading one byte and holding an empty
    # tuple (which, like any value, needs a byte left at its index).
    n = BUDGET + 10
    value, end = deserialize_data(i64(n) + b"\x01" * n + b"\x00", "vec[tupl[bool,tupl[]]]", 0, None)
    assert end == 8 + n and len(value) == n and value[-1] == [True, []]


# ---- search: no small buffer makes a decode outgrow its input ---------------------------

# Per input byte and per zero-width object made, generous bounds on what a
# decode allocates (a list slot and a small object, a dict entry), and a
# fixed allowance for type plans and the like.
PER_BYTE, PER_EMPTY, FIXED = 512, 256, 256 * 1024

COUNTS = [0, 1, 2, 3, BUDGET // 2, BUDGET // 2 + 1, BUDGET - 1, BUDGET, BUDGET + 1, 1 << 40]

# The zero-width values are the E and P made (P makes two E besides itself),
# which count themselves: every tuple here holds a bool.
leaves = st.sampled_from(["E", "P", "E", "int", "bool", "str"])
types = st.recursive(leaves, lambda inner: st.one_of(
    inner.map("vec[{}]".format),
    st.tuples(leaves, inner).map(lambda kv: "hmap[{},{}]".format(*kv)),
    st.lists(inner, max_size=2).map(lambda ts: "tupl[{}]".format(",".join(["bool"] + ts))),
), max_leaves=4)


def encode(draw, type_text, budget):
    """Bytes shaped by the type: counts from COUNTS, a few elements written out."""
    if type_text in ("E", "P") or budget[0] <= 0:
        return b""
    budget[0] -= 1
    if type_text == "int":
        return i64(draw(st.integers(-2, 2)))
    if type_text == "bool":
        return b"\x01"
    if type_text == "str":
        return i64(1) + b"x"
    inner = oracle.text_scanner.read_delimited_types(type_text[type_text.index("[") + 1:-1])
    if type_text.startswith("tupl["):
        return b"".join(encode(draw, t, budget) for t in inner)
    count = draw(st.sampled_from(COUNTS))
    written = b"".join(encode(draw, t, budget) for _ in range(min(count, 3)) for t in inner)
    return i64(count) + written


@st.composite
def samples(draw):
    type_text = draw(types)
    buf = encode(draw, type_text, [12]) + draw(st.binary(max_size=3))
    return type_text, buf or b"\x00"


@property_settings(40, 400, suppress=(HealthCheck.too_slow, HealthCheck.function_scoped_fixture))
@given(samples())
def test_no_small_buffer_outgrows_its_input(made, sample):
    type_text, buf = sample
    made.count = 0
    tracemalloc.start()
    try:
        result = deserialize_data(buf, type_text, 0, CLASSES)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Those inside elements that read bytes are not charged, but the bytes
    # bound them.
    assert made.count <= BUDGET + 3 * len(buf), (type_text, len(buf), result[1])
    assert peak <= PER_BYTE * len(buf) + PER_EMPTY * made.count + FIXED, (type_text, len(buf), result[1])
