"""Behaviour of lib_py_parse.outline_reader, the module walk and outline builder.

Most tests write a small zorva source tree into tmp_path and walk it with
`select_code_skeletons`; the readers are also called directly where the walk
cannot reach a case (variable declarations, -O behaviour, odd records).
Outlines are compared with their key order made visible (`shape`), since
callers rely on the order in which names were first declared.
"""

import builtins
import os
import subprocess
import sys
import textwrap

import pytest
from support import shape

outline_reader = pytest.importorskip("lib_py_parse.outline_reader")
parser = pytest.importorskip("lib_py_parse.parser")
exceptions = pytest.importorskip("lib_py_parse.utils.exceptions")
UserError = exceptions.UserError

FUNCTIONS = [
    "assert_code_topology", "assert_single_main", "select_modules_to_read",
    "read_import_to_skeleton", "read_include_to_skeleton", "read_fxn_to_skeleton",
    "read_class_members_to_skeleton", "read_constructor_to_skeleton",
    "read_destructor_to_skeleton", "read_class_fxn_to_skeleton", "read_class_to_skeleton",
    "read_instruction_to_skeleton", "read_ordered_L0_statements", "format_L0_skeleton",
    "read_L0_skeleton", "fmt_code", "select_code_skeletons",
]


@pytest.fixture
def tree(tmp_path):
    """write({dotted_name: source}) lays the modules out under tmp_path."""
    def write(modules):
        for dotted, source in modules.items():
            path = tmp_path.joinpath(*dotted.split(".")).with_suffix(".zrv")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source))
        return str(tmp_path)
    return write


def walk(tree, modules, target="top"):
    return outline_reader.select_code_skeletons(target, tree(modules))


def empty_outline(ordered=()):
    return {"includes": {}, "imports": {"alias_map": {}}, "ordered_L0_statements": list(ordered),
            "classes": {}, "functions": {}, "variables": {}}


def fxn_def(ids, types, ret):
    return {"fparam_ids": ids, "arguments": types, "return_type": ret}


def class_def(inherits="", functions=None, members=None, constructors=(), destructors=()):
    return {"inherits": inherits, "functions": functions or {}, "members": members or {},
            "constructors": list(constructors), "destructors": list(destructors)}


# ---- the module ----------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_function_rejects_a_missing_argument(name):
    with pytest.raises(TypeError):
        getattr(outline_reader, name)()


def test_arguments_by_keyword():
    items = [{"type": "include", "expression": "include x"}]
    outline = outline_reader.format_L0_skeleton(item_skeleton=items, current_module="m")
    assert outline["includes"] == {"x": 1}


# ---- the walk ---------------------------------------------------------------------------


@pytest.mark.parametrize("modules, order", [
    ({"top": "fxn f() -> int:\n    return 1\n"}, ["top"]),
    # A module that imports itself is read once.
    ({"top": "import top as me\n"}, ["top"]),
    # A cycle ends: each module once.
    ({"top": "import b as b\n", "b": "import top as t\n"}, ["top", "b"]),
    # top imports left, then right; right imports left: left is read last, once.
    ({"top": "import left as l\nimport right as r\n", "right": "import left as l\n", "left": ""},
     ["top", "right", "left"]),
    # The diamond: the last import of a module is read first, depth first.
    ({"top": "import left as l\nimport right as r\n",
      "left": "import base as b\n",
      "right": "import base as b\nimport leaf as f\n",
      "base": "", "leaf": ""},
     ["top", "right", "leaf", "base", "left"]),
    # Dotted names map onto folders.
    ({"top": "import a.b.c as c\n", "a.b.c": ""}, ["top", "a.b.c"]),
])
def test_walk_order_and_result_keys(tree, modules, order, ordinary_road):
    root = tree(modules)
    with ordinary_road(outline_reader, "fmt_code") as calls:
        result = outline_reader.select_code_skeletons("top", root)
    assert list(result) == order + ["#namespace_mapping"]
    expected_paths = [root + "/" + name.replace(".", "/") + ".zrv" for name in order]
    assert [src_dir for _, (src_dir,) in calls] == expected_paths


def test_target_without_imports_or_includes(tree):
    result = walk(tree, {"top": ""})
    assert shape(result) == shape({"top": empty_outline(),
                                   "#namespace_mapping": {"included_c_exts": []}})


def test_includes_collected_once_in_first_seen_order(tree):
    result = walk(tree, {
        "top": "include   ce_b  \ninclude ce_a\nimport left as l\nimport right as r\n",
        "left": "include ce_c\ninclude ce_a\n",
        "right": "include ce_d\ninclude ce_b\ninclude ce_d\n",
    })
    # Visiting order: top, right, left.
    assert result["#namespace_mapping"] == {"included_c_exts": ["ce_b", "ce_a", "ce_d", "ce_c"]}
    assert list(result["top"]["includes"].items()) == [("ce_b", 1), ("ce_a", 1)]
    assert list(result["right"]["includes"].items()) == [("ce_d", 1), ("ce_b", 1)]


def test_a_second_walk_reads_everything_again(tree):
    root = tree({"top": "import b as b\n", "b": "fxn f() -> int:\n    return 1\n"})
    first = outline_reader.select_code_skeletons("top", root)
    with open(os.path.join(root, "b.zrv"), "w") as f:
        f.write("fxn g() -> dbl:\n    return 1\n")
    second = outline_reader.select_code_skeletons("top", root)
    assert list(first["b"]["functions"]) == ["f"]
    assert list(second["b"]["functions"]) == ["g"]


MODEL = {
    "top": """\
        include ce_io
        import geo.shapes as shapes
        import geo.points as pts

        # a comment line
        class Circle(  shapes.Shape ):
            fxn __members__:
                radius: dbl
                center :  pts.Point
                tags: vec[ str ]
            fxn __init__(radius: dbl):
                self.radius = radius
            fxn __init__(r: dbl, c: pts.Point):
                self.radius = r
            fxn __deinit__():
                pass
            fxn area() -> dbl:
                return 1.0
            fxn __str__() -> str:
                return ""
        fxn unit(r: dbl) -> Circle:
            return Circle(r)
        fxn table(a: hmap[str, shapes.Shape], b: smap[int, vec[Circle]]) -> tupl[int, pts.Point]:
            return 0
        fxn apply(f: fxn[[int, Circle], shapes.Shape], h: ce_handle) -> fxn[[], void]:
            return f
        """,
    "geo.shapes": """\
        class Shape:
            fxn __members__:
                name: str
        """,
    "geo.points": "class Point:\n    fxn __members__:\n        x: dbl\n",
}


def test_full_outline_of_a_module(tree):
    result = walk(tree, MODEL)
    assert list(result) == ["top", "geo.points", "geo.shapes", "#namespace_mapping"]
    top = result["top"]
    expected = {
        "includes": {"ce_io": 1},
        "imports": {"alias_map": {"shapes": "geo.shapes", "pts": "geo.points"}},
        "ordered_L0_statements": top["ordered_L0_statements"],
        "classes": {
            "Circle": class_def(
                inherits="shapes.Shape",
                functions={"area": fxn_def([], [], "dbl"), "__str__": fxn_def([], [], "str")},
                members={"radius": {"type": "dbl"}, "center": {"type": "geo.points|Point"},
                         "tags": {"type": "vec[str]"}},
                constructors=[[["radius", "dbl"]], [["r", "dbl"], ["c", "geo.points|Point"]]],
                destructors=[[]],
            ),
        },
        "functions": {
            "unit": fxn_def(["r"], ["dbl"], "top|Circle"),
            "table": fxn_def(["a", "b"], ["hmap[str, geo.shapes|Shape]", "smap[int, vec[top|Circle]]"],
                             "tupl[int, geo.points|Point]"),
            "apply": fxn_def(["f", "h"], ["fxn[[int, top|Circle], geo.shapes|Shape]", "ce_handle"],
                             "fxn[[], void]"),
        },
        "variables": {},
    }
    assert shape(top) == shape(expected)
    assert result["geo.shapes"]["classes"] == {"Shape": class_def(members={"name": {"type": "str"}})}


def test_ordered_statements_are_the_parsers_own_class_and_fxn_records(tree, monkeypatch):
    seen = []
    real = parser.read_scope

    def read_scope(code, index, scope):
        result = real(code, index, scope)
        seen.append(result[0])
        return result

    monkeypatch.setattr(outline_reader.parser, "read_scope", read_scope)
    result = walk(tree, {"top": "include ce_x\nimport b as b\nclass A:\n    fxn f() -> int:\n        x\n"
                                "fxn g() -> int:\n    y\n", "b": ""})
    ordered = result["top"]["ordered_L0_statements"]
    assert [item["type"] for item in ordered] == ["class", "fxn"]
    assert ordered[0] is seen[0][2] and ordered[1] is seen[0][3]
    assert result["b"]["ordered_L0_statements"] == []


def test_repeated_names_keep_the_first_place_and_the_later_value(tree):
    result = walk(tree, {"top": """\
        class A:
            fxn __members__:
                x: int
        class B:
            fxn __members__:
                y: int
        class A(Base):
            fxn __members__:
                z: dbl
                w: int
                z: str
            fxn __members__:
                v: char
            fxn m() -> int:
                1
            fxn m(a: int) -> dbl:
                2
        fxn f() -> int:
            1
        fxn g() -> int:
            1
        fxn f(a: str) -> str:
            1
        """})
    top = result["top"]
    assert list(top["classes"]) == ["A", "B"]
    # Only the later class A remains: its second members block, its later method.
    assert shape(top["classes"]["A"]) == shape(class_def(
        inherits="Base", functions={"m": fxn_def(["a"], ["int"], "dbl")}, members={"v": {"type": "char"}}))
    assert shape(top["functions"]) == shape({"f": fxn_def(["a"], ["str"], "str"),
                                             "g": fxn_def([], [], "int")})


# ---- source cleaning -------------------------------------------------------------------------


@pytest.mark.parametrize("raw, cleaned", [
    (b"", ""),
    (b"\n", "\n"),
    (b"a", "a\n"),
    (b"a\n", "a\n"),
    (b"a\nb", "a\nb\n"),
    (b"  \t \nx\n", "\nx\n"),
    (b"# top\n    # indented comment\n\tx = 1  # trailing\n", "\n\n\tx = 1  # trailing\n"),
    (b"a\r\nb\rc\n", "a\nb\nc\n"),
    (b"  code  \n", "  code  \n"),
    (b"a\n\n\nb\n", "a\n\n\nb\n"),
    # Other line boundaries that splitlines knows also end a line.
    ("a\u2028b\x0cc\n".encode(), "a\nb\nc\n"),
])
def test_fmt_code(tmp_path, raw, cleaned):
    path = tmp_path / "m.zrv"
    path.write_bytes(raw)
    assert outline_reader.fmt_code(str(path)) == cleaned


def test_fmt_code_accepts_a_path_object_and_raises_the_hosts_errors(tmp_path):
    path = tmp_path / "m.zrv"
    path.write_text("x\n")
    assert outline_reader.fmt_code(path) == "x\n"
    with pytest.raises(FileNotFoundError):
        outline_reader.fmt_code(str(tmp_path / "absent.zrv"))
    with pytest.raises(IsADirectoryError):
        outline_reader.fmt_code(str(tmp_path))
    with pytest.raises(TypeError):
        outline_reader.fmt_code(None)


def test_fmt_code_goes_through_the_hosts_open(tmp_path, monkeypatch):
    import io
    opened = []

    def fake_open(path, mode):
        opened.append((path, mode))
        return io.StringIO("  # c\nline\n")

    monkeypatch.setattr(builtins, "open", fake_open)
    assert outline_reader.fmt_code("anything") == "\nline\n"
    assert opened == [("anything", "r")]


# ---- top-level order ---------------------------------------------------------------------------


ORDER_ERRORS = [
    ("import a as a\ninclude ce_x\n",
     (["code structure error in module: top", "statement type: include must precede statement type: import"], "top")),
    ("fxn f() -> int:\n    1\nclass A:\n    fxn g() -> int:\n        1\n",
     (["code structure error in module: top", "statement type: class must precede statement type: fxn"], "top")),
    ("class A:\n    fxn g() -> int:\n        1\nimport a as a\n",
     (["code structure error in module: top", "statement type: import must precede statement type: class"], "top")),
    ("include ce_x\nx: int = 5\n",
     (["code structure error", "item instruction in global scope is not allowed.", "line: x: int = 5"], "top")),
]


@pytest.mark.parametrize("source, args", ORDER_ERRORS)
def test_order_error_ends_the_walk_with_a_traceback_and_no_path(tree, capsys, source, args):
    with pytest.raises(SystemExit) as info:
        walk(tree, {"top": source, "a": ""})
    assert info.value.code == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert "UserError" in err
    assert args[0][-1] in err
    # The user error is the exception being handled when the exit is raised.
    assert isinstance(info.value.__context__, UserError)
    assert info.value.__context__.args == args


@pytest.mark.parametrize("source, args", ORDER_ERRORS)
def test_order_check_reports_through_the_error_service(source, args):
    items, _ = parser.read_scope(source, 0, 0)
    with pytest.raises(UserError) as info:
        outline_reader.assert_code_topology("top", items)
    assert info.value.args == args


@pytest.mark.parametrize("types", [
    [], ["include", "include", "import", "class", "class", "fxn", "fxn", "fxn"], ["fxn"], ["include", "fxn"],
])
def test_order_check_passes_non_decreasing_stages(types):
    items = [{"type": t, "expression": t} for t in types]
    assert outline_reader.assert_code_topology("m", items) is None


def test_a_bad_module_deep_in_the_tree_stops_the_walk(tree, capsys):
    with pytest.raises(SystemExit):
        walk(tree, {"top": "import b as b\n", "b": "import c as c\n", "c": "import x as x\ninclude ce_y\n"})
    assert capsys.readouterr().out == ""


# ---- module list and import/include/variable readers ----------------------------------------------


def imp(expression):
    return {"type": "import", "expression": expression}


@pytest.mark.parametrize("expressions, modules", [
    ([], []),
    (["import a.b as m"], ["a.b"]),
    (["import   a.b   as   m  "], ["a.b"]),
    (["import a as x", "import a as y", "import a as x"], ["a", "a", "a"]),
    (["import  as m"], [""]),
])
def test_select_modules_to_read(expressions, modules):
    items = [{"type": "include", "expression": "include q"}] + [imp(e) for e in expressions]
    assert outline_reader.select_modules_to_read(items) == modules


@pytest.mark.parametrize("expression", ["import a.b", "import a as b as m", "import a\tas m", "import"])
def test_malformed_import(tree, capsys, expression):
    with pytest.raises(UserError) as info:
        outline_reader.select_modules_to_read([imp(expression)])
    assert info.value.args == (["invalid import statement", "import statement must be formatted as:",
                                "import {module_name} as {module_alias}"],)
    with pytest.raises(AssertionError):
        outline_reader.read_import_to_skeleton(imp(expression), empty_outline(), "m")
    with pytest.raises(SystemExit):
        walk(tree, {"top": expression + "\n"})
    assert "invalid import statement" in capsys.readouterr().err


def test_import_and_include_readers():
    outline = empty_outline()
    for expression in ["import a.b as m", "import c as m", "import c as n"]:
        outline_reader.read_import_to_skeleton(imp(expression), outline, "x")
    for expression in ["include   ce_z  ", "include ce_a", "include ce_z", "include"]:
        assert outline_reader.read_include_to_skeleton({"expression": expression}, outline, "x") is None
    assert list(outline["imports"]["alias_map"].items()) == [("m", "c"), ("n", "c")]
    assert list(outline["includes"].items()) == [("ce_z", 1), ("ce_a", 1), ("", 1)]


@pytest.mark.parametrize("expression, recorded", [
    ("x: int = 5", {"x": "int"}),
    ("x: vec[int] = []", {"x": "vec[int]"}),
    ("x: int = a == b", {"x": "int"}),
    ("  y :  hmap[str, int]  = {}", {"y": "hmap[str, int]"}),
    ("x = 5", {}),
    ("x: int", {}),
    ("a: b: d = 1", {}),
    ("a-b: int = 1", {}),
    (": int = 1", {"": "int"}),
    ("1x: int = 1", {"1x": "int"}),
    ("é: int = 1", {"é": "int"}),
])
def test_variable_reader(expression, recorded):
    items = [{"type": "instruction", "expression": expression}]
    outline = outline_reader.format_L0_skeleton(items, "m")
    assert outline["variables"] == recorded


def test_variable_declared_twice_keeps_the_later_type():
    items = [{"type": "instruction", "expression": e} for e in ("a: int = 1", "b: str = 1", "a: dbl = 2")]
    outline = outline_reader.format_L0_skeleton(items, "m")
    assert list(outline["variables"].items()) == [("a", "dbl"), ("b", "str")]


# ---- outline assembly --------------------------------------------------------------------------


def test_format_L0_skeleton_of_an_empty_list():
    assert shape(outline_reader.format_L0_skeleton([], "m")) == shape(empty_outline())


@pytest.mark.parametrize("types, start", [
    ([], None), (["include", "import"], None), (["include", "class", "fxn"], 1), (["fxn", "class"], 0),
    (["instruction", "import", "fxn", "include"], 2),
])
def test_read_ordered_L0_statements(types, start):
    items = [{"type": t} for t in types]
    tail = outline_reader.read_ordered_L0_statements(items)
    assert tail == ([] if start is None else items[start:])
    assert all(a is b for a, b in zip(tail, items[start or 0:]))


def test_unknown_item_type_is_a_missing_router_key():
    with pytest.raises(KeyError):
        outline_reader.format_L0_skeleton([{"type": "while", "expression": "while x:"}], "m")


def test_read_L0_skeleton_returns_modules_and_outline():
    items = [imp("import a as a"), imp("import b as b")]
    modules, outline = outline_reader.read_L0_skeleton("m", items)
    assert modules == ["a", "b"]
    assert outline["imports"]["alias_map"] == {"a": "a", "b": "b"}


@pytest.mark.parametrize("skeletons, raises", [
    ([], False),
    ([[{"type": "import"}], []], False),
    ([[{"type": "fxn", "name": "main"}], [{"type": "fxn", "name": "f"}]], False),
    ([[{"type": "fxn", "name": "main"}], [{"type": "fxn", "name": "main"}]], True),
    ([[{"type": "fxn", "name": "main"}, {"type": "fxn", "name": "main"}]], True),
    ([[{"type": "class", "name": "main"}, {"type": "fxn", "name": "main"}]], False),
])
def test_assert_single_main(skeletons, raises):
    if not raises:
        assert outline_reader.assert_single_main(iter(skeletons)) is None
        return
    with pytest.raises(UserError) as info:
        outline_reader.assert_single_main(skeletons)
    assert info.value.args == (["code structure error", "module contains multiple main methods",
                                "one only main method is allowed"],)


# ---- class readers ------------------------------------------------------------------------------


def class_item(body, inherits=""):
    items, _ = parser.read_scope("class A(%s):\n" % inherits + textwrap.indent(textwrap.dedent(body), "    "), 0, 0)
    return items[0]


def read_class(body, inherits="", outline=None):
    outline = outline if outline is not None else empty_outline()
    outline_reader.read_class_to_skeleton(class_item(body, inherits), outline, "m")
    return outline["classes"]["A"]


def test_empty_class_and_base_whitespace():
    item = {"type": "class", "name": "A", "inherits": "  geo.Shape \t", "statements": []}
    outline = empty_outline()
    outline_reader.read_class_to_skeleton(item, outline, "m")
    assert shape(outline["classes"]) == shape({"A": class_def(inherits="geo.Shape")})


def test_special_names_never_become_methods():
    cd = read_class("""\
        fxn __members__(x: int) -> int:
            y: int
        fxn __init__():
            1
        fxn __deinit__():
            1
        fxn __call__() -> int:
            1
        """)
    assert list(cd["functions"]) == ["__call__"]
    assert cd["members"] == {"y": {"type": "int"}}
    assert cd["constructors"] == [[]] and cd["destructors"] == [[]]


@pytest.mark.parametrize("line, members", [
    ("x:int", {"x": {"type": "int"}}),
    ("  x  :  int  ", {"x": {"type": "int"}}),
    (": int", {"": {"type": "int"}}),
    ("p: Local", {"p": {"type": "m|Local"}}),
    ("p: tupl[ int , ce_thing ]", {"p": {"type": "tupl[int, ce_thing]"}}),
])
def test_member_lines(line, members):
    statement = {"name": "__members__", "statements": [{"type": "instruction", "expression": line}]}
    outline = empty_outline()
    outline["classes"]["A"] = class_def(members={"old": {"type": "int"}})
    outline_reader.read_class_members_to_skeleton("A", statement, outline, "m")
    assert outline["classes"]["A"]["members"] == members


@pytest.mark.parametrize("line", ["x int", "x: int: y", "x"])
def test_malformed_member_line(line):
    statement = {"statements": [{"type": "instruction", "expression": line}]}
    outline = empty_outline()
    outline["classes"]["A"] = class_def()
    with pytest.raises(UserError) as info:
        outline_reader.read_class_members_to_skeleton("A", statement, outline, "m")
    assert info.value.args == (["invalid class member statement", "class member statement must be formatted as:",
                                "{member_name}: {member_type}"],)


def test_malformed_member_line_is_reported_before_the_type_reader_is_looked_up(monkeypatch):
    class Unreadable:
        def __getattr__(self, name):
            raise AssertionError("signature_reader." + name + " was read")

    monkeypatch.setattr(outline_reader, "signature_reader", Unreadable())
    statement = {"statements": [{"type": "instruction", "expression": "x int"}]}
    outline = empty_outline()
    outline["classes"]["A"] = class_def()
    with pytest.raises(UserError):
        outline_reader.read_class_members_to_skeleton("A", statement, outline, "m")


def test_member_line_of_another_kind_fails_the_assertion():
    statement = {"statements": [{"type": "fxn", "expression": "x: int"}]}
    outline = empty_outline()
    outline["classes"]["A"] = class_def()
    with pytest.raises(AssertionError):
        outline_reader.read_class_members_to_skeleton("A", statement, outline, "m")


def test_under_O_the_reader_assertions_are_skipped():
    script = textwrap.dedent("""\
        import lib_py_parse.outline_reader as o
        outline = {"classes": {"A": {"members": {}}}, "imports": {"alias_map": {}}}
        st = {"statements": [{"expression": "x: int"}]}
        o.read_class_members_to_skeleton("A", st, outline, "m")
        print(outline["classes"]["A"]["members"])
        try:
            o.read_import_to_skeleton({"expression": "import a"}, outline, "m")
        except ValueError as e:
            print("ValueError")
        """)
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True).stdout
    assert out == "{'x': {'type': 'int'}}\nValueError\n"


def test_member_class_of_an_unknown_alias_is_a_key_error():
    statement = {"statements": [{"type": "instruction", "expression": "x: nope.T"}]}
    outline = empty_outline()
    outline["classes"]["A"] = class_def()
    with pytest.raises(KeyError):
        outline_reader.read_class_members_to_skeleton("A", statement, outline, "m")


# ---- constructor and destructor readers ---------------------------------------------------------------


@pytest.mark.parametrize("headers, kept", [
    (["(a: int)", "(b: str)"], 2),
    (["(a: int)", "(a: str)"], 2),
    (["(a: int)", "(a: int, b: str)"], 2),
    (["(a: int, b: str)", "(a: int)"], 2),
    (["(a: int)", "(b: dbl)", "(c: str)"], 3),
])
def test_distinct_constructors_are_all_kept(headers, kept):
    body = "".join("fxn __init__%s:\n    1\nfxn __deinit__%s:\n    1\n" % (h, h) for h in headers)
    cd = read_class(body)
    assert len(cd["constructors"]) == kept and len(cd["destructors"]) == kept


@pytest.mark.parametrize("kind", ["__init__", "__deinit__"])
@pytest.mark.parametrize("headers, form", [
    (["(a: int)", "(b: int)"], "A(int)"),
    (["()", "()"], "A()"),
    (["(a: vec[int], b: Local)", "(x: vec[ int ], y: Local)"], "A(vec[int], m|Local)"),
    (["(a: int)", "(b: str)", "(c: int)"], "A(int)"),
])
def test_duplicate_constructor_or_destructor(kind, headers, form):
    word = "constructor" if kind == "__init__" else "destructor"
    key = word + "s"
    outline = empty_outline()
    outline["classes"]["A"] = class_def()
    for header in headers[:-1]:
        getattr(outline_reader, "read_%s_to_skeleton" % word)("A", {"arguments": header}, outline, "m")
    before = [list(e) for e in outline["classes"]["A"][key]]
    with pytest.raises(UserError) as info:
        getattr(outline_reader, "read_%s_to_skeleton" % word)("A", {"arguments": headers[-1]}, outline, "m")
    assert info.value.args == (["class A has a duplicate " + word, "duplicate %s of form: %s" % (word, form)],)
    assert outline["classes"]["A"][key] == before


def test_duplicate_constructor_through_the_walk(tree, capsys):
    with pytest.raises(SystemExit) as info:
        walk(tree, {"top": "class P:\n    fxn __init__(a: int):\n        1\n    fxn __init__(b: int):\n        1\n"})
    assert info.value.code == 1
    out, err = capsys.readouterr()
    assert out == "" and "class P has a duplicate constructor" in err


def test_constructor_and_destructor_lists_are_separate():
    cd = read_class("fxn __init__(a: int):\n    1\nfxn __deinit__(a: int):\n    1\n")
    assert cd["constructors"] == [[["a", "int"]]] and cd["destructors"] == [[["a", "int"]]]


def test_constructor_with_a_return_type_is_refused_before_any_duplicate_test():
    outline = empty_outline()
    outline["classes"]["A"] = class_def()
    with pytest.raises(UserError) as info:
        outline_reader.read_constructor_to_skeleton("A", {"arguments": "(a: int) -> int"}, outline, "m")
    assert info.value.args[0][0] == "invalid fxn argument declaration"


# ---- failures of the walk -----------------------------------------------------------------------------


def test_missing_module_reaches_the_caller_unchanged(tree, capsys):
    with pytest.raises(UserError) as info:
        walk(tree, {"top": "import b as b\n", "b": "import gone.mod as g\n"})
    assert info.value.args == (["module does not exist:", "module: gone.mod"],)
    assert capsys.readouterr() == ("", "")


def test_parse_failure_prints_traceback_then_path(tree, capsys):
    root = tree({"top": "import b as b\n", "b": "import c as c\n", "c": "fxn f() -> int:\n  bad\n"})
    with pytest.raises(SystemExit) as info:
        outline_reader.select_code_skeletons("top", root)
    assert info.value.code == 1
    out, err = capsys.readouterr()
    assert out == root + "/c.zrv\n"
    assert "ParseError" in err and "bad indentation" in err
    assert isinstance(info.value.__context__, parser.ParseError)


@pytest.mark.parametrize("result", [
    ([], 0, 0), ([],), None, 5,
])
def test_parser_result_that_is_not_a_pair_is_a_parse_failure(tree, capsys, monkeypatch, result):
    monkeypatch.setattr(parser, "read_scope", lambda code, index, scope: result)
    root = tree({"top": ""})
    with pytest.raises(SystemExit) as info:
        outline_reader.select_code_skeletons("top", root)
    assert info.value.code == 1
    out, err = capsys.readouterr()
    assert out == root + "/top.zrv\n" and err


def test_parser_without_read_scope_is_a_parse_failure(tree, capsys, monkeypatch):
    monkeypatch.delattr(parser, "read_scope")
    with pytest.raises(SystemExit):
        walk(tree, {"top": ""})
    assert capsys.readouterr().out.endswith("top.zrv\n")


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit(7), GeneratorExit])
def test_exceptions_outside_the_exception_class_pass_unchanged(tree, capsys, monkeypatch, exc):
    def read_scope(code, index, scope):
        raise exc

    monkeypatch.setattr(parser, "read_scope", read_scope)
    expected = exc if isinstance(exc, type) else type(exc)
    with pytest.raises(expected) as info:
        walk(tree, {"top": ""})
    if isinstance(exc, SystemExit):
        assert info.value is exc
    assert not hasattr(info.value, "__notes__")
    assert capsys.readouterr() == ("", "")


def test_user_errors_outside_the_exception_class_reach_the_caller(tree, capsys, monkeypatch):
    class Fatal(BaseException):
        pass

    class Service:
        @staticmethod
        def raise_exception_ue_cm(error_msgs, current_module):
            raise Fatal(error_msgs, current_module)

    monkeypatch.setattr(outline_reader, "exceptions", Service)
    with pytest.raises(Fatal) as info:
        walk(tree, {"top": "import a as a\ninclude ce_x\n", "a": ""})
    assert not hasattr(info.value, "__notes__")
    assert capsys.readouterr() == ("", "")


def test_unreadable_source_reaches_the_caller(tree, tmp_path, capsys):
    os.mkdir(tmp_path / "dir.zrv")
    with pytest.raises(IsADirectoryError):
        outline_reader.select_code_skeletons("dir", str(tmp_path))
    (tmp_path / "bin.zrv").write_bytes(b"\xff\xfe\x00bad")
    with pytest.raises(UnicodeDecodeError):
        outline_reader.select_code_skeletons("bin", str(tmp_path))
    assert capsys.readouterr() == ("", "")


def test_without_a_builtin_exit_the_walk_still_ends_with_status_1(tree, capsys, monkeypatch):
    monkeypatch.delattr(builtins, "exit")
    with pytest.raises(SystemExit) as info:
        walk(tree, {"top": "x: int = 1\n"})
    assert info.value.code == 1


def test_exit_is_the_hosts_builtin(tree, monkeypatch, capsys):
    calls = []

    def fake_exit(code):
        calls.append(code)
        raise SystemExit(code)

    monkeypatch.setattr(builtins, "exit", fake_exit)
    with pytest.raises(SystemExit):
        walk(tree, {"top": "x: int = 1\n"})
    # An exit that returns does not let the walk carry on either.
    monkeypatch.setattr(builtins, "exit", calls.append)
    with pytest.raises(SystemExit) as info:
        walk(tree, {"top": "x: int = 1\n"})
    assert info.value.code == 1
    assert calls == [1, 1]


def test_error_service_that_returns_still_ends_the_walk(tree, capsys, monkeypatch):
    class Service:
        @staticmethod
        def raise_exception_ue(error_msgs):
            return None

    monkeypatch.setattr(outline_reader, "exceptions", Service)
    with pytest.raises(RuntimeError):
        outline_reader.select_modules_to_read([imp("import a")])
    with pytest.raises(SystemExit):
        walk(tree, {"top": "import a\n"})
    assert "RuntimeError" in capsys.readouterr().err


# ---- notes on walk failures ------------------------------------------------------------------------
# A failure inside a module carries a note (3.11+) naming the module, its file
# and the statement; the table of failing variants of the example program
# covers each kind of failure, these the odd cases.

NOTES = pytest.mark.skipif(sys.version_info < (3, 11), reason="the host keeps no exception notes")
BOM_NOTE = "the file starts with a byte-order mark (U+FEFF); save it without one"


def ends(walk_call):
    """The exception that ended a walk (the one a SystemExit reports), and its notes."""
    try:
        walk_call()
    except SystemExit as e:
        failure = e.__context__
    except Exception as e:  # noqa: BLE001 - the failure is the subject
        failure = e
    else:
        pytest.fail("the walk returned")
    return failure, getattr(failure, "__notes__", None)


def utf8_default():
    import codecs
    import locale
    if codecs.lookup(locale.getpreferredencoding(False)).name != "utf-8":
        pytest.skip("the default encoding is not UTF-8")


@NOTES
@pytest.mark.parametrize("source, cls, lines", [
    # The parser fails on the first line: the path is printed, the note
    # cannot name a statement but knows the file starts with a mark.
    ("\ufefffxn main() -> int:\n    return 0\n", parser.ParseError, [BOM_NOTE]),
    ("\ufeffimport a as a\n", UserError, ["statement: '\\ufeffimport a as a'", BOM_NOTE]),
    # U+FEFF at the start of a later line is no byte-order mark: the repr shows it.
    ("import a as a\n\ufeffinclude ce_x\n", UserError, ["statement: '\\ufeffinclude ce_x'"]),
])
def test_byte_order_mark_notes(tree, capsys, source, cls, lines):
    utf8_default()
    root = tree({"top": source, "a": ""})
    failure, notes = ends(lambda: outline_reader.select_code_skeletons("top", root))
    assert type(failure) is cls
    assert notes == ["\n".join([f"in module top, file {root}/top.zrv", *lines])]
    assert notes[0] in capsys.readouterr().err


@pytest.mark.parametrize("modules, target, missing, importer_note", [
    ({}, "gone", "gone", []),
    ({"top": "import b as b\n", "b": "import gone.mod as g\n"}, "top", "gone/mod",
     ["in module b, file {root}/b.zrv\nstatement: 'import gone.mod as g'"]),
])
def test_a_missing_module_names_the_path_looked_for(tree, modules, target, missing, importer_note):
    """The locator's note, then the walk's for an imported module; none before 3.11."""
    root = tree(modules)
    failure, notes = ends(lambda: outline_reader.select_code_skeletons(target, root))
    assert type(failure) is UserError and len(failure.args[0]) == 2
    expected = [f"looked for {root}/{missing}.zrv"] + [n.format(root=root) for n in importer_note]
    assert notes == (expected if sys.version_info >= (3, 11) else None)


def test_readers_called_outside_a_walk_add_no_note(capsys):
    item = {"type": "fxn", "expression": "fxn f(a: q.B) -> int:", "name": "f", "arguments": "(a: q.B) -> int"}
    failure, notes = ends(lambda: outline_reader.read_L0_skeleton("m", [item]))
    assert type(failure) is KeyError and notes is None


@NOTES
def test_a_statement_record_without_its_text_still_gets_module_and_file(tree, monkeypatch):
    monkeypatch.setattr(parser, "read_scope", lambda code, index, scope: ([{"type": "fxn", "name": "f"}], 0))
    root = tree({"top": ""})
    failure, notes = ends(lambda: outline_reader.select_code_skeletons("top", root))
    assert failure.args == ("arguments",)
    assert notes == [f"in module top, file {root}/top.zrv"]


@NOTES
def test_a_failure_handled_inside_the_walk_leaves_no_trace_in_a_later_note(tree, monkeypatch):
    """A patched reader that catches a failure of its own: the next failure
    names only its own statement."""
    real = outline_reader.read_fxn_to_skeleton
    bad_class = {"type": "class", "expression": "class X:", "name": "X", "inherits": "",
                 "statements": [{"name": "__members__", "arguments": "", "expression": "fxn __members__:",
                                 "statements": [{"type": "instruction", "expression": "y: hmap[int]"}]}]}

    def read_fxn(item, module_L0_skeleton, current_module):
        try:
            outline_reader.read_class_to_skeleton(bad_class, module_L0_skeleton, current_module)
        except AssertionError:
            pass
        return real(item, module_L0_skeleton, current_module)

    monkeypatch.setattr(outline_reader, "read_fxn_to_skeleton", read_fxn)
    root = tree({"top": "fxn f() -> int:\n    1\nfxn g(a: hmap[int]) -> int:\n    1\n"})
    failure, notes = ends(lambda: outline_reader.select_code_skeletons("top", root))
    assert type(failure) is AssertionError
    assert notes == [f"in module top, file {root}/top.zrv\nstatement: 'fxn g(a: hmap[int]) -> int:'"]


@pytest.mark.parametrize("call", [
    lambda: outline_reader.assert_code_topology("m", None),
    lambda: outline_reader.assert_code_topology("m", [None]),
    lambda: outline_reader.assert_code_topology("m", [{"type": ["unhashable"]}]),
    lambda: outline_reader.assert_code_topology("m", [{"type": 5, "expression": "x"}]),
    lambda: outline_reader.select_modules_to_read([{"type": "import", "expression": 7}]),
    lambda: outline_reader.format_L0_skeleton([{"type": "fxn", "name": "f"}], "m"),
    lambda: outline_reader.format_L0_skeleton(5, "m"),
    lambda: outline_reader.read_class_to_skeleton({"statements": [], "name": "A", "inherits": None},
                                                  empty_outline(), "m"),
    lambda: outline_reader.read_class_to_skeleton({"statements": [{}], "name": "A", "inherits": ""},
                                                  empty_outline(), "m"),
    lambda: outline_reader.read_constructor_to_skeleton("A", {"arguments": "()"}, {}, "m"),
    lambda: outline_reader.read_fxn_to_skeleton({"name": "f", "arguments": "(a: int) -> int"}, None, "m"),
    lambda: outline_reader.read_include_to_skeleton({"expression": None}, empty_outline(), "m"),
    lambda: outline_reader.select_code_skeletons(None, None),
    lambda: outline_reader.fmt_code(3.5),
])
def test_bad_input_raises_a_host_exception(call):
    with pytest.raises(Exception):
        call()


# ---- late binding ---------------------------------------------------------------------------------


def test_patches_through_either_name_are_seen_by_the_walk(tree, monkeypatch):
    import lib_zrv_parse.outline_reader as second
    monkeypatch.setattr(second, "fmt_code", lambda src_dir: "fxn only() -> int:\n    1\n")
    result = walk(tree, {"top": "import never as n\n"})
    assert list(result) == ["top", "#namespace_mapping"]
    assert list(result["top"]["functions"]) == ["only"]


def test_patched_reader_is_called_from_the_router(tree, monkeypatch):
    calls = []
    monkeypatch.setattr(outline_reader, "read_fxn_to_skeleton",
                        lambda item, module_L0_skeleton, current_module: calls.append((item["name"], current_module)))
    result = walk(tree, {"top": "fxn f() -> int:\n    1\nfxn g() -> int:\n    1\n"})
    assert calls == [("f", "top"), ("g", "top")]
    assert result["top"]["functions"] == {}


def test_patched_signature_service_and_reader_are_seen(tree, monkeypatch):
    ss = outline_reader.signature_service
    sr = outline_reader.signature_reader
    monkeypatch.setattr(ss, "resolve_func_type_from_arguments_msa",
                        lambda arguments, module_L0_skeleton, current_module: (["p"], ["T"], arguments))
    monkeypatch.setattr(sr, "fmt_type_module_space_aware_module_L0_skeleton",
                        lambda t, current_module, module_L0_skeleton: "<%s>" % t)
    result = walk(tree, {"top": "class A:\n    fxn __members__:\n        x: int\n"
                                "    fxn m() -> int:\n        1\nfxn f(a: b) -> c:\n    1\n"})
    assert result["top"]["functions"] == {"f": fxn_def(["p"], ["T"], "(a: b) -> c")}
    assert result["top"]["classes"]["A"]["members"] == {"x": {"type": "<int>"}}
    assert result["top"]["classes"]["A"]["functions"] == {"m": fxn_def(["p"], ["T"], "() -> int")}


def test_patched_read_L0_skeleton_result_is_unpacked(tree, monkeypatch):
    monkeypatch.setattr(outline_reader, "read_L0_skeleton",
                        lambda current_module, item_skeleton: (["b"] if current_module == "top" else [], {"m": 1}))
    result = walk(tree, {"top": "", "b": ""})
    assert result == {"top": {"m": 1}, "b": {"m": 1}, "#namespace_mapping": {"included_c_exts": []}}
