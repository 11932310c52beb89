"""The front-end's error service: each function reports a user error in zorva
source by raising `UserError`, and never returns.

The exception's `args` are exactly the arguments the function was given, so a
caller can read back what was reported; its `str()` renders them for a person.
Both front-end packages carry this service, as `lib_py_parse.utils.exceptions`
and `lib_zrv_parse.utils.exceptions`; they raise one and the same `UserError`
class, so one `except UserError` catches the errors of either.
"""
from typing import Any, NoReturn

class UserError(Exception):
    """A user error in zorva source, reported by the front-end's error service.

    `args` holds exactly what the service was given.
    """

def raise_exception_msg(s: str, index: int, message: str) -> NoReturn:
    """Raises UserError(s, index, message): `message` about position `index` of the
    text `s`. Its str() is the message, the position, and the stretch of the line
    around it with a caret under the position.
    """
def raise_exception_ST(symbol_table: Any, error_msgs: str | list[str]) -> NoReturn:
    """Raises UserError(symbol_table, error_msgs): a message, or a list of message
    lines, about code whose symbol table is given (and not read). Its str() is the
    message, or the lines joined with newlines.
    """
def raise_exception_ue(error_msgs: list[str]) -> NoReturn:
    """Raises UserError(error_msgs): a user error given as message lines, first the
    kind of error, then the details. Its str() is the lines joined with newlines.
    """
def raise_exception_ue_cm(error_msgs: list[str], current_module: str) -> NoReturn:
    """Raises UserError(error_msgs, current_module): a user error found in the module
    named `current_module`. Its str() names the module, then gives the lines.
    """
