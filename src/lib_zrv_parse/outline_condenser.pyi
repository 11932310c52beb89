"""The front-end end to end: a program's outlines, each type written as its module writes it.

`read_relative_skeleton(target_module, module_dir)` has
`outline_reader.select_code_skeletons` read the target (`<module_dir>/a/b.zrv`
for module `a.b`) and every module it reaches through imports, then returns,
per module in the order visited, {"imports_map": its alias map, "classes":
..., "functions": ...}, every type rewritten from absolute type text
(`geo.shapes|Circle`) into what that module writes: its own classes bare,
other modules' classes behind its import alias (`shapes.Circle`).
`read_absolute_skeleton` returns the walk's outlines untouched. Keys that
are empty or start with "#" (such as "#namespace_mapping") are left out.

The script entry `outline-condenser` (`main`) prints the condensed skeleton
of the example program shipped in this package as JSON; it takes no
arguments.

Every call between the functions and into the bound modules (`json`,
`kind_relator`, `outline_reader`) goes through this module's attributes at
call time, so replacing any of them is seen by every caller.

Errors: nothing is caught here. The walk's failures reach the caller as the
walk gives them: a missing module raises
`lib_py_parse.utils.exceptions.UserError` and an unreadable file its
OSError or UnicodeDecodeError, with nothing printed; a parse error, or a
mistake in a module's statements (order, imports, members, headers,
duplicate constructors, an unknown import alias, ...), ends with
SystemExit(1) after the exception's report on standard error (a parse error
also prints the file's path on standard output); see `outline_reader`. A
type the source writes with "|" is taken as already absolute by the walk and
fails only here, with nothing printed: KeyError when it names a module that
its module does not import, ValueError when it holds two or more "|".
"""
from types import ModuleType
from typing import Any

json: ModuleType
kind_relator: ModuleType
outline_reader: ModuleType

def select_reverse_imports_map(skeleton: dict[str, Any]) -> dict[str, dict[str, str]]:
    """Each module's aliases inverted: {module name: {imported module: alias}}.

    Built from every module's `["imports"]["alias_map"]`, in order; of two
    aliases of one module the later wins. Keys that are empty or start with
    "#" are skipped; a module record without "imports" or "alias_map" raises
    KeyError.
    """
def map_rel_type(abs_type: str, module_name: str, reverse_imports_map: dict[str, dict[str, str]]) -> str:
    """`abs_type` as module `module_name` writes it.

    `kind_relator.compute_relative_type`, then `kind_relator.reduce_rel_type`
    on its pair. Raises KeyError for a class of a module that `module_name`
    does not import, ValueError for a text with two or more "|", the host's
    Exception ("could not parse type: ...") for a dotted name without "|",
    and the errors of kind_relator's constructor readers.
    """
def condense_fxn(
    fxn_def: dict[str, Any], module_name: str, reverse_imports_map: dict[str, dict[str, str]]
) -> dict[str, Any]:
    """A new {"fparam_ids", "arguments", "return_type"} with every type through `map_rel_type`.

    "fparam_ids" is the outline's list itself. A missing key raises KeyError.
    """
def condense_class(
    class_def: dict[str, Any], module_name: str, reverse_imports_map: dict[str, dict[str, str]]
) -> dict[str, Any]:
    """A new class record with every type through `map_rel_type`.

    Keys: "inherits" (the outline's value, never rewritten), "functions"
    (each through `condense_fxn`), "members" ({name: {"type": ...}}),
    "constructors" and "destructors" ([[name, type], ...] per entry). Function
    and member names that are empty or start with "#" are left out. A missing
    key raises KeyError; a parameter entry that is not a pair, ValueError.
    """
def read_absolute_skeleton(target_module: str, module_dir: Any) -> dict[str, Any]:
    """`outline_reader.select_code_skeletons(target_module, module_dir)`, as it comes."""
def read_relative_skeleton(target_module: str, module_dir: Any) -> dict[str, Any]:
    """The condensed skeleton of `target_module` and every module it reaches: see the module's help.

    Per module: {"imports_map", "classes", "functions"}, classes and functions
    condensed by `condense_class` and `condense_fxn` against one
    `select_reverse_imports_map` of the whole walk. Never returns a partial
    result: the first failure ends the call (see the module's help).
    """
def p1() -> None:
    """Prints the condensed skeleton of the example program's module `main` as JSON (indent 4) on standard output."""
def main() -> None:
    """The script entry `outline-condenser`: calls `p1()`."""
