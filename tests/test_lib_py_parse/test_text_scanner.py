"""Behaviour of lib_py_parse.utils.text_scanner.

Every table runs twice: against the native module and against the plain-Python
oracle in tests/oracles, so the expectations below are also checked against a
straightforward reading of each algorithm.
"""

import subprocess
import sys
import types

import pytest

import oracles.text_scanner_oracle as oracle
from oracles.services import ServiceCalled

ORACLE = oracle
NATIVE = "lib_py_parse.utils.text_scanner"

FUNCTIONS = [
    "indent_multiline_str",
    "get_fmt_str_expr_closure",
    "get_char_closure",
    "get_unescaped_quote",
    "close_triple_quote",
    "get_quote_closure",
    "is_escaped_quote",
    "get_cleared_char_closure",
    "read_next_cleared_char",
    "parse_current_scope",
    "read_init_token",
    "select_token_index",
    "get_token_stream_closure",
    "get_expr_aware_closure",
    "find_all_expr_aware",
    "split_expr_aware",
    "split_arg_typle",
    "read_delimited_types",
    "parse_fxn_type",
]


class _SymbolTable:
    """Opaque stand-in for the caller's symbol table; only its identity matters."""

    def __repr__(self):
        return "ST"


ST = _SymbolTable()


class CountingConstants:
    """Constants service with a chosen bracket map that counts how often it is asked."""

    def __init__(self, bracket_map):
        self.bracket_map = bracket_map
        self.calls = 0

    def select_bracket_map(self):
        self.calls += 1
        return dict(self.bracket_map)


DEFAULT_MAP = {"(": ")", "[": "]", "{": "}"}


@pytest.fixture
def use_map(impl, monkeypatch):
    """Install a counting constants service with the given bracket map."""

    def install(bracket_map=DEFAULT_MAP):
        service = CountingConstants(bracket_map)
        monkeypatch.setattr(impl, "constants", service)
        return service

    return install


class Raises:
    def __init__(self, cls, *args):
        self.cls = cls
        self.args = args or None

    def __repr__(self):
        return f"Raises({self.cls.__name__})"


class Reports:
    """The call must end in exactly one call of the error service."""

    def __init__(self, method, *args):
        self.call = (method, args)

    def __repr__(self):
        return f"Reports{self.call[0]}"


def check(impl, errors, fn, args, expected):
    func = getattr(impl, fn)
    if isinstance(expected, Reports):
        with pytest.raises(ServiceCalled):
            func(*args)
        assert errors.calls == [expected.call]
    elif isinstance(expected, Raises):
        with pytest.raises(expected.cls) as info:
            func(*args)
        assert type(info.value) is expected.cls
        if expected.args is not None:
            assert info.value.args == expected.args
        assert errors.calls == []
    else:
        result = func(*args)
        assert result == expected
        assert type(result) is type(expected)
        assert errors.calls == []


def msg(s, index, message):
    return Reports("raise_exception_msg", s, index, message)


def st_report(message):
    return Reports("raise_exception_ST", ST, message)


# --------------------------------------------------------------------------- error service


@pytest.mark.parametrize(
    "fn, args, expected_args",
    [
        ("get_char_closure", ("[ab", 1), ("[ab", 1, "Unclosed: [")),
        ("get_quote_closure", ("'ab", 0), ("'ab", 0, "unclosed quote")),
        ("get_fmt_str_expr_closure", ("{a", 1, ST), (ST, "str literal cannot be parsed: {a")),
        (
            "parse_fxn_type",
            ("fxn[]", ST),
            (ST, ["invalid type declaration", "empty fxn not allowed: fxn[]"]),
        ),
    ],
)
def test_default_error_service_raises_user_error_with_the_call_args(impl, fn, args, expected_args):
    with pytest.raises(Exception) as info:
        getattr(impl, fn)(*args)
    assert type(info.value).__name__ == "UserError"
    assert info.value.args == expected_args


# --------------------------------------------------------------------------- get_char_closure


@pytest.mark.parametrize(
    "args, expected",
    [
        (("[a[b]x]y", 1), 7),
        (("[]", 1), 2),
        (('["]"]', 1), 3),  # quotes are plain characters here
        (("(a]b)", 1), 5),  # a closer of another kind is a plain character
        (("{a{b}}c", 1), 6),
        (("a]b[", 0), 2),  # index 0: the last character is the opener
        (("[ab", 1), msg("[ab", 1, "Unclosed: [")),
        (("a[", 2), msg("a[", 2, "Unclosed: [")),
        (("ab[", 3), msg("ab[", 3, "Unclosed: [")),  # index == len: nothing scanned
        (("[[a]", 1), msg("[[a]", 1, "Unclosed: [")),
        (("abc", 1), Raises(KeyError, "a")),
        (("x[a]", 0), Raises(KeyError, "]")),
        (("ab", 3), Raises(IndexError)),
        (("", 0), Raises(IndexError)),
    ],
)
def test_get_char_closure(impl, errors, args, expected):
    check(impl, errors, "get_char_closure", args, expected)


def test_get_char_closure_opener_that_is_its_own_closer_never_closes(impl, errors, use_map):
    use_map({"|": "|"})
    check(impl, errors, "get_char_closure", ("|a|b|", 1), msg("|a|b|", 1, "Unclosed: |"))


# --------------------------------------------------------------------------- read_delimited_types


@pytest.mark.parametrize(
    "type_str, expected",
    [
        ("", []),
        ("int", ["int"]),
        ("int, str", ["int", "str"]),
        ("int,\t str", ["int", "str"]),
        ("int,\u00a0\u2003str", ["int", "str"]),  # any host whitespace after the comma
        ("int,\n str", ["int", "str"]),
        ("int ,str", ["int ", "str"]),
        (" int ", [" int "]),
        ("int,,str", ["int", "", "str"]),
        (",int", ["", "int"]),
        (",", [""]),
        ("int,", ["int"]),
        ("int, ", ["int"]),
        ("int, ,str", ["int", "", "str"]),
        ("hmap[str, vec[int]], int", ["hmap[str, vec[int]]", "int"]),
        ("[a,b],c", ["[a,b]", "c"]),
        ("tupl(a,b)", ["tupl(a", "b)"]),
        ("s{a,b}", ["s{a", "b}"]),
        ("a]b,x", ["a]b", "x"]),
        ("vec[int", msg("vec[int", 4, "Unclosed: [")),
        ("a, [b], [c", msg("a, [b], [c", 9, "Unclosed: [")),
    ],
)
def test_read_delimited_types(impl, errors, type_str, expected):
    check(impl, errors, "read_delimited_types", (type_str,), expected)


def test_read_delimited_types_returns_a_new_list(impl):
    first = impl.read_delimited_types("a")
    first.append("junk")
    assert impl.read_delimited_types("a") == ["a"]


# --------------------------------------------------------------------------- split_arg_typle


@pytest.mark.parametrize(
    "args, expected",
    [
        (("a,b,x", 0), ["a", ",b", ",x"]),
        (("a, b", 0), ["a", ", b"]),
        (("a,", 0), ["a", ","]),
        ((",a", 0), ["", ",a"]),
        (("[a],b", 0), ["[a],b"]),  # the character after "]" is skipped unseen
        (("x[a]y,z", 0), ["x[a]y", ",z"]),
        (("[a],,b", 0), ["[a],", ",b"]),
        (("[a]", 0), ["[a]"]),
        (("", 0), []),
        (("abc", 3), []),
        (("abc", 1), ["bc"]),
        (("a,b", 1), ["", ",b"]),
        (("a,b", -1), ["", ",b"]),  # host negative indexing and slicing
        (("a[b", 0), msg("a[b", 2, "Unclosed: [")),
    ],
)
def test_split_arg_typle(impl, errors, args, expected):
    check(impl, errors, "split_arg_typle", args, expected)


# --------------------------------------------------------------------------- parse_fxn_type


@pytest.mark.parametrize(
    "function_type, expected",
    [
        ("fxn[[int, str], dbl]", (["int", "str"], "dbl")),
        ("fxn[[], dbl]", ([], "dbl")),
        (
            "fxn [[vec[int], hmap[str, int]], tupl[int, dbl]]",
            (["vec[int]", "hmap[str,int]"], "tupl[int,dbl]"),
        ),
        ("fxn[[int]]", (["int"], "")),
        ("fxn[[]]", ([], "")),
        ("fxn[[int]dbl]", (["int"], "bl")),  # the character after "]" is dropped unseen
        ("abc[[int],dbl)", (["int"], "dbl")),  # neither end is checked
        ("fxn[[int],\tdbl]", (["int"], "\tdbl")),  # only blanks are removed
        ("fxn[[a,\tb],c]", (["a", "b"], "c")),
        ("fxn[]", st_report(["invalid type declaration", "empty fxn not allowed: fxn[]"])),
        ("fxn [ ]", st_report(["invalid type declaration", "empty fxn not allowed: fxn[]"])),
        ("", st_report(["invalid type declaration", "empty fxn not allowed: "])),
        ("fxn[[int", msg("[in", 1, "Unclosed: [")),
        ("fxn[[vec[int],x]", msg("[vec[int],x", 1, "Unclosed: [")),
        ("fxn[int]", Raises(KeyError, "i")),
    ],
)
def test_parse_fxn_type(impl, errors, function_type, expected):
    check(impl, errors, "parse_fxn_type", (function_type, ST), expected)


# --------------------------------------------------------------------------- string literals


@pytest.mark.parametrize(
    "args, expected",
    [
        (("'ab'", 0), False),
        (("\\'", 1), True),
        (("\\\\'", 2), False),
        (("\\\\\\'", 3), True),
        (("a\\\\b", 3), False),
        (("\\\\", 1), True),  # any character can be tested
        (("ab", 2), False),
        (("\\'", -1), False),
        (("ab", 5), Raises(IndexError)),
        (("ab", 3), Raises(IndexError)),
    ],
)
def test_is_escaped_quote(impl, errors, args, expected):
    check(impl, errors, "is_escaped_quote", args, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("'a\\\\' rest", 0, "'"), 4),  # two backslashes escape each other
        (("'a\\'b'", 0, "'"), 5),
        (('"a"', 0, '"'), 2),
        (("''", 0, "'"), 1),
        (("xax", 0, "x"), 2),  # the quote is whatever the caller says
        (("x'a\\'", 1, "'"), msg("x'a\\'", 1, "unclosed quote")),
        (("'ab", 0, "'"), msg("'ab", 0, "unclosed quote")),
        (("ab", 0, "'"), Raises(AssertionError)),
        (("ab", 2, "'"), Raises(IndexError)),
    ],
)
def test_get_unescaped_quote(impl, errors, args, expected):
    check(impl, errors, "get_unescaped_quote", args, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("'''abc", 0, "'''"), 0),  # the search begins at the given position
        (("'''abc'''", 3, "'''"), 6),
        (("\\''''", 0, "'''"), 2),
        (("a\\''''", 0, "'''"), 3),  # retried one past the escaped occurrence
        (("a\\'''b'''", 0, "'''"), 6),
        (('x"""', 0, '"""'), 1),
        (("abc", 0, "'''"), Raises(Exception, "unclosed triple quote")),
        (("\\'''", 0, "'''"), Raises(Exception, "unclosed triple quote")),
    ],
)
def test_close_triple_quote(impl, errors, args, expected):
    check(impl, errors, "close_triple_quote", args, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("x = 'a\\'b' + 1", 4), 10),
        (("''x", 0), 2),  # an empty literal, not a triple quote
        (("''''''", 0), 6),
        (("'''a'b'''x", 0), 9),
        (("'''a\\'''b'''", 0), 12),
        (("'a\nb'", 0), 5),  # literals may run over line ends
        (("'a\"b'", 0), 5),
        (("xay", 1), msg("xay", 1, "unclosed quote")),  # the opener is not tested
        (("'abc", 0), msg("'abc", 0, "unclosed quote")),
        (("'''abc", 0), Raises(Exception, "unclosed triple quote")),
        (("ab", 2), Raises(IndexError)),
    ],
)
def test_get_quote_closure(impl, errors, args, expected):
    check(impl, errors, "get_quote_closure", args, expected)


# Three double quotes open a triple-quoted literal that only three double quotes close.
@pytest.mark.parametrize(
    "fn, args, expected",
    [
        ("get_quote_closure", ('"""a"b"""x', 0), 9),
        ("get_quote_closure", ('""""""', 0), 6),
        ("get_quote_closure", ('""x', 0), 2),
        ("get_quote_closure", ('"""a\'\'\'b"""', 0), 11),
        ("get_quote_closure", ('"""a\\"""b"""', 0), 12),
        ("get_quote_closure", ("'''a\"\"\"b'''", 0), 11),
        ("get_quote_closure", ('"""abc', 0), Raises(Exception, "unclosed triple quote")),
        ("get_quote_closure", ('"""a\'\'\'', 0), Raises(Exception, "unclosed triple quote")),
        ("get_cleared_char_closure", ('(""")""")', 1), 9),
        ("read_next_cleared_char", ('"""a,b""", c', 0, ","), 9),
        ("get_fmt_str_expr_closure", ('{"""}"""}', 1, ST), 9),
        ("get_fmt_str_expr_closure", ('{"""}', 1, ST), Raises(Exception, "unclosed triple quote")),
    ],
)
def test_three_double_quotes_open_a_triple_quoted_literal(impl, errors, fn, args, expected):
    check(impl, errors, fn, args, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("f'{a[\"}\"] + b}' tail", 3), 14),
        (("{x: {1, 2}} tail", 1), 11),
        (("{}", 1), 2),
        (("{{a}}", 1), 5),
        (("{\\'x'}", 1), 6),  # a backslash does not stop a quote opening a literal
        (("{'''}'''}", 1), 9),
        (("a{b}", 2), 4),
        (("{a", 1), st_report("str literal cannot be parsed: {a")),
        (("{{a}", 1), st_report("str literal cannot be parsed: {{a}")),
        (("{'}", 1), msg("{'}", 1, "unclosed quote")),
        (("{'''}", 1), Raises(Exception, "unclosed triple quote")),
        (("a{b}", 1), Raises(AssertionError)),
        (("{", 5), Raises(IndexError)),
    ],
)
def test_get_fmt_str_expr_closure(impl, errors, args, expected):
    check(impl, errors, "get_fmt_str_expr_closure", args + (ST,), expected)


# --------------------------------------------------------------------------- string-aware brackets


@pytest.mark.parametrize(
    "args, expected",
    [
        (("f(a, b) + 1", 2), 7),
        (("()", 1), 2),
        (("((a)(b))c", 1), 8),
        (("([)]", 1), 3),
        (("(a, ')', b) x", 1), 11),
        (('(a, "(", b)', 1), 11),
        (("(''')''')", 1), 9),
        (("(a\\')x", 1), 5),
        (("(a\\\\')')", 1), 8),
        (("[a, ']', b]", 1), 11),
        (("{'}'}", 1), 5),
        (("a)b(", 0), 2),  # index 0: the last character is the opener
        (("(a, b", 1), msg("(a, b", 1, "Unclosed: (")),
        (("a(", 2), msg("a(", 2, "Unclosed: (")),
        (("(a, 'b)", 1), msg("(a, 'b)", 4, "unclosed quote")),
        (("('''a)", 1), Raises(Exception, "unclosed triple quote")),
        (("ab", 1), Raises(KeyError, "a")),
        (("(", 2), Raises(IndexError)),
        (("", 0), Raises(IndexError)),
    ],
)
def test_get_cleared_char_closure(impl, errors, args, expected):
    check(impl, errors, "get_cleared_char_closure", args, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("a, b", 0, ","), 1),
        (("f(a, b), c", 0, ","), 7),
        (("x = ',', y", 0, ","), 7),
        (("a[1, 2], b", 0, ","), 7),
        (("d = {'k': (1, 2)}: rest", 0, ":"), 17),
        (("s = 'it\\'s': x", 0, ":"), 11),
        (("a(b, c)", 0, ","), -1),
        (("a(b)", 0, "("), 1),  # the target test comes first
        (("a 'b'", 0, "'"), 2),
        (("a\\'b", 0, "'"), 2),
        (("a)b,c", 0, ","), 3),
        (("(a)b)c", 0, ")"), 4),
        (("(a),b", 0, ","), 3),  # the character right after a group is examined
        (("a, b", 0, ", "), -1),
        (("", 0, ","), -1),
        (("ab", 2, ","), -1),
        (("ab", 5, ","), 5),  # a start past the end comes back unchanged
        (("a,b,c", 2, ","), 3),
        (("a(b, c", 0, ","), msg("a(b, c", 2, "Unclosed: (")),
        (("a 'b", 0, ","), msg("a 'b", 2, "unclosed quote")),
        (("a '''b", 0, ","), Raises(Exception, "unclosed triple quote")),
    ],
)
def test_read_next_cleared_char(impl, errors, args, expected):
    check(impl, errors, "read_next_cleared_char", args, expected)


# --------------------------------------------------------------------------- source lines


@pytest.mark.parametrize(
    "args, expected",
    [
        (("    x", 0), (1, 4)),
        (("\t\tx", 0), (2, 2)),
        (("  x", 0), (0, 2)),
        (("x", 0), (0, 0)),
        (("\t    x", 0), (5, 5)),  # the first character picks the unit
        (("    \tx", 0), (1, 5)),
        (("      ", 0), (1, 6)),
        (("        x", 0), (2, 8)),
        (("    \n    x", 0), (2, 9)),  # the run crosses line ends
        ((" \u2003\u00a0  x", 0), (1, 5)),
        (("a    x", 1), (1, 5)),
        (("\fx", 0), Raises(KeyError, "\f")),
        (("\u00a0x", 0), Raises(KeyError, "\u00a0")),
        (("\nx", 0), Raises(KeyError, "\n")),
        (("", 0), Raises(IndexError)),
        (("ab", 2), Raises(IndexError)),
    ],
)
def test_parse_current_scope(impl, errors, args, expected):
    check(impl, errors, "parse_current_scope", args, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("", 0, 0), ("EOF", 0)),
        (("\n\n", 0, 0), ("EOF", 2)),
        (("\r\n\r", 0, 0), ("EOF", 3)),
        (("x\n   ", 1, 0), ("EOF", 5)),
        (("  \n", 0, 0), ("EOF", 3)),
        (("\r\n    fxn f():", 0, 1), ("fxn", 9)),
        (("\n  x", 0, 1), ("EOS", 1)),
        (("  x", 0, 1), ("EOS", 0)),
        (("    # note", 0, 5), ("#", 5)),  # a comment line is never EOS
        (("#", 0, 0), ("#", 1)),
        (("class:", 0, 0), ("class", 5)),
        ((":x", 0, 0), ("", 0)),
        (("foo#bar baz", 0, 0), ("foo#bar", 7)),
        (("foo\r\nbar", 0, 0), ("foo", 3)),
        (("x\ry", 0, 0), ("x", 1)),
        (("a\u00a0b", 0, 0), ("a", 1)),
        (("        return x", 0, 1), ("return", 14)),
        (("    \n    x", 0, 0), ("x", 10)),
        (("\n\tx y", 0, 1), ("x", 3)),
        (("f(a)[b]", 0, 0), ("f(a)[b]", 7)),
        (("EOF x", 0, 0), ("EOF", 3)),
        (("EOS", 0, 0), ("EOS", 3)),
        (("ab", -1, 0), ("b", 2)),  # host negative indexing and slicing
        (("ab", 5, 0), Raises(IndexError)),
        (("\fx", 0, 0), Raises(KeyError, "\f")),
        (("\n\u2003x", 0, 0), Raises(KeyError, "\u2003")),
    ],
)
def test_read_init_token(impl, errors, args, expected):
    check(impl, errors, "read_init_token", args, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("  ", "a\nb"), "  a\n  b"),
        (("  ", "a\nb\n"), "  a\n  b"),
        (("  ", ""), ""),
        (("  ", "\n"), "  "),
        (("  ", "a\n\nb"), "  a\n  \n  b"),
        (("> ", "a\r\nb"), "> a\n> b"),
        (("-", "a\rb\x0bc\x0cd\x1ce\x1df\x1eg\x85h\u2028i\u2029j"), "-a\n-b\n-c\n-d\n-e\n-f\n-g\n-h\n-i\n-j"),
        (("-", "a\x1fb"), "-a\x1fb"),  # U+001F is whitespace but no line boundary
        ((4, "a\nb"), "4a\n4b"),  # the indent's text form
        ((None, "a"), "Nonea"),
        (("", "a\r\n\r\nb"), "a\n\nb"),
        (("  ", 5), Raises(AttributeError)),
    ],
)
def test_indent_multiline_str(impl, errors, args, expected):
    check(impl, errors, "indent_multiline_str", args, expected)


# --------------------------------------------------------------------------- token lists


@pytest.mark.parametrize(
    "args, expected",
    [
        (([], "x"), -1),
        ((["a", ",", "b", ","], ","), 1),
        ((["a", "b"], "c"), -1),
        ((["a", 1, "b"], 1), 1),  # host equality, any item type
        ((["a", "b"], "b"), 1),
    ],
)
def test_select_token_index(impl, errors, args, expected):
    check(impl, errors, "select_token_index", args, expected)


PAREN_STREAM = ["(", "a", "(", "b", ")", ")", "("]


@pytest.mark.parametrize(
    "args, expected",
    [
        ((PAREN_STREAM, 0), 5),
        ((PAREN_STREAM, 1), 1),  # a token that is neither opener nor closer balances at once
        ((PAREN_STREAM, 4), -1),  # the balance goes to -2 and comes back only to -1
        ((PAREN_STREAM, 7), -1),
        ((PAREN_STREAM, 100), -1),
        (([")", "a", "("], 0), 2),
        ((["[", "(", "]", "["], 0), 2),  # the kind is the last token's
        ((["("], 0), -1),
        (([], 0), Raises(IndexError)),
        ((["a", "b"], 0), Raises(KeyError, "b")),
    ],
)
def test_get_token_stream_closure(impl, errors, args, expected):
    check(impl, errors, "get_token_stream_closure", args, expected)


def test_get_token_stream_closure_asks_for_the_map_before_reading_the_list(impl, use_map):
    service = use_map()
    with pytest.raises(IndexError):
        impl.get_token_stream_closure([], 0)
    assert service.calls == 1


def test_get_token_stream_closure_with_a_self_closing_kind(impl, use_map):
    use_map({"|": "|"})
    assert impl.get_token_stream_closure(["a", "|", "b", "|"], 1) == 1
    assert impl.get_token_stream_closure(["a", "|", "b", "|"], 0) == 0


def unresolved(tokens, index):
    return st_report(f"could not resolve expr_aware_closure: {tokens} {index}")


@pytest.mark.parametrize(
    "args, expected",
    [
        ((["(", "a", ")"], 0), 3),
        ((["t[", "int", "]", ","], 0), 3),
        ((["(", "s{", "a", "}", ")", "x"], 0), 5),
        ((["x", "(", ")"], 1), 3),
        ((["(", "]", ")"], 0), 3),  # a closer of another kind is passed over
        ((["s{", "{", "}", "}"], 0), 4),
        ((["[", "t[", "]", "]"], 0), 4),
        ((["(", "a"], 0), unresolved(["(", "a"], 0)),
        ((["(", "f", "(", "x", ")"], 0), unresolved(["(", "f", "(", "x", ")"], 0)),
        ((["(", "[", "x", ")"], 0), unresolved(["(", "[", "x", ")"], 1)),
        ((["x", "(", "y"], 0), Raises(AssertionError)),
        ((["]"], 0), Raises(AssertionError)),
        ((["("], 1), Raises(IndexError)),
        (([], 0), Raises(IndexError)),
    ],
)
def test_get_expr_aware_closure(impl, errors, args, expected):
    check(impl, errors, "get_expr_aware_closure", (args[0], args[1], ST), expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((["a", ",", "(", "b", ",", "k", ")", ",", "d"], 0, ","), [1, 7]),
        ((["a", ",", "(", "b", ",", "k", ")", ",", "d"], 2, ","), [7]),
        ((["(", "a", ")", "(", "b", ")"], 0, "("), [0, 3]),  # a target opener still skips its group
        ((["t[", "a", "]", "t[", "]"], 0, "t["), [0, 3]),
        (([")", ",", ")"], 0, ")"), [0, 2]),  # a closer outside every group is ordinary
        ((["(", "a", ",", "b"], 2, ","), [2]),
        (([], 0, ","), []),
        ((["a", ","], 5, ","), []),
        ((["a", "(", "b"], 0, ","), unresolved(["a", "(", "b"], 1)),
    ],
)
def test_find_all_expr_aware(impl, errors, args, expected):
    tokens, index, target = args
    check(impl, errors, "find_all_expr_aware", (tokens, index, ST, target), expected)


@pytest.mark.parametrize(
    "tokens, expected",
    [
        ([], [[]]),
        (["a", ",", "b"], [["a"], ["b"]]),
        ([",", "a"], [[], ["a"]]),
        (["a", ","], [["a"], []]),
        (["a", ",", ",", "b"], [["a"], [], ["b"]]),
        (["f", "(", "a", ",", "b", ")", ",", "k"], [["f", "(", "a", ",", "b", ")"], ["k"]]),
        (["a", "b"], [["a", "b"]]),
        (["(", ","], unresolved(["(", ","], 0)),
    ],
)
def test_split_expr_aware(impl, errors, tokens, expected):
    check(impl, errors, "split_expr_aware", (tokens, ST, ","), expected)


def test_split_expr_aware_pieces_are_copies(impl):
    tokens = ["a", "b"]
    (piece,) = impl.split_expr_aware(tokens, ST, ",")
    assert piece == tokens and piece is not tokens
    piece.append("c")
    assert tokens == ["a", "b"]


# --------------------------------------------------------------------------- late binding


class Spy:
    """A pass-through that notes the arguments of each call, for patching mid-scan."""

    def __init__(self, target):
        self.target = target
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.target(*args)


@pytest.mark.parametrize(
    "caller, args, callee, expected_calls",
    [
        ("read_delimited_types", ("a[b],c",), "get_char_closure", [("a[b],c", 2)]),
        ("split_arg_typle", ("x[a]y,z", 0), "get_char_closure", [("x[a]y,z", 2)]),
        ("parse_fxn_type", ("fxn[[int],dbl]", ST), "get_char_closure", [("[int],dbl", 1)]),
        ("parse_fxn_type", ("fxn[[int],dbl]", ST), "read_delimited_types", [("int",)]),
        ("get_quote_closure", ("'''a'''", 0), "close_triple_quote", [("'''a'''", 3, "'''")]),
        ("get_quote_closure", ("'a'", 0), "get_unescaped_quote", [("'a'", 0, "'")]),
        ("get_fmt_str_expr_closure", ("{'a'}", 1, ST), "get_quote_closure", [("{'a'}", 1)]),
        ("get_cleared_char_closure", ("('a')", 1), "is_escaped_quote", [("('a')", 1)]),
        ("get_cleared_char_closure", ("('a')", 1), "get_quote_closure", [("('a')", 1)]),
        ("read_next_cleared_char", ("a(b),c", 0, ","), "get_cleared_char_closure", [("a(b),c", 2)]),
        ("read_next_cleared_char", ("'a',c", 0, ","), "is_escaped_quote", [("'a',c", 0)]),
        ("read_next_cleared_char", ("'a',c", 0, ","), "get_quote_closure", [("'a',c", 0)]),
        ("read_init_token", ("\n  x", 0, 0), "parse_current_scope", [("\n  x", 1)]),
        (
            "find_all_expr_aware",
            (["(", ")", ","], 0, ST, ","),
            "get_expr_aware_closure",
            [(["(", ")", ","], 0, ST)],
        ),
        ("split_expr_aware", (["a"], ST, ","), "find_all_expr_aware", [(["a"], 0, ST, ",")]),
        (
            "get_expr_aware_closure",
            (["(", "[", "]", ")"], 0, ST),
            "get_expr_aware_closure",
            [(["(", "[", "]", ")"], 1, ST)],
        ),
    ],
)
def test_calls_between_functions_go_through_the_module(
    impl, ordinary_road, caller, args, callee, expected_calls
):
    call = getattr(impl, caller)  # fetched first, so a self-call is seen only when nested
    with ordinary_road(impl, callee) as calls:
        call(*args)
    assert [passed for _, passed in calls] == expected_calls


class PatchesOnCompare:
    """A token whose comparison patches the module: host code running mid-scan."""

    def __init__(self, impl, monkeypatch, name, replacement):
        self.patch = lambda: monkeypatch.setattr(impl, name, replacement)

    def __eq__(self, other):
        self.patch()
        return False

    __hash__ = object.__hash__


@pytest.mark.parametrize("fn, extra", [("find_all_expr_aware", (0, ST, ",")), ("split_expr_aware", (ST, ","))])
def test_patch_made_during_a_token_scan_is_seen_by_the_next_nested_call(impl, monkeypatch, fn, extra):
    spy = Spy(impl.get_expr_aware_closure)
    tokens = ["(", "(", ")", ")", None, "(", "[", "]", ")"]
    tokens[4] = PatchesOnCompare(impl, monkeypatch, "get_expr_aware_closure", spy)
    getattr(impl, fn)(tokens, *extra)
    # The first group was closed before the patch; the group after it, and
    # the group nested in that one, go through the patched binding.
    assert [call[1] for call in spy.calls] == [5, 6]


@pytest.mark.parametrize(
    "callee, replacement, caller, args, expected",
    [
        # A closure that only skips the bracket itself: the result is used as given.
        ("get_char_closure", lambda s, index: index + 1, "read_delimited_types", ("[a,b]",), ["[a", "b]"]),
        ("get_quote_closure", lambda s, index: index + 1, "read_next_cleared_char", ("'a,b'", 0, ","), 2),
        ("is_escaped_quote", lambda s, index: True, "get_cleared_char_closure", ("(')')", 1), 3),
        ("parse_current_scope", lambda s, index: (7, index), "read_init_token", ("x", 0, 7), ("x", 1)),
        ("find_all_expr_aware", lambda *args: [0], "split_expr_aware", (["a", "b"], ST, ","), [[], ["b"]]),
    ],
)
def test_replaced_functions_are_used_by_their_callers(
    impl, monkeypatch, callee, replacement, caller, args, expected
):
    monkeypatch.setattr(impl, callee, replacement)
    assert getattr(impl, caller)(*args) == expected


class At(int):
    pass


# read_init_token answers with the position object it was handed or was
# answered, where the host's code would: the caller's own index for a text
# that ends at it or an outdented line, a patched scanner's own object at the
# end of the text.
@pytest.mark.parametrize("scanner, args, token, same_as", [
    (None, ("\n", At(1), 0), "EOF", "index"),
    (None, ("  x", At(0), 1), "EOS", "index"),
    (None, ("x", At(0), 0), "x", None),
    (lambda s, i: (0, At(3)), ("abc", 0, 0), "EOF", "scanner"),
])
def test_read_init_token_hands_back_position_objects(impl, monkeypatch, scanner, args, token, same_as):
    answered = []
    if scanner:
        def patched(s, i):
            answered.append(scanner(s, i)[1])
            return (0, answered[-1])
        monkeypatch.setattr(impl, "parse_current_scope", patched)
    word, pos = impl.read_init_token(*args)
    assert word == token
    expected = {"index": args[1], "scanner": answered[-1] if answered else None}.get(same_as)
    if same_as:
        assert pos is expected
    else:
        assert type(pos) is int


@pytest.mark.parametrize(
    "bracket_map, fn, args, expected",
    [
        ({"<": ">"}, "get_char_closure", ("<a<b>>c", 1), 6),
        ({"<": ">"}, "get_cleared_char_closure", ("<'>'>", 1), 5),
        ({"<": ">", "(": ")"}, "read_next_cleared_char", ("<a,b>,c", 0, ","), 5),
        ({"(": ")"}, "read_next_cleared_char", ("[a,b],c", 0, ","), 2),
        ({"<": ">"}, "get_token_stream_closure", (["<", "<", ">", ">", "<"], 0), 3),
        ({"[": ")"}, "read_delimited_types", ("[a,b),c",), ["[a,b)", "c"]),
        ({"[": ")"}, "parse_fxn_type", ("fxn[[a,b),c]", ST), (["a", "b"], "c")),
    ],
)
def test_bracket_map_comes_from_the_bound_constants_service(
    impl, use_map, bracket_map, fn, args, expected
):
    use_map(bracket_map)
    assert getattr(impl, fn)(*args) == expected


@pytest.mark.parametrize(
    "fn, args, expected_fetches",
    [
        ("get_char_closure", ("[a]", 1), 1),
        ("get_cleared_char_closure", ("(a)", 1), 1),
        ("read_delimited_types", ("[a],[b]",), 2),
        ("split_arg_typle", ("[a],[b]", 0), 2),
        ("parse_fxn_type", ("fxn[[vec[int]],dbl]", ST), 2),
        ("read_next_cleared_char", ("(a)[b],c", 0, ","), 3),
        ("get_token_stream_closure", (["(", ")", "("], 0), 1),
        ("get_quote_closure", ("'a'", 0), 0),
        ("get_expr_aware_closure", (["(", ")"], 0, ST), 0),
        ("find_all_expr_aware", (["(", ")"], 0, ST, ","), 0),
    ],
)
def test_bracket_map_is_fetched_anew_on_every_call(impl, use_map, fn, args, expected_fetches):
    service = use_map()
    getattr(impl, fn)(*args)
    assert service.calls == expected_fetches


# (function, args, the one report expected) for every path that ends at the error service.
REPORTING_CALLS = [
    ("get_char_closure", ("[ab", 1)),
    ("read_delimited_types", ("[a",)),
    ("split_arg_typle", ("[a", 0)),
    ("parse_fxn_type", ("fxn[]", ST)),
    ("parse_fxn_type", ("fxn[[a", ST)),
    ("get_unescaped_quote", ("'ab", 0, "'")),
    ("get_quote_closure", ("'ab", 0)),
    ("get_fmt_str_expr_closure", ("{a", 1, ST)),
    ("get_fmt_str_expr_closure", ("{'a", 1, ST)),
    ("get_cleared_char_closure", ("(a", 1)),
    ("get_cleared_char_closure", ("('a", 1)),
    ("read_next_cleared_char", ("(a", 0, ",")),
    ("read_next_cleared_char", ("'a", 0, ",")),
    ("get_expr_aware_closure", (["("], 0, ST)),
    ("get_expr_aware_closure", (["(", "[", ")"], 0, ST)),
    ("find_all_expr_aware", (["("], 0, ST, ",")),
    ("split_expr_aware", (["("], ST, ",")),
]


@pytest.mark.parametrize("fn, args", REPORTING_CALLS)
def test_error_service_that_returns_gives_runtime_error(impl, record_errors, fn, args):
    if impl is oracle:
        pytest.skip("plain Python carries on after a service that returns")
    recorder = record_errors(impl, returns=True)
    with pytest.raises(RuntimeError):
        getattr(impl, fn)(*args)
    assert len(recorder.calls) == 1


# --------------------------------------------------------------------------- calling conventions


@pytest.mark.parametrize(
    "fn, kwargs, expected",
    [
        ("indent_multiline_str", dict(indent_str="  ", multiline_str="a\nb"), "  a\n  b"),
        ("get_fmt_str_expr_closure", dict(target_substr="{a}", open_index=1, symbol_table=ST), 3),
        ("get_char_closure", dict(s="[a]", index=1), 3),
        ("get_unescaped_quote", dict(s="'a'", index=0, quote="'"), 2),
        ("close_triple_quote", dict(s="a'''", index=0, trq="'''"), 1),
        ("get_quote_closure", dict(s="'a'", index=0), 3),
        ("is_escaped_quote", dict(s="\\'", index=1), True),
        ("get_cleared_char_closure", dict(s="(')')", index=1), 5),
        ("read_next_cleared_char", dict(s="(a,b),c", index=0, target_char=","), 5),
        ("parse_current_scope", dict(source_code="\tx", scope_start_index=0), (1, 1)),
        ("read_init_token", dict(source_code="\nx:", index=0, scope=0), ("x", 2)),
        ("select_token_index", dict(tok_stream=["a", "b"], target_token="b"), 1),
        ("get_token_stream_closure", dict(tok_stream=["(", ")", "("], i_start=0), 1),
        ("get_expr_aware_closure", dict(tok_stream=["(", ")"], index=0, symbol_table=ST), 2),
        (
            "find_all_expr_aware",
            dict(target_token=",", symbol_table=ST, index=0, tok_stream=["a", ",", "b"]),
            [1],
        ),
        (
            "split_expr_aware",
            dict(tok_stream=["a", ",", "b"], symbol_table=ST, target_token=","),
            [["a"], ["b"]],
        ),
        ("split_arg_typle", dict(s="a,b", index=0), ["a", ",b"]),
        ("read_delimited_types", dict(type_str="a, b"), ["a", "b"]),
        ("parse_fxn_type", dict(function_type="fxn[[a],b]", symbol_table=ST), (["a"], "b")),
    ],
)
def test_keyword_arguments(impl, fn, kwargs, expected):
    assert getattr(impl, fn)(**kwargs) == expected


def test_positional_and_keyword_arguments_mix(impl):
    assert impl.find_all_expr_aware(["a", ",", "b"], 0, target_token=",", symbol_table=ST) == [1]
    assert impl.read_init_token("  x", 0, scope=1) == ("EOS", 0)


ARITY = {
    "indent_multiline_str": 2,
    "get_fmt_str_expr_closure": 3,
    "get_char_closure": 2,
    "get_unescaped_quote": 3,
    "close_triple_quote": 3,
    "get_quote_closure": 2,
    "is_escaped_quote": 2,
    "get_cleared_char_closure": 2,
    "read_next_cleared_char": 3,
    "parse_current_scope": 2,
    "read_init_token": 3,
    "select_token_index": 2,
    "get_token_stream_closure": 2,
    "get_expr_aware_closure": 3,
    "find_all_expr_aware": 4,
    "split_expr_aware": 3,
    "split_arg_typle": 2,
    "read_delimited_types": 1,
    "parse_fxn_type": 2,
}


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_wrong_argument_count_is_a_type_error(impl, fn):
    func = getattr(impl, fn)
    arity = ARITY[fn]
    with pytest.raises(TypeError):
        func(*(["x"] * (arity - 1)))
    with pytest.raises(TypeError):
        func(*(["x"] * (arity + 1)))
    with pytest.raises(TypeError):
        func(*(["x"] * arity), no_such_parameter=1)


# --------------------------------------------------------------------------- host integers


@pytest.mark.parametrize(
    "fn, args, expected",
    [
        ("get_char_closure", ("[a]", True), 3),
        ("get_cleared_char_closure", ("(a)", True), 3),
        ("read_next_cleared_char", ("a,b", False, ","), 1),
        ("read_next_cleared_char", ("ab", True, "b"), 1),
        ("read_next_cleared_char", ("a", True, ","), -1),
        ("is_escaped_quote", ("\\'", True), True),
        ("get_unescaped_quote", ("'a'", False, "'"), 2),
        ("get_quote_closure", ("x'a'", True), 4),
        ("close_triple_quote", ("'''", False, "'''"), 0),
        ("get_fmt_str_expr_closure", ("{a}", True, ST), 3),
        ("parse_current_scope", ("    x", False), (1, 4)),
        ("read_init_token", ("  x", False, True), ("EOS", 0)),
        ("read_init_token", ("x y", False, False), ("x", 1)),
        ("get_token_stream_closure", (["(", ")", "("], False), 1),
        ("get_token_stream_closure", (["a", "("], True), -1),
        ("get_expr_aware_closure", (["x", "(", ")"], True, ST), 3),
        ("find_all_expr_aware", (["a", ",", "b"], False, ST, ","), [1]),
        ("split_arg_typle", ("a,b", True), ["", ",b"]),
    ],
)
def test_bools_are_positions(impl, fn, args, expected):
    assert getattr(impl, fn)(*args) == expected


class _Big:
    """Placeholder for a huge position: POS for +big, NEG for -big."""

    def __init__(self, sign):
        self.sign = sign

    def __repr__(self):
        return "+big" if self.sign > 0 else "-big"


POS, NEG = _Big(1), _Big(-1)


def _fill(value, big):
    if isinstance(value, _Big):
        return value.sign * big
    if isinstance(value, tuple):
        return tuple(_fill(v, big) for v in value)
    return value


@pytest.mark.parametrize("big", [2**63 - 1, 2**63, 10**30])
@pytest.mark.parametrize(
    "fn, args, expected",
    [
        ("read_next_cleared_char", ("ab", POS, ","), POS),  # start past the end: unchanged
        ("read_next_cleared_char", ("ab", NEG, ","), Raises(IndexError)),
        ("get_char_closure", ("ab", POS), Raises(IndexError)),
        ("get_char_closure", ("ab", NEG), Raises(IndexError)),
        ("get_cleared_char_closure", ("(a)", POS), Raises(IndexError)),
        ("get_cleared_char_closure", ("(a)", NEG), Raises(IndexError)),
        ("is_escaped_quote", ("ab", POS), Raises(IndexError)),
        ("is_escaped_quote", ("\\'", NEG), False),
        ("get_quote_closure", ("'a'", POS), Raises(IndexError)),
        ("get_quote_closure", ("'a'", NEG), Raises(IndexError)),
        ("get_unescaped_quote", ("'a'", POS, "'"), Raises(IndexError)),
        ("close_triple_quote", ("'''", POS, "'''"), Raises(Exception, "unclosed triple quote")),
        ("close_triple_quote", ("x'''", NEG, "'''"), 1),  # the search start clamps to 0
        ("get_fmt_str_expr_closure", ("{a}", POS, ST), Raises(IndexError)),
        ("parse_current_scope", ("  x", POS), Raises(IndexError)),
        ("parse_current_scope", ("  x", NEG), Raises(IndexError)),
        ("read_init_token", ("  x", POS, 0), Raises(IndexError)),
        ("read_init_token", ("  x", 0, POS), ("EOS", 0)),
        ("read_init_token", ("  x", 0, NEG), ("x", 3)),
        ("get_token_stream_closure", (["(", ")", "("], POS), -1),
        ("get_token_stream_closure", (["(", ")", "("], NEG), Raises(IndexError)),
        ("get_expr_aware_closure", (["(", ")"], POS, ST), Raises(IndexError)),
        ("get_expr_aware_closure", (["(", ")"], NEG, ST), Raises(IndexError)),
        ("find_all_expr_aware", (["a"], POS, ST, "a"), []),
        ("find_all_expr_aware", (["a"], NEG, ST, "a"), Raises(IndexError)),
        ("split_arg_typle", ("a,b", POS), []),
        ("split_arg_typle", ("a,b", NEG), Raises(IndexError)),
    ],
)
def test_huge_positions_behave_as_host_ints(impl, errors, big, fn, args, expected):
    check(impl, errors, fn, _fill(args, big), _fill(expected, big))


# --------------------------------------------------------------------------- assertions off


_OPTIMIZED_SCRIPT = """
import importlib, sys
sys.path[:0] = {path!r}
from oracles.services import ErrorRecorder, ServiceCalled
assert False, "assertions must be off"
impl = importlib.import_module({module!r})
impl.exceptions = ErrorRecorder()
for fn, args in {calls!r}:
    try:
        print(repr(("ok", getattr(impl, fn)(*args))))
    except ServiceCalled as e:
        print(repr(("service",) + e.args))
    except Exception as e:
        print(repr(("raise", type(e).__name__, e.args)))
"""


def test_host_assertions_are_skipped_under_optimize(impl):
    calls = [
        ("get_unescaped_quote", ("xa'", 0, "'")),
        ("get_unescaped_quote", ("ab", 0, "'")),
        ("get_fmt_str_expr_closure", ("a{b}", 1, "st")),
        ("get_expr_aware_closure", (["x", "(", "y"], 0, "st")),
    ]
    script = _OPTIMIZED_SCRIPT.format(path=sys.path, module=impl.__name__, calls=calls)
    out = subprocess.run(
        [sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True
    ).stdout
    assert out.splitlines() == [
        repr(("ok", 2)),
        repr(("service", "raise_exception_msg", ("ab", 0, "unclosed quote"))),
        repr(("service", "raise_exception_ST", ("st", "str literal cannot be parsed: a{b}"))),
        repr(("raise", "KeyError", ("x",))),
    ]


def test_services_can_be_any_object_with_the_functions(impl, monkeypatch):
    seen = []

    def raise_exception_msg(s, index, message):
        seen.append(message)
        raise LookupError(message)

    monkeypatch.setattr(impl, "exceptions", types.SimpleNamespace(raise_exception_msg=raise_exception_msg))
    with pytest.raises(LookupError):
        impl.get_char_closure("(", 1)
    assert seen == ["Unclosed: ("]
