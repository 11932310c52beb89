"""Parameter lists read into names and types, and types made absolute.

`read_fxn_params` reads the parenthesised parameter list of a function,
method, constructor or destructor header, such as "(a: int, b: vec[str])",
into two parallel lists: the parameter names and their type texts, as
written. `fmt_type_module_space_aware_module_L0_skeleton` rewrites one type as
a module wrote it into absolute type text, the form outlines record: no
spaces, constructors rebuilt with ", " between their parts, and every class as
its dotted module name, "|" and the class name (`geo.shapes|Circle`).

Every call to a sibling function and to the bound modules (`text_scanner`,
`kind_relator` and the error and constants services `exceptions` and
`constants`) goes through this module's attributes at call time, so replacing
any of them is seen by every caller. The functions keep no state. A malformed
declaration raises the error service's `lib_py_parse.utils.exceptions.UserError`.
"""
from types import ModuleType
from typing import Any

constants: ModuleType
exceptions: ModuleType
text_scanner: ModuleType
kind_relator: ModuleType

def extract_id_var_tuple(S2: str) -> list[str]:
    """One declaration "name: type" read into the list [name, type], both stripped.

    Raises UserError unless `S2` holds exactly one ":"; its lines are
    "invalid fxn argument declaration", "arguments must be formatted as:", a
    line showing the expected form and "input: " + `S2` as passed. Neither
    part is otherwise tested: an empty name or type passes.
    """
def read_fxn_params(arg_str: str) -> tuple[list[str], list[str]]:
    """A parameter list read into (parameter names, parameter type texts), in source order.

    The first and last characters (the parentheses) are dropped untested; an
    empty interior gives two empty lists. The rest is cut at every comma
    outside "[...]" groups (parentheses and braces do not group), and each
    piece is read by `extract_id_var_tuple`; a comma right before the closing
    character adds nothing. Types keep their inner spaces ("hmap[str, int]").
    Raises UserError for a malformed declaration (an empty one included, such
    as "(a: int, )") and, through `text_scanner.get_char_closure`, for a "["
    that never closes.
    """
def fmt_type_module_space_aware_module_L0_skeleton(input_zorva_type: str, current_module: str, module_L0_skeleton: Any) -> str:
    """`input_zorva_type`, as module `current_module` wrote it, in absolute type text.

    Spaces are removed (tabs stay). Primitives and native-extension types come
    back unchanged, constructor types are rebuilt from their rewritten parts,
    a text that holds "|" is taken as already absolute, a bare name becomes
    `current_module + "|" + name`, and `alias.Cls` becomes the module that
    `module_L0_skeleton["imports"]["alias_map"][alias]` names, "|" and `Cls`.
    Rewriting a result again gives it back unchanged.

    Raises KeyError for an alias that the alias map lacks (or an outline
    without "imports" / "alias_map"), a bare AssertionError for a name with
    more than one "." (ValueError when assertions are off), and whatever
    kind_relator's readers raise for a malformed constructor type.
    `module_L0_skeleton` is read only for an aliased class.
    """
