"""Behaviour of lib_py_parse.parser, the statement parser of the front-end.

`read_scope(code, index, scope)` turns zorva source text into statement
records; the outline reader reads their keys and relies on their order, so
the tables below compare whole records (`list(item.items())`), not just values.
"""

import json
import re
import sys
import types

import pytest
from hypothesis import given
from hypothesis import strategies as st
from support import on_small_stack, property_settings, shape

import oracles.parser_oracle as oracle

parser = pytest.importorskip("lib_py_parse.parser")
text_scanner = pytest.importorskip("lib_py_parse.utils.text_scanner")
ParseError = parser.ParseError

PROPERTY = property_settings(300, 3000)


def parse(code):
    items, end = parser.read_scope(code, 0, 0)
    assert end == len(code)
    return items


# Record builders, keys in the order the parser writes them.
def simple(kind, expression):
    return {"type": kind, "expression": expression}


def ins(expression, *block):
    item = {"type": "instruction", "expression": expression}
    if block:
        item["statements"] = list(block[0])
    return item


def fxn(expression, name, arguments, statements=()):
    return {"type": "fxn", "expression": expression, "name": name, "arguments": arguments,
            "statements": list(statements)}


def cls(expression, name, inherits, statements=()):
    return {"type": "class", "expression": expression, "name": name, "inherits": inherits,
            "statements": list(statements)}


EXAMPLE = """\
include ce_io
import geo.shapes as shapes
class Circle(shapes.Shape):
    fxn __members__:
        radius: dbl
        center: tupl[dbl, dbl]
    fxn __init__(radius: dbl):
        self.radius = radius
    fxn __deinit__():
        free(self.center)
    fxn area() -> dbl:
        return 3.14 * self.radius * self.radius
fxn unit(r: dbl) -> Circle:
    return Circle(r)
"""

EXAMPLE_ITEMS = [
    simple("include", "include ce_io"),
    simple("import", "import geo.shapes as shapes"),
    cls("class Circle(shapes.Shape):", "Circle", "shapes.Shape", [
        fxn("fxn __members__:", "__members__", "", [
            ins("radius: dbl"),
            ins("center: tupl[dbl, dbl]"),
        ]),
        fxn("fxn __init__(radius: dbl):", "__init__", "(radius: dbl)", [ins("self.radius = radius")]),
        fxn("fxn __deinit__():", "__deinit__", "()", [ins("free(self.center)")]),
        fxn("fxn area() -> dbl:", "area", "() -> dbl",
            [ins("return 3.14 * self.radius * self.radius")]),
    ]),
    fxn("fxn unit(r: dbl) -> Circle:", "unit", "(r: dbl) -> Circle", [ins("return Circle(r)")]),
]


# ---- the module ------------------------------------------------------------------


# ---- records -------------------------------------------------------------------------


def test_readme_example_gives_every_kind_with_keys_in_order():
    assert shape(parse(EXAMPLE)) == shape(EXAMPLE_ITEMS)


def test_records_hold_only_json_values():
    items = parse(EXAMPLE)
    assert json.loads(json.dumps(items)) == items


@pytest.mark.parametrize("line, item", [
    ("include ce_io", simple("include", "include ce_io")),
    ("include   ce_io  ", simple("include", "include   ce_io  ")),
    ("include", simple("include", "include")),
    ("import a.b as m", simple("import", "import a.b as m")),
    # Raw whitespace is kept: the import reader tells " as " from "\tas ".
    ("import a.b\tas m", simple("import", "import a.b\tas m")),
    ("import a as b  # why", simple("import", "import a as b  ")),
    # Anything else is an instruction, left for the outline reader to judge.
    ("x: int = 5", ins("x: int = 5")),
    ("x: str = 'a: # b'  # c", ins("x: str = 'a: # b'  ")),
    ("includes x", ins("includes x")),
    ("EOF", ins("EOF")),
    ("EOS x", ins("EOS x")),
])
def test_one_line_statements(line, item):
    assert shape(parse(line + "\n")) == [shape(item)]
    assert shape(parse(line)) == [shape(item)]


@pytest.mark.parametrize("header, name, inherits", [
    ("class Circle(shapes.Shape):", "Circle", "shapes.Shape"),
    ("class Circle:", "Circle", ""),
    ("class Circle :", "Circle", ""),
    ("class Circle():", "Circle", ""),
    # The base stays as written; the class reader strips it.
    ("class Circle( shapes.Shape ) :", "Circle", " shapes.Shape "),
    ("class Box(geo.Box[vec[int]]):", "Box", "geo.Box[vec[int]]"),
    ("class\tÉtoile2(Base):", "Étoile2", "Base"),
])
def test_class_headers(header, name, inherits):
    [item] = parse(header + "  # a (comment): with #\n")
    assert shape(item) == shape(cls(header + "  ", name, inherits))


@pytest.mark.parametrize("header, name, arguments", [
    ("fxn unit(r: dbl) -> Circle:", "unit", "(r: dbl) -> Circle"),
    ("fxn main() -> int:", "main", "() -> int"),
    # The text after the name is kept exactly as written, up to the last ':'.
    ("fxn f (a: int)->int :", "f", " (a: int)->int "),
    ("fxn f(m: hmap[str, vec[int]], g: fxn[[int], int]) -> tupl[int, str]:", "f",
     "(m: hmap[str, vec[int]], g: fxn[[int], int]) -> tupl[int, str]"),
    # ':' and '#' inside brackets and string literals belong to the header.
    ("fxn f(x: \"a:b#c\") -> int:", "f", "(x: \"a:b#c\") -> int"),
    ("fxn f(x: t[':', \"#\"]) -> s{':'}:", "f", "(x: t[':', \"#\"]) -> s{':'}"),
    # No return type: the signature reader decides whether one was needed.
    ("fxn f(a: int):", "f", "(a: int)"),
])
def test_fxn_headers(header, name, arguments):
    [item] = parse(header + "# note: (x\n    pass\n")
    assert shape(item) == shape(fxn(header, name, arguments, [ins("pass")]))


def test_members_block_may_omit_parameter_list_but_only_in_a_class():
    code = "class A:\n    fxn __members__:\n        x: int\n    fxn __members__():\n        y: str\n"
    members = parse(code)[0]["statements"]
    assert [(m["arguments"], m["statements"]) for m in members] == [
        ("", [ins("x: int")]), ("()", [ins("y: str")])]
    with pytest.raises(ParseError, match=r"^line 1: expected '\('"):
        parse("fxn __members__:\n    x: int\n")


def test_class_body_items_are_fxn_records_in_source_order():
    code = """\
class A:
    fxn __init__(a: int):
        pass
    fxn __init__(a: str, b: int):
        pass
    fxn __dunder__() -> int:
        return 1
    fxn f() -> int:
        return 2
class B(A):
fxn after() -> int:
    return 0
"""
    a, b, after = parse(code)
    assert [(i["type"], i["name"], i["arguments"]) for i in a["statements"]] == [
        ("fxn", "__init__", "(a: int)"), ("fxn", "__init__", "(a: str, b: int)"),
        ("fxn", "__dunder__", "() -> int"), ("fxn", "f", "() -> int")]
    # An empty class body is a class with no items.
    assert shape(b) == shape(cls("class B(A):", "B", "A"))
    assert after["name"] == "after"


# ---- bodies --------------------------------------------------------------------------

NESTED = """\
fxn f(n: int) -> int:
    total: int = 0
    for i in range(n):
        if i % 2 == 0:
            total = total + i
        else:
            while g(i):
                pass
    d: hmap[int, int] = {1: 2}
    s: str = s[1:]
    return total
"""


def test_nested_blocks_are_instructions_with_their_own_statements():
    [item] = parse(NESTED)
    assert shape(item["statements"]) == shape([
        ins("total: int = 0"),
        ins("for i in range(n):", [
            ins("if i % 2 == 0:", [ins("total = total + i")]),
            ins("else:", [ins("while g(i):", [ins("pass")])]),
        ]),
        # A ':' inside brackets opens no block.
        ins("d: hmap[int, int] = {1: 2}"),
        ins("s: str = s[1:]"),
        ins("return total"),
    ])


def test_block_with_no_statements_is_empty():
    code = "fxn f() -> int:\n    if x:\n    return 1\nfxn g() -> int:\n"
    f, g = parse(code)
    assert shape(f["statements"]) == shape([ins("if x:", []), ins("return 1")])
    assert g["statements"] == []


@pytest.mark.parametrize("line, expression", [
    ('x = "a # b"  # real', 'x = "a # b"  '),
    ("x = 'a # b'#real", "x = 'a # b'"),
    ('x = "say \\"#\\""  # c', 'x = "say \\"#\\""  '),
    ('x = """a#b:"""', 'x = """a#b:"""'),
    ("x = f(a, '#', [b, \"#\"])  # c", "x = f(a, '#', [b, \"#\"])  "),
    ("x = {'k': '#'}", "x = {'k': '#'}"),
    ("x = y  ", "x = y  "),
    ("x = y #", "x = y "),
    # A quote that only ends a string once it is escaped is no string start.
    ('x = \\" # c', 'x = \\" '),
])
def test_comments_end_an_expression_only_outside_strings_and_brackets(line, expression):
    [item] = parse("fxn f():\n    " + line + "\n")
    assert item["statements"] == [ins(expression)]


def test_a_string_ending_in_colon_opens_no_block():
    [item] = parse("fxn f():\n    x = 'a:'\n    y = \"b:\"  # c:\n")
    assert item["statements"] == [ins("x = 'a:'"), ins('y = "b:"  ')]


# ---- layout: comments, blank lines, tabs, line ends ---------------------------------


def with_noise(code):
    """Blank lines of spaces and tabs, and comments at odd indentation, between every line."""
    out = []
    for k, line in enumerate(code.splitlines()):
        out.append(line)
        out.append(["", "   ", "\t \t", "  # side note: (", "\t\t\t# deep", "#top"][k % 6])
    return "\n".join(out) + "\n  \n"


def blanked(code):
    """The text as the outline reader hands it over: whitespace-only lines and
    full-line comments emptied, line count kept."""
    lines = ["" if not l.lstrip() or l.lstrip().startswith("#") else l for l in code.splitlines()]
    return "\n".join(lines + [""])


@pytest.mark.parametrize("transform", [
    pytest.param(lambda c: c, id="plain"),
    pytest.param(with_noise, id="comments-and-blank-lines"),
    pytest.param(lambda c: blanked(with_noise(c)), id="blanked"),
    pytest.param(lambda c: c.replace("    ", "\t"), id="tabs"),
    pytest.param(lambda c: c.replace("\n", "\r\n"), id="crlf"),
    pytest.param(lambda c: c.replace("\n", "\r"), id="cr"),
    pytest.param(lambda c: c.rstrip("\n"), id="no-final-line-end"),
    pytest.param(lambda c: "\n\n" + c + "\n\n", id="surrounding-blank-lines"),
])
def test_layout_variants_give_the_same_records(transform):
    assert shape(parse(transform(EXAMPLE))) == shape(EXAMPLE_ITEMS)
    assert parse(transform(NESTED)) == parse(NESTED)


def test_blocks_may_each_use_tabs_or_spaces():
    code = "class A:\n\tfxn f():\n\t\tpass\n    fxn g():\n        pass\n\tfxn h():\n    \tpass\n"
    # The last body mixes spaces and a tab in one indentation: refused.
    with pytest.raises(ParseError, match="^line 7: bad indentation"):
        parse(code)
    methods = parse(code[: code.index("\tfxn h")])[0]["statements"]
    assert [m["name"] for m in methods] == ["f", "g"]


def test_empty_and_blank_texts_have_no_statements():
    for code in ["", "\n", "   ", "\n \t\n\r\n", "# only a comment", "  # indented comment\n"]:
        assert parser.read_scope(code, 0, 0) == ([], len(code))


# ---- index, scope and the end index ----------------------------------------------------


def test_read_scope_stops_at_the_first_line_indented_less_than_scope():
    code = "fxn f():\n    a = 1\n\n    b = 2\nc = 3\n"
    index = code.index("    a")
    items, end = parser.read_scope(code, index, 1)
    assert items == [ins("a = 1"), ins("b = 2")]
    assert end == code.index("c = 3")
    assert parser.read_scope(code, end, 0) == ([ins("c = 3")], len(code))


def test_read_scope_from_the_end_of_the_text():
    assert parser.read_scope("x\n", 2, 0) == ([], 2)


@pytest.mark.parametrize("code, index, scope, error", [
    (b"include x", 0, 0, TypeError),
    (None, 0, 0, TypeError),
    ("x", 2, 0, IndexError),
    ("x", -1, 0, IndexError),
    ("x", 2 ** 80, 0, IndexError),
    ("x", "0", 0, TypeError),
    ("x", 0, -1, ValueError),
    ("x", 0, None, TypeError),
])
def test_bad_arguments(code, index, scope, error):
    with pytest.raises(error):
        parser.read_scope(code, index, scope)


def test_host_int_arguments():
    assert parser.read_scope("x", False, True) == ([], 0)
    assert parser.read_scope("x", 0, 2 ** 80) == ([], 0)


# ---- errors -------------------------------------------------------------------------------

ERRORS = [
    # missing colon
    ("fxn f() -> int\n    return 1\n", 1, "expected ':' at the end of the fxn header"),
    ("fxn f(a: int) -> int  # no colon: here\n", 1, "expected ':' at the end of the fxn header"),
    ("class A(B)\n", 1, "expected ':' at the end of the class header"),
    ("class A:\n    fxn f() -> int\n", 2, "expected ':' at the end of the fxn header"),
    # bad indentation
    ("fxn f():\n  return 1\n", 2, "bad indentation: expected a multiple of 4 spaces, found 2"),
    ("fxn f():\n\t    return 1\n", 2, "bad indentation: expected tabs only or spaces only"),
    ("fxn f():\n    \treturn 1\n", 2, "bad indentation: expected tabs only or spaces only"),
    ("fxn f():\n\x0creturn 1\n", 2, "bad indentation: expected spaces or tabs"),
    ("fxn f():\n    \x0breturn 1\n", 2, "bad indentation: expected spaces or tabs"),
    ("fxn f():\n        return 1\n", 2, "unexpected indentation: expected depth 1, found depth 2"),
    ("x = 1\n    y = 2\n", 2, "unexpected indentation: expected depth 0, found depth 1"),
    ("class A:\n    fxn f():\n        pass\n\t\t\tpass\n", 4, "unexpected indentation: expected depth 2"),
    ("    include ce_io\n", 1, "unexpected indentation"),
    # unknown top-level keyword
    ("def f():\n    pass\n", 1, "unknown statement 'def': expected include, import, class or fxn"),
    ("while x:\n", 1, "unknown statement 'while'"),
    ("fxn(a) -> int:\n", 1, r"unknown statement 'fxn\(a\)'"),
    ("include ce_io:\n", 1, "unexpected ':' at the end of an include statement"),
    ("import a as b:\n    x\n", 1, "unexpected ':' at the end of an import statement"),
    # unclosed or unmatched brackets and quotes
    ("fxn f(a: int -> int:\n    return a)\n", 1, r"unclosed '\(': expected '\)'"),
    ("fxn f(a: vec[int) -> int:\n", 1, r"unclosed '\[': expected '\]' before '\)'"),
    ("fxn f(a: vec[int]]) -> int:\n", 1, r"unclosed '\(': expected '\)' before '\]'"),
    ("fxn f(a: int) -> vec[int:\n", 1, r"unclosed '\[': expected '\]' before the end of the line"),
    ("class A(B:\n", 1, r"unclosed '\('"),
    ("fxn f(a: int)) -> int:\n", 1, r"unmatched '\)'"),
    ("fxn f(a: str = 'x) -> int:\n", 1, "unclosed string literal: expected a closing '"),
    ('fxn f():\n    s = """abc\n    def"""\n', 2, 'unclosed string literal: expected a closing "'),
    ("fxn f():\n    x = {1: 2\n    }\n", 2, r"unclosed '\{'"),
    # class bodies hold fxn blocks only
    ("class A:\n    radius: dbl\n", 2, "expected a fxn declaration in the body of class 'A'"),
    ("class A:\n    class B:\n", 2, "expected a fxn declaration in the body of class 'A'"),
    ("class A:\n    include ce_io\n", 2, "expected a fxn declaration"),
    # malformed headers
    ("class :\n", 1, "expected a name after 'class'"),
    ("class:\n", 1, "expected a name after 'class'"),
    ("class A B:\n", 1, r"expected '\(' and a base class, or ':', after the class name"),
    ("class A.B:\n", 1, r"expected '\(' and a base class, or ':'"),
    ("class A(B) C:\n", 1, "expected ':' after the base class"),
    ("class A(B)(C):\n", 1, "expected ':' after the base class"),
    ("fxn (a: int) -> int:\n", 1, "expected a name after 'fxn'"),
    ("fxn f:\n", 1, r"expected '\(' and the parameter list after the function name"),
    ("fxn f -> int:\n", 1, r"expected '\(' and the parameter list"),
    ("fxn f[a] -> int:\n", 1, r"expected '\(' and the parameter list"),
    ("fxn f() int:\n", 1, "expected '->' and the return type, or ':', after the parameter list"),
    ("fxn f() -> :\n", 1, "expected the return type after '->'"),
    ("fxn f() - > int:\n", 1, "expected '->' and the return type"),
]


@pytest.mark.parametrize("code, line, message", ERRORS)
def test_errors_name_the_line_and_what_was_expected(code, line, message):
    with pytest.raises(ParseError, match=rf"^line {line}: {message}") as info:
        parser.read_scope(code, 0, 0)
    # The offending line is quoted, so the mistake can be found.
    shown = re.split(r"\r\n|\r|\n", code)[line - 1]
    assert repr(shown) in str(info.value)
    assert outcome(oracle, code) == outcome(parser, code)


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"])
def test_line_numbers_count_blank_and_comment_lines(line_end):
    code = line_end.join(["include a", "", "# note", "   ", "import b as c", "fxn f()", ""])
    with pytest.raises(ParseError, match="^line 6: "):
        parser.read_scope(code, 0, 0)


def test_scanner_failure_is_the_cause_of_the_parse_error():
    with pytest.raises(ParseError) as info:
        parser.read_scope("fxn f():\n    x = 'abc\n", 0, 0)
    assert isinstance(info.value.__cause__, Exception)
    assert "unclosed quote" in info.value.__cause__.args


def test_long_lines_are_cut_in_the_message():
    with pytest.raises(ParseError) as info:
        parser.read_scope("fxn f(" + "a" * 10000 + "\n", 0, 0)
    assert len(str(info.value)) < 400


def test_deep_nesting_is_a_parse_error_not_a_crash():
    depth = max(sys.getrecursionlimit() + 200, 3000)
    code = "fxn f():\n" + "".join("\t" * k + "if x:\n" for k in range(1, depth))
    with pytest.raises(ParseError, match="nested too deeply"):
        on_small_stack(parser.read_scope, code, 0, 0)


# ---- calls into text_scanner -----------------------------------------------------------


class Recording(types.SimpleNamespace):
    """A stand-in for the text_scanner attribute that logs and delegates."""

    def __init__(self, **overrides):
        super().__init__(calls=[])
        for name in ("read_init_token", "parse_current_scope", "get_quote_closure",
                     "is_escaped_quote"):
            setattr(self, name, self._wrap(name, overrides.get(name, getattr(text_scanner, name))))

    def _wrap(self, name, fn):
        def call(*args):
            self.calls.append(name)
            return fn(*args)
        return call


def test_scanner_calls_go_through_the_module_attribute(monkeypatch):
    recording = Recording()
    monkeypatch.setattr(parser, "text_scanner", recording)
    code = 'class A(B):\n    fxn f(s: str) -> str:\n        return "x"\n'
    assert parse(code) == [cls("class A(B):", "A", "B", [
        fxn("fxn f(s: str) -> str:", "f", "(s: str) -> str", [ins('return "x"')])])]
    assert set(recording.calls) == {"read_init_token", "parse_current_scope",
                                    "get_quote_closure", "is_escaped_quote"}


def test_a_patched_scanner_function_is_seen(ordinary_road):
    with ordinary_road(text_scanner, "get_quote_closure") as calls:
        parse("fxn f(a: 'x') -> int:\n    s = \"#\"\n")
    assert [args for _, args in calls] == [("fxn f(a: 'x') -> int:", 9), ('s = "#"', 4)]


@pytest.mark.parametrize("patched, reads", [
    # read_init_token reads "fxn g" twice: as the end of f's body, then as g.
    ("read_init_token", ["t", "g", "g", "u"]),
    # parse_current_scope is also called by read_init_token's own body.
    ("parse_current_scope", ["t", "t", "g", "g", "g", "u", "u"]),
])
def test_a_patch_made_during_a_read_is_seen_from_the_next_line_on(monkeypatch, patched, reads):
    # Host code that runs inside the read (here a patched quote scanner)
    # rebinds a line scanner: every line after that one goes through it.
    real = getattr(text_scanner, patched)
    seen = []

    def spy(*args):
        seen.append(args[1])
        return real(*args)

    real_closure = text_scanner.get_quote_closure

    def closure(s, index):
        monkeypatch.setattr(text_scanner, patched, spy)
        return real_closure(s, index)

    monkeypatch.setattr(text_scanner, "get_quote_closure", closure)
    code = "fxn f():\n    s = 'a'\n    t = 1\n\nfxn g():\n    u = 2\n"
    assert parse(code) == [fxn("fxn f():", "f", "()", [ins("s = 'a'"), ins("t = 1")]),
                           fxn("fxn g():", "g", "()", [ins("u = 2")])]
    starts = {"t": code.index("    t"), "g": code.index("fxn g"), "u": code.index("    u")}
    assert seen == [starts[name] for name in reads]


def test_scanner_errors_become_parse_errors(monkeypatch):
    def broken(code, index, scope):
        raise LookupError("scanner down")

    monkeypatch.setattr(parser, "text_scanner", Recording(read_init_token=broken))
    with pytest.raises(ParseError) as info:
        parser.read_scope("x\n", 0, 0)
    assert isinstance(info.value.__cause__, LookupError)


def test_scanner_interrupts_pass_unchanged(monkeypatch):
    def interrupted(code, index, scope):
        raise KeyboardInterrupt

    monkeypatch.setattr(parser, "text_scanner", Recording(read_init_token=interrupted))
    with pytest.raises(KeyboardInterrupt):
        parser.read_scope("x\n", 0, 0)


@pytest.mark.parametrize("name, bad", [
    ("get_quote_closure", lambda s, i: i),             # would never advance
    ("get_quote_closure", lambda s, i: 10 ** 6),       # past the line
    ("parse_current_scope", lambda s, i: (0, -5)),
])
def test_a_scanner_answering_impossible_positions_is_refused(monkeypatch, name, bad):
    monkeypatch.setattr(parser, "text_scanner", Recording(**{name: bad}))
    with pytest.raises(RuntimeError, match=name):
        parser.read_scope("x = f('a')\n", 0, 0)


def test_a_missing_or_misanswering_scanner_is_not_blamed_on_the_text(monkeypatch):
    monkeypatch.delattr(parser, "text_scanner")
    with pytest.raises(NameError):
        parser.read_scope("x\n", 0, 0)
    monkeypatch.setattr(parser, "text_scanner", types.SimpleNamespace(), raising=False)
    with pytest.raises(AttributeError):
        parser.read_scope("x\n", 0, 0)
    monkeypatch.setattr(parser, "text_scanner", Recording(read_init_token=lambda s, i, scope: "x"))
    with pytest.raises(ValueError):
        parser.read_scope("x\n", 0, 0)


def test_a_scanner_answering_a_foreign_token_is_refused(monkeypatch):
    monkeypatch.setattr(parser, "text_scanner",
                        Recording(read_init_token=lambda s, i, scope: ("class", i)))
    with pytest.raises(RuntimeError, match="read_init_token"):
        parser.read_scope("x = 1\n", 0, 0)


# ---- random texts ---------------------------------------------------------------------

FRAGMENTS = st.sampled_from([
    "include", "import", "class", "fxn", " as ", "__members__", "__init__", "x", "A", "->",
    "(", ")", "[", "]", "{", "}", ":", "#", "'", '"', '"""', "\\", ",", " ", "  ", "    ",
    "\t", "\n", "\r", "\r\n", "\x0c", "\x0b", "\u2028", "\xa0", "é", "EOF", "EOS", "=",
])


def check_result(code, result):
    items, end = result
    assert 0 <= end <= len(code)
    json.dumps(items)  # JSON-friendly all the way down

    def walk(item):
        assert isinstance(item["expression"], str)
        assert "\n" not in item["expression"] and "\r" not in item["expression"]
        for child in item.get("statements", []):
            walk(child)

    for item in items:
        walk(item)


def outcome(module, code, index=0, scope=0):
    """What read_scope gives: the result, or the error's message and cause class."""
    try:
        return shape(module.read_scope(code, index, scope))
    except module.ParseError as e:
        return ("ParseError", str(e), type(e.__cause__))


@PROPERTY
@given(st.lists(FRAGMENTS, max_size=60).map("".join))
def test_random_texts_parse_or_raise_parse_error(code):
    try:
        result = parser.read_scope(code, 0, 0)
    except ParseError:
        result = None
    else:
        check_result(code, result)
    # The plain transcription reads the text the same way, failures included.
    assert outcome(parser, code) == outcome(oracle, code)


@PROPERTY
@given(st.data(), st.lists(FRAGMENTS, max_size=40).map("".join))
def test_random_start_and_scope_match_the_transcription(data, code):
    index = data.draw(st.integers(0, len(code)))
    scope = data.draw(st.integers(0, 3))
    assert outcome(parser, code, index, scope) == outcome(oracle, code, index, scope)


@PROPERTY
@given(st.integers(0, len(EXAMPLE) + len(NESTED)), st.sampled_from([EXAMPLE, NESTED]))
def test_truncated_texts_parse_or_raise_parse_error(cut, code):
    code = with_noise(code)[:cut]
    try:
        result = parser.read_scope(code, 0, 0)
    except ParseError:
        pass
    else:
        check_result(code, result)
    assert outcome(parser, code) == outcome(oracle, code)


# Random well-formed modules, built together with the records they must give.

NAMES = st.from_regex(r"[a-z_][a-z0-9_]{0,6}", fullmatch=True)
TYPES = st.sampled_from(["int", "dbl", "str", "vec[int]", "hmap[str, vec[dbl]]", "tupl[int, str]",
                         "fxn[[int], int]", "geo.Point"])
SIMPLE_LINES = st.sampled_from([
    "x = 1", "return x", "s: str = 'a: b # c'", 'print("#", x)', "d = {1: [2, 3]}",
    "t = s[1:]", "pass", "y = f(a, b)  ", "z = '''q: #'''",
])
COMMENTS = st.sampled_from(["", "  # note", "# tight", "  # (unbalanced [ in a comment:"])


def without_comment(text, comment):
    """The expression of a line: the blanks before its comment stay."""
    return text + comment.split("#")[0]


@st.composite
def body(draw, depth=0):
    lines, items = [], []
    for _ in range(draw(st.integers(0 if depth else 1, 3))):
        text = draw(SIMPLE_LINES)
        comment = draw(COMMENTS)
        if depth < 3 and draw(st.booleans()):
            header = draw(st.sampled_from(["if x:", "while f(a[1:]):", "else:", "for k in d:"]))
            sub_lines, sub_items = draw(body(depth + 1))
            lines.append((0, header + comment))
            lines += [(level + 1, t) for level, t in sub_lines]
            items.append(ins(without_comment(header, comment), sub_items))
        else:
            lines.append((0, text + comment))
            items.append(ins(without_comment(text, comment)))
    return lines, items


def params(draw):
    names = draw(st.lists(NAMES, max_size=3))
    return "(" + ", ".join(f"{n}: {draw(TYPES)}" for n in names) + ")"


@st.composite
def function(draw):
    name = draw(NAMES)
    arguments = params(draw)
    if draw(st.booleans()):
        arguments += " -> " + draw(TYPES)
    header = f"fxn {name}{arguments}:"
    comment = draw(COMMENTS)
    lines, items = draw(body())
    return [(0, header + comment)] + [(l + 1, t) for l, t in lines], \
        fxn(without_comment(header, comment), name, arguments, items)


@st.composite
def klass(draw):
    name = draw(NAMES)
    base = draw(st.sampled_from(["", "Base", "geo.Shape", " spaced.Base "]))
    header = f"class {name}({base}):" if base or draw(st.booleans()) else f"class {name}:"
    lines, items = [(0, header)], []
    if draw(st.booleans()):
        members = [f"{n}: {draw(TYPES)}" for n in draw(st.lists(NAMES, max_size=3))]
        lines += [(1, "fxn __members__:")] + [(2, m) for m in members]
        items.append(fxn("fxn __members__:", "__members__", "", [ins(m) for m in members]))
    for method_lines, item in draw(st.lists(function(), max_size=3)):
        lines += [(l + 1, t) for l, t in method_lines]
        items.append(item)
    return lines, cls(header, name, base, items)


@st.composite
def module(draw):
    lines, items = [], []
    for text in draw(st.lists(st.sampled_from(["include ce_io", "include  ce_math "]), max_size=2)):
        lines.append((0, text))
        items.append(simple("include", text))
    for text in draw(st.lists(st.sampled_from(["import a.b as m", "import geo as g"]), max_size=2)):
        lines.append((0, text))
        items.append(simple("import", text))
    for part in draw(st.lists(st.one_of(klass(), function()), max_size=3)):
        lines += part[0]
        items.append(part[1])
    indent = draw(st.sampled_from(["    ", "\t"]))
    line_end = draw(st.sampled_from(["\n", "\r\n"]))
    blanks = draw(st.lists(st.sampled_from(["", "  ", "\t", "# c", "        # deep"]), max_size=len(lines) + 1))
    text_lines = []
    for k, (level, text) in enumerate(lines):
        text_lines.append(indent * level + text)
        if k < len(blanks) and draw(st.booleans()):
            text_lines.append(blanks[k])
    return line_end.join(text_lines) + draw(st.sampled_from(["", line_end])), items


@PROPERTY
@given(module())
def test_generated_modules_give_their_records(case):
    code, items = case
    assert shape(parse(code)) == shape(items)
    assert outcome(oracle, code) == outcome(parser, code)
    # The outline reader's cleaning changes nothing for the parser.
    assert parse(blanked(code.replace("\r\n", "\n"))) == parse(code)


@PROPERTY
@given(module(), st.lists(st.tuples(st.floats(0, 1), st.integers(0, 3), FRAGMENTS), min_size=1,
                           max_size=4))
def test_damaged_modules_parse_or_raise_parse_error(case, edits):
    """Well-formed modules with a few characters cut out or slipped in reach
    the deeper paths (headers, class bodies, nested blocks) that random text
    rarely gets to."""
    code = case[0]
    for where, cut, fragment in edits:
        at = int(where * len(code))
        code = code[:at] + (fragment if cut == 0 else "") + code[at + cut:]
    try:
        result = parser.read_scope(code, 0, 0)
    except ParseError:
        pass
    else:
        check_result(code, result)
    assert outcome(parser, code) == outcome(oracle, code)
