"""Finds and reads the source file of a dotted zorva module name, and turns
records into JSON text.

The source of module `a.b.c` under the source root `module_dir` is the path
`f"{module_dir}/a/b/c.zrv"`, joined as text and neither normalised nor made
absolute. The module binds the host's `os` and `json` and the error service as
`exceptions`; each call finds what it uses among them, and the built-ins `open`
and `print`, by name at call time (this module's namespace first), so replacing
any of them is seen by every caller. `lib_py_parse.utils.source_locator` is this
same module object.
"""
import json as json
import os as os
from types import ModuleType
from typing import Any

exceptions: ModuleType

def format_indent(indent_str: Any, multiline_str: str) -> str:
    r"""The lines of `multiline_str` (split as `str.splitlines` splits them), each
    put after `format(indent_str)`, joined with "\n": no line end after the last
    line, "" for a text without lines.
    """
def serialize_json(py_dict: Any) -> str:
    """`json.dumps(py_dict, indent=1)`; what the encoder cannot write raises its own
    error (a TypeError for an object of no JSON type).
    """
def print_json(py_dict: Any) -> int:
    """Prints `json.dumps(py_dict, indent=4)` and returns 1. What the encoder cannot
    write raises its own error, and nothing is printed.
    """
def select_module_src_dir(module_dir: Any, target_module: str) -> str:
    """The source path of the module `target_module` under `module_dir`, once
    `os.path.exists` finds something there (a directory passes too). A missing
    path goes to `exceptions.raise_exception_ue(["module does not exist:",
    "module: " + target_module])`, which raises UserError; on Python 3.11 and
    later its error gets the note `looked for <path>`.
    """
def read_module_src(module_dir: Any, target_module: str) -> str:
    """The whole text of the source file of the module `target_module` under
    `module_dir`, read with `open(path, "r")` (the default encoding, universal
    newlines) and closed before the function returns. A missing path is reported
    as by `select_module_src_dir`; a path that cannot be opened or decoded raises
    the host's error (an OSError, a UnicodeDecodeError), which on Python 3.11 and
    later gets the note `in module <target_module>, file <path>`.
    """
