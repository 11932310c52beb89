"""Function, method, constructor and destructor headers read into signatures.

A header is the text written after the name, without the closing colon: a
parenthesised parameter list, followed for functions and methods by "->" and
the return type ("(a: int, b: str) -> int"); constructors and destructors
have the parameter list alone. The plain readers return the types as written;
the `_msa` readers also rewrite every type, the return type included, into
absolute type text for the module the header belongs to
(`signature_reader.fmt_type_module_space_aware_module_L0_skeleton`).

Every call to a sibling function and to the bound modules (`signature_reader`
and the error service `exceptions`) goes through this module's attributes at
call time, so replacing any of them is seen by every caller. The functions
keep no state. A malformed header raises the error service's
`lib_py_parse.utils.exceptions.UserError`; the failures of reading the
parameters and rewriting the types pass through unchanged.
"""
from types import ModuleType
from typing import Any

signature_reader: ModuleType
exceptions: ModuleType

def resolve_func_type_from_arguments(arguments: str) -> tuple[list[str], list[str], str]:
    """A function header read into (parameter names, parameter types, return type), types as written.

    The header is cut at every "->" and each piece stripped; there must be
    exactly two pieces, else UserError with the lines "invalid fxn
    statement", "fxn statement must be formatted as:", a line showing the
    expected form and "input: " + `arguments` as passed. The first piece is
    read by `signature_reader.read_fxn_params`; the second is the return
    type, unchecked ("" when nothing follows "->").
    """
def resolve_args_only_func_type(arguments: str) -> tuple[list[str], list[str]]:
    """A constructor's or destructor's parameter list read into (parameter names, parameter types).

    The text is stripped and read by `signature_reader.read_fxn_params`. A
    "->" anywhere in it raises UserError with the lines "invalid fxn argument
    declaration", "arguments must be formatted as:", a line showing the
    expected form and "input: " + `arguments` as passed.
    """
def resolve_func_type_from_arguments_msa(arguments: str, module_L0_skeleton: Any, current_module: str) -> tuple[list[str], list[str], str]:
    """As `resolve_func_type_from_arguments`, with every type in absolute type text.

    Each parameter type in order, then the return type, is rewritten for
    module `current_module` through its outline `module_L0_skeleton` (only
    its "imports" / "alias_map" is read); the first rewriting that fails ends
    the call (KeyError for an alias the module does not import, for one).
    The header's own errors are raised before any type is rewritten.
    """
def resolve_args_only_func_type_msa(arguments: str, module_L0_skeleton: Any, current_module: str) -> tuple[list[str], list[str]]:
    """As `resolve_args_only_func_type`, with every parameter type in absolute type text.

    The types are rewritten in order as `resolve_func_type_from_arguments_msa`
    rewrites them.
    """
def is_valid_var_name(var_name: str) -> bool:
    """True when every character of `var_name` is a letter or digit (`str.isalnum`, any script) or "_".

    There is no rule on the first character and no reserved word: "" and
    "1x" are valid, "a-b" and "a b" are not. Raises nothing of its own.
    """
