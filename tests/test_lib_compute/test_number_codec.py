import math
import struct

import pytest
from hypothesis import given, strategies as st

from lib_compute import number_codec as nc

H = bytes.fromhex

FUNCTIONS = ["deserialize_int", "deserialize_int32", "serialize_int", "serialize_int32",
             "deserialize_dbl", "serialize_dbl"]


@pytest.mark.parametrize("fn, value, expected", [
    (nc.serialize_int, 1, "0100000000000000"),
    (nc.serialize_int, -2, "feffffffffffffff"),
    (nc.serialize_int, 2**63 - 1, "ffffffffffffff7f"),
    (nc.serialize_int, -2**63, "0000000000000080"),
    (nc.serialize_int, True, "0100000000000000"),
    (nc.serialize_int, False, "0000000000000000"),
    (nc.serialize_int32, -1, "ffffffff"),
    (nc.serialize_int32, -2**31, "00000080"),
    (nc.serialize_int32, 2**31 - 1, "ffffff7f"),
])
def test_integer_encoding(fn, value, expected):
    assert fn(value) == H(expected)


@pytest.mark.parametrize("fn, value, error", [
    (nc.serialize_int, 2**63, OverflowError),
    (nc.serialize_int, -2**63 - 1, OverflowError),
    (nc.serialize_int, 10**40, OverflowError),
    (nc.serialize_int32, 2**31, OverflowError),
    (nc.serialize_int32, -2**31 - 1, OverflowError),
    (nc.serialize_int, 1.0, AttributeError),
    (nc.serialize_int, "1", AttributeError),
    (nc.serialize_int, None, AttributeError),
    (nc.serialize_int32, 1.5, AttributeError),
])
def test_integer_encoding_errors(fn, value, error):
    with pytest.raises(error):
        fn(value)


def test_integer_subclass_answers_through_its_own_to_bytes():
    class Loud(int):
        def to_bytes(self, *args, **kwargs):
            return b"custom"
    assert nc.serialize_int(Loud(3)) == b"custom"

    class Plain(int):
        pass
    assert nc.serialize_int32(Plain(-2)) == H("feffffff")


@pytest.mark.parametrize("data, expected", [
    ("", 0),
    ("ff", -1),
    ("ffffffff", -1),
    ("ffffffff00000000", 4294967295),
    ("feffffffffffffff", -2),
    ("0000000000000080", -2**63),
    ("7f", 127),
    ("0080", -32768),
    ("000000000000000001", 2**64),
    ("ffffffffffffffffff", -1),
    ("00000000000000000080", -2**79),
])
@pytest.mark.parametrize("fn", [nc.deserialize_int, nc.deserialize_int32])
def test_integer_decoding_reads_any_length(fn, data, expected):
    raw = H(data)
    assert fn(raw) == expected
    assert fn(bytearray(raw)) == expected
    assert fn(memoryview(raw)) == expected


def test_integer_decoding_reads_strided_memoryview():
    raw = memoryview(bytes(range(16)))[::2]
    assert nc.deserialize_int(raw) == int.from_bytes(bytes(raw), "little", signed=True)


@pytest.mark.parametrize("value", ["ab", None, 5, 1.0])
@pytest.mark.parametrize("fn", [nc.deserialize_int, nc.deserialize_int32])
def test_integer_decoding_refuses_non_bytes(fn, value):
    with pytest.raises(TypeError):
        fn(value)


def test_keyword_names_and_argument_count():
    assert nc.deserialize_int(int_val_repr=b"\x01") == 1
    assert nc.deserialize_int32(int_val_repr=b"\x01") == 1
    assert nc.serialize_int(int_val_arg=1) == H("0100000000000000")
    assert nc.serialize_int32(int_val_arg=1) == H("01000000")
    assert nc.deserialize_dbl(dbl_val_repr=H("000000000000f03f")) == 1.0
    assert nc.serialize_dbl(dbl_val_arg=1.0) == H("000000000000f03f")
    for name in FUNCTIONS:
        fn = getattr(nc, name)
        with pytest.raises(TypeError):
            fn()
        with pytest.raises(TypeError):
            fn(1, 2)
        with pytest.raises(TypeError):
            fn(value=1)


@pytest.mark.parametrize("value, expected", [
    (1.0, "000000000000f03f"),
    (1, "000000000000f03f"),
    (True, "000000000000f03f"),
    (-0.0, "0000000000000080"),
    (math.inf, "000000000000f07f"),
    (2**53 + 1, "000000000000 4043".replace(" ", "")),
])
def test_double_encoding(value, expected):
    assert nc.serialize_dbl(value) == H(expected)


@pytest.mark.parametrize("value", ["1.0", None, 10**400, 1j, b"12345678"])
def test_double_encoding_errors_are_struct_errors(value):
    with pytest.raises(struct.error):
        nc.serialize_dbl(value)


def test_double_encoding_converts_through_float():
    class Half:
        def __float__(self):
            return 0.5
    assert nc.serialize_dbl(Half()) == struct.pack("<d", 0.5)


@pytest.mark.parametrize("raw", [b"", b"\0" * 7, b"\0" * 9, bytearray(7)])
def test_double_decoding_needs_exactly_8_bytes(raw):
    with pytest.raises(struct.error):
        nc.deserialize_dbl(raw)


@pytest.mark.parametrize("value", ["12345678", None])
def test_double_decoding_refuses_text_and_none(value):
    with pytest.raises(TypeError):
        nc.deserialize_dbl(value)


def test_doubles_keep_every_bit():
    for bits in [0x7FF8000000000001, 0xFFF0000000000123, 0x8000000000000000, 0x0000000000000001,
                 0x7FF0000000000000]:
        raw = bits.to_bytes(8, "little")
        value = nc.deserialize_dbl(raw)
        assert nc.serialize_dbl(value) == raw
        assert nc.deserialize_dbl(bytearray(raw)) is not None
    assert math.copysign(1.0, nc.deserialize_dbl(H("0000000000000080"))) == -1.0


def test_double_codecs_use_the_struct_binding_at_call_time(monkeypatch):
    class FakeStruct:
        error = struct.error

        @staticmethod
        def pack(fmt, value):
            return ("packed", fmt, value)

        @staticmethod
        def unpack(fmt, raw):
            return ("unpacked", fmt, raw)
    monkeypatch.setattr(nc, "struct", FakeStruct)
    assert nc.serialize_dbl(1.0) == ("packed", "<d", 1.0)
    assert nc.deserialize_dbl(b"\0" * 8) == "unpacked"
    monkeypatch.undo()
    monkeypatch.setattr(struct, "pack", lambda fmt, value: b"P")
    assert nc.serialize_dbl(2.0) == b"P"


@given(st.integers(-2**63, 2**63 - 1))
def test_int64_round_trip(x):
    raw = nc.serialize_int(x)
    assert raw == x.to_bytes(8, "little", signed=True)
    assert nc.deserialize_int(raw) == x


@given(st.integers(-2**31, 2**31 - 1))
def test_int32_round_trip(x):
    raw = nc.serialize_int32(x)
    assert raw == x.to_bytes(4, "little", signed=True)
    assert nc.deserialize_int32(raw) == x


@given(st.binary(max_size=40))
def test_decoding_matches_the_host(raw):
    assert nc.deserialize_int(raw) == int.from_bytes(raw, "little", signed=True)


@given(st.binary(min_size=8, max_size=8))
def test_double_bits_round_trip(raw):
    assert nc.serialize_dbl(nc.deserialize_dbl(raw)) == raw
