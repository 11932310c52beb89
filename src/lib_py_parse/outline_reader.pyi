"""Outlines of a zorva program: a walk from a target module through its imports.

`select_code_skeletons(target_module, module_dir)` reads the source file of
the target (`<module_dir>/a/b.zrv` for module `a.b`) and of every module
reached through imports, cleans it (`fmt_code`), parses it with
`parser.read_scope`, checks the order of its top-level statements and builds
its outline, a dict with the keys "includes", "imports" ({"alias_map": alias
-> dotted module}), "ordered_L0_statements", "classes", "functions" and
"variables". Every parameter, return and member type in an outline is
absolute type text (`geo.shapes|Circle`). The other functions are the steps
of the walk; they can be called on their own on statement records (dicts
with "type", "expression", ... as `parser.read_scope` returns them).

Every call between the functions and into the bound modules (`traceback`,
`parser`, `source_locator`, `exceptions`, `signature_reader`,
`signature_service`) goes through this module's attributes at call time, so
replacing any of them is seen by every caller.

How a walk ends on a mistake in the program. Parsing a module and building
its outline are protected steps: an exception of the Exception class there
(a `lib_py_parse.utils.exceptions.UserError` included) is reported with
`traceback.print_exc()` on standard error (its traceback when it has one,
then its class and message; a UserError's message is its lines) and the walk
ends with SystemExit(1); a parse failure also prints the module's file path
on standard output. A missing module file, and a file that cannot be read or
decoded, raise to the caller with nothing printed. On Python 3.11 and later
each of these exceptions carries a note naming the module, its file and the
statement at fault where there is one (for a missing module, the import
statement that names it); a missing module's error first carries
source_locator's note with the path it looked for, the only note of a missing
target module.

    mistake                                   ends with            stdout     stderr
    missing module file                       UserError raised     -          -
    file unreadable (a directory, bad bytes)  OSError or           -          -
                                              UnicodeDecodeError
    parse error (ParseError)                  SystemExit(1)        file path  report
    statements out of order, a top-level      SystemExit(1)        -          report
      variable, a malformed import, member,
      header or parameter, a duplicate
      constructor or destructor, an empty
      tupl[] or fxn[] type
    unknown import alias in a type            SystemExit(1)        -          report (KeyError)
    a type name with two or more ".", a map   SystemExit(1)        -          report (AssertionError)
      type that is not two types

Exceptions outside the Exception class (KeyboardInterrupt, SystemExit) pass
unchanged. Called on their own, the step functions raise these exceptions
directly; only `read_L0_skeleton` and `select_code_skeletons` turn them into
SystemExit(1).
"""
from types import ModuleType
from typing import Any, Iterable

traceback: ModuleType
parser: ModuleType
source_locator: ModuleType
exceptions: ModuleType
signature_reader: ModuleType
signature_service: ModuleType

def assert_code_topology(current_module: str, item_skeleton: list[dict[str, Any]]) -> None:
    """Checks that a module's top level is its includes, then imports, then classes, then functions.

    Returns None when it is. Otherwise raises UserError through
    `exceptions.raise_exception_ue_cm` (its message starts "in module
    <current_module>:"): "code structure error" / "item <type> in global scope
    is not allowed." / "line: ..." for any other statement (a top-level
    variable, for one), or "code structure error in module: ..." /
    "statement type: <type> must precede statement type: <earlier type>" for
    one out of order.
    """
def assert_single_main(item_skeletons: Iterable[list[dict[str, Any]]]) -> None:
    """Checks that at most one top-level function named "main" stands in all the item lists together.

    Returns None, or raises UserError ("code structure error" / "module
    contains multiple main methods" / ...). The walk does not call it.
    """
def select_modules_to_read(item_skeleton: list[dict[str, Any]]) -> list[str]:
    """The dotted module names of a module's import statements, in source order, repeats kept.

    Each "import a.b as m" is cut at " as " (one blank each side); unless that
    gives exactly two parts it raises UserError ("invalid import statement" /
    "import statement must be formatted as:" / "import {module_name} as
    {module_alias}").
    """
def read_import_to_skeleton(item: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str) -> None:
    """Records an import: `module_L0_skeleton["imports"]["alias_map"][alias] = module`.

    A statement that does not cut into module and alias raises a bare
    AssertionError. `current_module` is not used.
    """
def read_include_to_skeleton(item: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str) -> None:
    """Records an include: the name after "include", stripped, set to 1 in `module_L0_skeleton["includes"]`.

    `current_module` is not used.
    """
def read_fxn_to_skeleton(item: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str) -> None:
    """Records a top-level function in `module_L0_skeleton["functions"]` under its name.

    Its entry is {"fparam_ids": names, "arguments": types, "return_type": type},
    the types in absolute type text
    (`signature_service.resolve_func_type_from_arguments_msa`), whose errors
    pass through. A later function of the same name replaces the earlier one
    at its place.
    """
def read_class_members_to_skeleton(
    class_name: str, statement: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str
) -> None:
    """Replaces the class's "members" by the members of this `__members__` block: name -> {"type": absolute type}.

    Each member line must be an "instruction" item (else a bare
    AssertionError) of the form "name: type"; any other number of ":" raises
    UserError ("invalid class member statement" / ...). Type errors of
    `signature_reader.fmt_type_module_space_aware_module_L0_skeleton` pass
    through.
    """
def read_constructor_to_skeleton(
    class_name: str, statement: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str
) -> None:
    """Appends a constructor, [[name, absolute type], ...], to the class's "constructors".

    One whose parameter types repeat an earlier constructor's (names are not
    compared) raises UserError ("class <name> has a duplicate constructor" /
    "duplicate constructor of form: <name>(<types>)"); a header with "->" or
    a malformed parameter raises the errors of
    `signature_service.resolve_args_only_func_type_msa`.
    """
def read_destructor_to_skeleton(
    class_name: str, statement: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str
) -> None:
    """Appends a destructor to the class's "destructors", as `read_constructor_to_skeleton` does constructors.

    A repeat of an earlier destructor's parameter types raises UserError
    ("class <name> has a duplicate destructor" / ...).
    """
def read_class_fxn_to_skeleton(
    class_name: str, statement: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str
) -> None:
    """Records a method in the class's "functions" under its name, as `read_fxn_to_skeleton` records a function."""
def read_class_to_skeleton(item: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str) -> None:
    """Records a class in `module_L0_skeleton["classes"]` and reads its body.

    The new entry is {"inherits": the base, stripped and not rewritten,
    "functions": {}, "members": {}, "constructors": [], "destructors": []}; it
    replaces a class of the same name whole. Each body item then goes, by its
    name, to `read_class_members_to_skeleton` ("__members__"),
    `read_constructor_to_skeleton` ("__init__"), `read_destructor_to_skeleton`
    ("__deinit__") or `read_class_fxn_to_skeleton` (any other name).
    """
def read_instruction_to_skeleton(item: dict[str, Any], module_L0_skeleton: dict[str, Any], current_module: str) -> None:
    """Records a variable declaration "name: type = value" as `module_L0_skeleton["variables"][name] = type`.

    A declaration of any other form, or whose name fails
    `signature_service.is_valid_var_name`, is skipped without an error. The
    walk never gets here: its order check refuses top-level variables.
    """
def read_ordered_L0_statements(item_skeleton: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """A new list of the items from the first "class" or "fxn" item on; [] when there is none."""
def format_L0_skeleton(item_skeleton: list[dict[str, Any]], current_module: str) -> dict[str, Any]:
    """A module's new outline, built by handing each item, in order, to the reader of its "type".

    An item type with no reader ("include", "import", "class", "fxn",
    "instruction") raises KeyError; a reader's error passes through and the
    partly built outline is dropped.
    """
def read_L0_skeleton(current_module: str, item_skeleton: list[dict[str, Any]]) -> tuple[list[str], dict[str, Any]]:
    """One module's (imported module names, outline): the order check, the import list and the outline.

    An exception of the Exception class in these steps is printed with
    `traceback.print_exc()` on standard error (nothing on standard output)
    and ends the call with SystemExit(1).
    """
def fmt_code(src_dir: str) -> str:
    """The source file at `src_dir`, cleaned: blank and full-line comment lines become empty lines.

    The file is read as text in the default encoding and split with
    `str.splitlines`; every other line is kept exactly as written (a trailing
    comment included), and every line of the result ends with "\\n". Errors
    from opening, reading or decoding the file pass through.
    """
def select_code_skeletons(target_module: str, module_dir: str) -> dict[str, Any]:
    """The outlines of `target_module` and of every module it reaches through imports.

    Returns {module name: outline, ..., "#namespace_mapping": {"included_c_exts":
    [...]}}: the modules in the order visited (depth first, the target first,
    each read once however often it is imported), then the include names of
    all the modules, each once, in the order first met. It never returns a
    partial result: a missing module raises UserError, an unreadable file
    its OSError or UnicodeDecodeError, and a parse error or a mistake in a
    module's statements ends the walk with SystemExit(1) after a report on
    standard error (see the module's help).
    """
