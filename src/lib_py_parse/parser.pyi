"""The statement parser of zorva source: reads a module's text into statement records.

A statement is one line, and blocks are marked by indentation: one level is four
spaces or one tab, and a line ending in ":" opens a block. Comments start with
"#"; a string literal or bracket must close on the line where it opens, and a
":" or "#" inside one means nothing here. Each line's indentation and first word
are read with `text_scanner.read_init_token` and `parse_current_scope`, and
string literals are stepped over with its quote scanners, all found through the
module attribute `text_scanner` at call time, so patching the scanner is seen
here.
"""
from types import ModuleType
from typing import Any

text_scanner: ModuleType

class ParseError(Exception):
    """Raised by read_scope on source text it cannot read. The message names the
    line, says what was expected there and quotes the line; when a scanner call
    failed on the text, its exception is the cause.
    """

def read_scope(code: str, index: int, scope: int) -> tuple[list[dict[str, Any]], int]:
    """Reads the block of depth `scope` that starts at position `index` of `code`;
    returns (records, end), end being the start of the first line indented less
    than `scope`, or len(code). read_scope(code, 0, 0) reads a whole module; at
    any `scope` the block's own lines are read as a module's top-level statements.

    Each record is a new dict, keys in this order: include, import and
    instruction lines give {type, expression}, an instruction that opens a block
    adds `statements`; a class gives {type, expression, name, inherits,
    statements} and a fxn {type, expression, name, arguments, statements}. A
    class body holds only fxn blocks, and the lines of a function body are
    instructions. `expression` is the line from its first word up to a trailing
    comment or the line end, as written.

    Raises ParseError for text it cannot read, IndexError for an `index` outside
    0..len(code), ValueError for a negative `scope`, TypeError for a `code` that
    is not a str.
    """
