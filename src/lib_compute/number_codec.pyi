"""Integers and doubles as fixed-width little-endian byte strings, and back.

Integers are two's complement: 8 bytes (`serialize_int`) or 4 bytes
(`serialize_int32`); doubles are IEEE-754 binary64 in 8 bytes (the `struct`
format "<d"), NaN payloads, infinities and -0.0 included. The double codecs
call the `struct` module bound as this module's attribute, looked up at each
call, so a replacement bound there is used. The functions keep no state and
take no lock.
"""
import struct as struct

def deserialize_int(int_val_repr: bytes | bytearray | memoryview) -> int:
    """The whole byte string, whatever its length, read as one little-endian two's-complement int.

    8 bytes give the 64-bit value, 4 bytes the 32-bit one, b"\\xff" gives -1 and
    b"" gives 0; no length is checked. Raises TypeError for text, None or a number.
    """
def deserialize_int32(int_val_repr: bytes | bytearray | memoryview) -> int:
    """The same as `deserialize_int`: the width is the argument's length, not the name's.

    8 bytes are read whole (they give the 64-bit value), never cut to 4.
    """
def serialize_int(int_val_arg: int) -> bytes:
    """The 8-byte little-endian two's-complement form of an int (True and False count as 1 and 0).

    Raises OverflowError outside -2**63 .. 2**63 - 1, and AttributeError for a
    value that is not an int (a float, text, None): it has no `to_bytes`.
    """
def serialize_int32(int_val_arg: int) -> bytes:
    """The 4-byte little-endian two's-complement form of an int.

    Raises OverflowError outside -2**31 .. 2**31 - 1, and AttributeError for a
    value that is not an int, as `serialize_int` does.
    """
def deserialize_dbl(dbl_val_repr: bytes | bytearray | memoryview) -> float:
    """The float whose binary64 little-endian form is the 8 given bytes.

    Raises `struct.error` for another length, TypeError for text or None.
    """
def serialize_dbl(dbl_val_arg: float | int) -> bytes:
    """The 8-byte binary64 little-endian form of a float.

    An int or bool is first converted to the nearest double, so 1 and 1.0 give
    the same bytes. A value that does not convert (text, None, an int beyond a
    double's range) raises `struct.error`.
    """
