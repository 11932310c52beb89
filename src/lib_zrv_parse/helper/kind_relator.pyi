"""Type text as one module writes it: constructor types taken apart, absolute types made relative.

Outlines record every type as absolute type text: no spaces, constructors
rebuilt with ", " between their parts (`vec[A]`, `hmap[K, V]`, `smap[K, V]`,
`tupl[T1, T2]`, `fxn[[A1, A2], R]`) and every class as its dotted module name,
"|" and the class name (`geo.shapes|Circle`). `compute_relative_type` and
`reduce_rel_type` turn such a text back into what a given module writes: its
own classes bare, other modules' classes behind the alias under which it
imports them (`shapes.Circle`). The three readers take one constructor type
apart into the texts of its parts, without reading the parts any further.

`reverse_imports_map` maps each module name to a dict of the modules it
imports -> the alias it imports them under. Only the space character is ever
removed from a type; tabs and other whitespace stay.

Every call to a sibling function, to `text_scanner` and to the error and
constants services (`exceptions`, `constants`) goes through this module's
attributes at call time, so replacing any of them is seen by every caller.
The functions keep no state. Type errors are reported as follows: an empty
`tupl[]` or `fxn[]`, and a "[" that never closes, raise the error service's
`lib_py_parse.utils.exceptions.UserError`; a map type that is not two types
raises a bare AssertionError; the other failures are the host's own
exceptions, named on each function.
"""
from types import ModuleType
from typing import Any

text_scanner: ModuleType
exceptions: ModuleType
constants: ModuleType

def reduce_rel_type(target_module: str, current_module: str, rel_type: str, reverse_imports_map: Any) -> str:
    """`rel_type` (a type text written against `target_module`) as `current_module` writes it.

    When the two modules are equal the text comes back unchanged and the map is
    not read; otherwise the result is
    `reverse_imports_map[current_module][target_module] + "." + rel_type`.
    Raises KeyError when `current_module` has no entry in the map or does not
    import `target_module`.
    """
def compute_relative_type(abs_type: str, current_module: str, reverse_imports_map: Any) -> tuple[str, str]:
    """Takes an absolute type apart for `current_module`: a pair (module, text).

    Spaces are removed first. A primitive, a native-extension type (its first
    three characters are the constants service's prefix), a bare name and every
    constructor type give (`current_module`, text); a constructor's parts are
    rewritten recursively, each through `compute_relative_type` and
    `reduce_rel_type`, and the constructor is rebuilt with ", " between them. A
    class `m|Cls` gives (`m`, `Cls`) unchanged, for the caller to hand to
    `reduce_rel_type`.

    Raises the host's Exception itself ("could not parse type: " and `abs_type`
    as passed) for a dotted name without "|", ValueError for a text with two or
    more "|", KeyError (from `reduce_rel_type`) for a constructor part of a
    module that `current_module` does not import, and whatever the readers
    below raise.
    """
def resolve_map_type_L0_skeleton(zorva_map_type: str, L0_skeleton: Any) -> tuple[str, str]:
    """The (key type, value type) texts of a map type `hmap[K, V]` or `smap[K, V]`.

    The first five characters, tested before spaces are removed, must be
    "hmap[" or "smap["; the spaces are then removed, the last character is
    dropped untested and the rest is split at its top-level commas. A
    different prefix or a number of parts other than two raises a bare
    AssertionError (when assertions are off, the unpacking's ValueError
    instead). `L0_skeleton` is never read.
    """
def read_tuple_types_zorva_L0_skeleton(ws_removed_zorva_tuple_type: str, L0_skeleton: Any) -> list[str]:
    """The member type texts of a tuple type `tupl[T1, ..., Tn]`, in order.

    Spaces are removed, then the first five and the last character are
    dropped untested and the rest is split at its top-level commas (a trailing
    comma adds nothing). An empty interior raises UserError with the lines
    "invalid type declaration" and "empty tuple not allowed: " + the space-free
    text. `L0_skeleton` is never read.
    """
def read_args_ret_from_fxn_zorva_type(ws_removed_zorva_fxn_type: str) -> tuple[list[str], str]:
    """The (argument type texts, return type text) of a function type `fxn[[A1, ..., An], R]`.

    The text must already be free of spaces (none is removed: they would stay
    in the parts). The first four and the last character are dropped
    untested; the argument list is the bracket group that follows, and the
    return type is what comes after that group and the one character after it
    ("" when nothing does). An empty interior raises UserError with the lines
    "invalid type declaration" and "empty fxn not allowed: " + the text. An
    interior whose first character is no opening bracket (KeyError) or whose
    first bracket never closes (UserError "Unclosed: ...") fails in
    `text_scanner.get_char_closure`.
    """
