"""Values to bytes of the typed value encoding, steered by a type text.

The bytes carry no header, tag or name: the type text alone says where each
part ends, so a reader must be given the same type text and class table
(`lib_compute.deserialization.deserialize_data` reads them back). Every
length and count is 8 bytes, little-endian, signed. Spaces in a type text are
ignored; other whitespace is not, and makes another (unknown) type.

    bool            1 byte: 0x01 when the value is true, else 0x00
    char            1 byte: the Latin-1 code of str(value) when that is one
                    character, else 0x00 (the int 7 gives b"7")
    int             8 bytes, two's complement (number_codec.serialize_int)
    dbl             8 bytes, IEEE-754 binary64 (number_codec.serialize_dbl)
    str             the payload's byte count, then the payload: bytes as they
                    are; text in Latin-1 when every character fits, else the
                    whole text in UTF-8
    vec[T]          the count n, then elements 0 .. n-1 each as T
    hmap[K, V]      the count, then for each key in the map's iteration order
                    the key as K and its value as V
    smap[K, V]      the same bytes as hmap (the entries are not sorted)
    tupl[T1, ...]   elements 0 .. n-1 as T1 .. Tn (n from the type); no count
    a class name    a key of `classes`: the object's attributes in the order
                    of classes[name] (attribute name -> type text); no count

Integers, doubles, lengths and counts are written through the module
attribute `number_codec`, and parameter lists split through `text_scanner`,
both looked up at each call. No state is kept and no lock is taken.
"""
from typing import Any, Mapping

from lib_compute import number_codec as number_codec
from lib_py_parse.utils import text_scanner as text_scanner

def serialize_data(target_value: Any, target_type: str, classes: Mapping[str, Mapping[str, str]] | None) -> bytes:
    """The typed value encoding of `target_value` as `target_type` (the forms are in the module's docstring).

    `classes` maps class names to ordered maps of attribute name -> type text.
    It is consulted only for a type text that is none of the built-in forms, so
    None will do when no class is named; the scalar names and the vec[, hmap[,
    smap[ and tupl[ prefixes win over a class of the same name.

    A value that does not fit its type raises:
    - bool: only what the value's own truth test raises;
    - char: UnicodeEncodeError for one character above U+00FF (any other
      value has a form);
    - int: OverflowError outside the signed 64-bit range, AttributeError for
      a value that is not an int (a float, text, None);
    - dbl: `struct.error` for a value that does not convert to a double;
    - str: AttributeError for a value that is neither bytes nor text,
      UnicodeEncodeError for a lone surrogate;
    - vec: TypeError without len() or indexing, KeyError or IndexError for a
      missing position; hmap/smap: TypeError without len();
    - tupl: IndexError for fewer elements than the type names;
    - a class: AttributeError for a missing attribute;
    - nesting deeper than the recursion limit (an object whose attribute, of
      its own class, refers back to it): RecursionError.

    A malformed type raises:
    - Exception, with the message "unverified type in fxn serialize_data: "
      and the type text without its spaces, for a type that is no form and no
      key of `classes` (a part's type only once such a part is written: an
      empty vec[foo] encodes);
    - ValueError for a map type without exactly two parameters, even for an
      empty map;
    - text_scanner's UserError for an unclosed "[" in the parameters of a map
      or a tuple;
    - TypeError when `classes` is None (or has no `in`) and the type reaches
      the class test.
    """
