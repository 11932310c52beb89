"""The reader of the typed value encoding that `lib_compute.serialization` writes.

The bytes carry no tags, so the caller passes the type text (and class table)
the value was written with; under another type the same bytes read as another
value or run short. Spaces in a type text are ignored. What comes back:

    bool            True when the byte is 0x01, False for any other byte
    char            the byte as an int, 0 .. 255
    int             int (8 bytes)
    dbl             float (8 bytes)
    str             the payload as bytes, not decoded: Latin-1 and UTF-8
                    payloads look alike (a bytearray or memoryview buffer
                    gives a slice of its own type)
    vec[T]          list
    hmap[K, V]      dict in the order of the bytes; a repeated key keeps its
    smap[K, V]      first place and takes its last value
    tupl[T1, ...]   list (not a tuple)
    a class name    a key of `classes`: the constructor called with the
                    attribute values in the order of classes[name]

A class's constructor is the name bound in this module's namespace (a host
program binds it: `deserialization.Point = Point`), else a built-in name.
Every part of a compound value is read through the module attribute
`deserialize_data`, numbers through `number_codec` and parameter lists through
`text_scanner`, each looked up at call time. No state is kept and no lock is
taken.
"""
from typing import Any, Mapping

from lib_compute import number_codec as number_codec
from lib_py_parse.utils import text_scanner as text_scanner

def deserialize_data(target_buffer: bytes, target_type: str, buffer_index: int, classes: Mapping[str, Mapping[str, str]] | None) -> list[Any]:
    """Decodes the one value of type `target_type` that starts at `buffer_index`.

    Returns [value, index just past the value], where a value written after it
    begins, or [None, -1] when the buffer runs short: no byte at `buffer_index`
    (tested first, for every type, even one that occupies no bytes; a negative
    index too), fewer than 8 bytes for an int, a dbl, a str's length or a
    count, a str payload past the end (or of negative length), or any part that
    runs short. Bytes after the value are not looked at. A count of zero or
    below reads as no items. Elements that occupy no bytes (as in vec[tupl[]])
    share a budget of 1,048,576 per decoding: the outermost call on a thread
    owns it, with every decode made while it runs (through a patched
    deserialize_data, or started by a constructor or other callback); past it
    the answer is [None, -1].

    `classes` is consulted only for a type text that is none of the built-in
    forms (a membership test), so None will do when no class is named.

    Raises:
    - Exception, with the message "unverified type in fxn deserialize_data: "
      and the type text without its spaces, for a type that is no form and no
      key of `classes` (a part's type only once such a part is read: vec[foo]
      with a count of 0 decodes);
    - ValueError for a map type without exactly two parameters (when 8 bytes
      remain); text_scanner's UserError for an unclosed "[" in the parameters
      of a map or a tuple;
    - TypeError for a decoded key that is unhashable (hmap[vec[int], int]),
      for `classes` None when the type reaches the class test, for a buffer
      that is not bytes-like and for a `buffer_index` that is not an int;
    - NameError for a class whose name is bound neither in this module nor
      among the built-ins; whatever the constructor raises;
    - RecursionError for values nested deeper than the recursion limit.
    """
