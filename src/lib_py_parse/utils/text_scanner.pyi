r"""Stateless scanners over zorva source text and token lists.

They find where brackets, string literals, f-string replacement fields and
bracket groups of token lists close, read the indentation and first word of a
source line, and split type parameter lists. Positions are 0-based indices
into a str or a token list.

Every function looks up the functions it calls, its siblings here and the
error and constants services bound as `exceptions` and `constants`, in this
module's namespace at call time, so replacing a module attribute is seen by
every caller. The bracket map is the constants service's (by default "(",
"[" and "{" with their closers). A group or literal that does not close is
reported through the error service, which raises
`lib_py_parse.utils.exceptions.UserError`, but for a triple-quoted literal,
which raises Exception itself; a -1 result means "not found" only where a
function says so. `lib_zrv_parse.utils.text_scanner` is this same
module object.
"""
from types import ModuleType
from typing import Any, Sequence

exceptions: ModuleType
constants: ModuleType

def indent_multiline_str(indent_str: object, multiline_str: str) -> str:
    r"""The lines of `multiline_str` (split as `str.splitlines` splits them), each
    put after `format(indent_str)`, joined with "\n": no line end after the last
    line, "" for a text without lines. A `multiline_str` without a `splitlines`
    method raises AttributeError.
    """
def get_fmt_str_expr_closure(target_substr: str, open_index: int, symbol_table: Any) -> int:
    """The position just past the "}" that closes the f-string replacement field
    whose "{" is at `open_index - 1`. Nested braces count; string literals inside
    the field are stepped over whole (`get_quote_closure`), so their braces do not.

    Raises AssertionError when `target_substr[open_index - 1]` is not "{" (unless
    assertions are off). A field still open at the end of the text goes to
    `exceptions.raise_exception_ST(symbol_table, "str literal cannot be parsed: "
    + target_substr)`; `symbol_table` is not read otherwise.
    """
def get_char_closure(s: str, index: int) -> int:
    """The position just past the bracket that closes the group opened by
    `s[index - 1]`, its closer taken from the constants service's bracket map.
    Only that bracket kind counts; quotes and other brackets are plain characters.

    A group still open at the end of `s` goes to
    `exceptions.raise_exception_msg(s, index, "Unclosed: " + opener)`. An opener
    that is not a key of the map raises KeyError; an `index` beyond the length of
    `s` raises IndexError (0 makes the last character the opener).
    """
def get_unescaped_quote(s: str, index: int, quote: str) -> int:
    """The position of the quote that closes the plain literal opened at `index`:
    the next `quote` after `index` not escaped by an odd run of backslashes.

    Raises AssertionError when `s[index]` is not `quote` (unless assertions are
    off). A literal that never closes goes to
    `exceptions.raise_exception_msg(s, index, "unclosed quote")`.
    """
def close_triple_quote(s: str, index: int, trq: str) -> int:
    """The position of the first character of the first `trq` at or after `index`
    whose first character is not escaped by an odd run of backslashes; `index` is
    as a rule just past the opening triple quote.

    Raises Exception("unclosed triple quote") when there is none (directly, not
    through the error service).
    """
def get_quote_closure(s: str, index: int) -> int:
    """The position just past the string literal whose opening quote is at `index`.
    Three single or three double quotes there open a triple-quoted literal
    (closed by `close_triple_quote`); anything else is a plain literal closed by
    the next unescaped `s[index]` (`get_unescaped_quote`), that character not being
    tested to be a quote. Failures are those of the two callees; an `index` at or
    past the end of `s` raises IndexError.
    """
def is_escaped_quote(s: str, index: int) -> bool:
    """True when the run of backslashes right before `s[index]` has odd length;
    the character at `index` itself is not read. False for an `index` of 0 or
    less; an `index` past the length of `s` raises IndexError.
    """
def get_cleared_char_closure(s: str, index: int) -> int:
    """`get_char_closure` that steps over string literals: the position just past
    the bracket that closes the group opened by `s[index - 1]`, where an unescaped
    ' or " opens a literal skipped whole (`get_quote_closure`), so brackets inside
    literals do not count.

    A group still open at the end goes to `exceptions.raise_exception_msg(s,
    index, "Unclosed: " + opener)`; an unclosed literal fails as in
    `get_quote_closure`; an opener that is not a key of the bracket map raises
    KeyError.
    """
def read_next_cleared_char(s: str, index: int, target_char: str) -> int:
    """The position of the first `target_char` at or after `index` that stands at
    the top level, outside bracket groups (skipped with `get_cleared_char_closure`)
    and string literals (skipped with `get_quote_closure`); -1 when the scan
    reaches the end of `s`, and `index` itself when it already lies past the end.

    The target is tested before anything else, so an opening bracket or a quote
    can be found, escaped or not; a target of more than one character is never
    found. Unclosed groups and literals fail as in the two callees.
    """
def parse_current_scope(source_code: str, scope_start_index: int) -> tuple[int, int]:
    r"""The indentation at `scope_start_index`, as (depth, position just past it).

    Every whitespace character of the run there counts one, line ends included,
    and the count is floor-divided by the unit its first character sets: 1 for a
    tab, 4 for a space. (0, scope_start_index) when the character there is no
    whitespace. Raises IndexError for a position at or past the end of the text,
    and KeyError for a run that begins with other whitespace (a form feed, "\r",
    U+00A0...).
    """
def read_init_token(source_code: str, index: int, scope: int) -> tuple[str, int]:
    r"""The first word of the next source line, as (word, position of the
    character that ended it, or the length of the text).

    Line ends ("\r", "\n") from `index` are skipped, then the indentation
    (`parse_current_scope`); the word runs up to the first whitespace or ":".
    In place of a word come the markers ("EOF", len(source_code)) when only
    whitespace is left, ("#", position past the "#") for a comment line at any
    indentation, and ("EOS", start of the line's indentation) for a line indented
    less than `scope`, which is then not consumed. The failures of
    `parse_current_scope` pass through.
    """
def select_token_index(tok_stream: Sequence[Any], target_token: Any) -> int:
    """The position of the first token equal to `target_token`; -1 when there is none."""
def get_token_stream_closure(tok_stream: Sequence[Any], i_start: int) -> int:
    """The position of the token at which the bracket balance, counted from
    `i_start` at 0, first returns to 0; -1 when it never does (or `i_start` is
    past the end).

    The bracket kind is that of the LAST token of `tok_stream`, its closer taken
    from the constants service's bracket map; a closer counts -1 and an opener +1
    before the balance is tested. So `i_start` at an opener gives the position OF
    its closer, and a token of neither kind is returned at once. Raises
    IndexError for an empty list and KeyError when the last token is not a key
    of the map.
    """
def get_expr_aware_closure(tok_stream: Sequence[Any], index: int, symbol_table: Any) -> int:
    """The position just past the token that closes the group opened at `index`
    by one of "t[", "[", "(", "{" and "s{" ("t[" and "[" close with "]", "{" and
    "s{" with "}"). Nested groups are skipped whole; a closer of another kind is
    an ordinary token.

    Raises IndexError for an `index` outside the list, AssertionError when the
    token there is no opener (KeyError when assertions are off), RecursionError
    for nesting deeper than the recursion limit. A group left open goes to
    `exceptions.raise_exception_ST(symbol_table, "could not resolve
    expr_aware_closure: " + str(tok_stream) + " " + position)`, the position being
    that of the innermost opener left open.
    """
def find_all_expr_aware(
    tok_stream: Sequence[Any], index: int, symbol_table: Any, target_token: Any
) -> list[int]:
    """A new list of the positions, ascending, of the tokens equal to
    `target_token` from `index` on that stand outside every group of
    `get_expr_aware_closure`'s openers; the groups are skipped with it, and its
    failures pass through.
    """
def split_expr_aware(tok_stream: Sequence[Any], symbol_table: Any, target_token: Any) -> list[list[Any]]:
    """`tok_stream` cut at the tokens that `find_all_expr_aware` finds from 0: a new
    list of new lists, one more than there are cuts. The target tokens belong to
    no piece and empty pieces are kept ([[]] for an empty list).
    """
def split_arg_typle(s: str, index: int) -> list[str]:
    """The text of `s` from `index` on, cut at the commas outside "[" groups: a new
    list, possibly empty, whose pieces after the first each begin with the comma
    that cut them. The character right after a group's "]" is passed over
    unread, so a comma there does not cut. An unclosed "[" fails in
    `get_char_closure`.
    """
def read_delimited_types(type_str: str) -> list[str]:
    """The items of a type list, split at the commas outside "[" groups: a new list,
    possibly empty. The whitespace right after each comma is dropped, and nothing
    else; an empty item before or between commas is kept as "", a trailing comma
    adds none. Only "[" protects its commas ("(" and "{" do not). An unclosed "["
    goes to `exceptions.raise_exception_msg(type_str, position after it,
    "Unclosed: [")`.
    """
def parse_fxn_type(function_type: str, symbol_table: Any) -> tuple[list[str], str]:
    """A function type `fxn[[A1, ..., An], R]` taken apart, with every " " removed
    (tabs and line ends stay): ([A1, ..., An], R).

    The text is not tested for its form: its first four and last characters are
    dropped, the first group of what remains holds the argument types
    (`read_delimited_types`), and after the one character that follows that group
    comes the return type, possibly "". An empty remainder goes to
    `exceptions.raise_exception_ST(symbol_table, ["invalid type declaration",
    "empty fxn not allowed: " + text without spaces])`; a remainder that does not
    begin with a key of the bracket map raises KeyError.
    """
