"""outline_condenser: alias inversion, type condensing and the end-to-end road."""
import json
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import outcome, type_texts

from lib_zrv_parse import outline_condenser as oc

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN = HERE / "golden"

APP_RIM = {"app.main": {"geo.shapes": "shapes"}}


# --------------------------------------------------------------------------- module


def test_importing_prints_nothing():
    code = "import lib_zrv_parse.outline_condenser"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout == "" and run.stderr == ""


# --------------------------------------------------------------------------- map_rel_type


@pytest.mark.parametrize(
    "abs_type, expected",
    [
        ("geo.shapes|Circle", "shapes.Circle"),
        ("app.main|Node", "Node"),
        ("vec[geo.shapes|Circle]", "vec[shapes.Circle]"),
        ("hmap[app.main|Node,geo.shapes|Circle]", "hmap[Node, shapes.Circle]"),
        ("smap[int, geo.shapes|Circle]", "smap[int, shapes.Circle]"),
        ("tupl[app.main|Node,app.main|Node]", "tupl[Node, Node]"),
        ("fxn[[geo.shapes|Circle],app.main|Node]", "fxn[[shapes.Circle], Node]"),
        ("fxn [[ geo.shapes | Circle ], app.main|Node ]", "fxn[[shapes.Circle], Node]"),
        ("int", "int"),
        ("ce_vector", "ce_vector"),
    ],
)
def test_map_rel_type_writes_the_type_as_the_module_does(abs_type, expected):
    assert oc.map_rel_type(abs_type, "app.main", APP_RIM) == expected


def test_map_rel_type_failures():
    with pytest.raises(KeyError):
        oc.map_rel_type("other.mod|Thing", "app.main", APP_RIM)
    with pytest.raises(Exception, match="could not parse type: geo.shapes.Circle") as info:
        oc.map_rel_type("geo.shapes.Circle", "app.main", APP_RIM)
    assert type(info.value) is Exception
    # A module missing from the map still writes its own and primitive types.
    assert oc.map_rel_type("vec[lone|A]", "lone", {}) == "vec[A]"
    with pytest.raises(KeyError):
        oc.map_rel_type("geo.shapes|Circle", "lone", {})


def test_map_rel_type_goes_through_the_kind_relator_binding(monkeypatch):
    calls = []

    class Relator:
        def compute_relative_type(self, abs_type, module, rim):
            calls.append(("compute", abs_type, module))
            return ("mod", "T")

        def reduce_rel_type(self, target, module, name, rim):
            calls.append(("reduce", target, module, name))
            return "done"

    monkeypatch.setattr(oc, "kind_relator", Relator())
    assert oc.map_rel_type("x|T", "app.main", APP_RIM) == "done"
    assert calls == [("compute", "x|T", "app.main"), ("reduce", "mod", "app.main", "T")]


# --------------------------------------------------------------------------- alias inversion


def outline(alias_map=None, classes=None, functions=None):
    return {
        "includes": {},
        "imports": {"alias_map": alias_map or {}},
        "ordered_L0_statements": [],
        "classes": classes or {},
        "functions": functions or {},
        "variables": {},
    }


def test_reverse_imports_map_inverts_every_module_in_order():
    skeleton = {
        "app.main": outline({"shapes": "geo.shapes", "p": "geo.points", "s2": "geo.shapes"}),
        "#namespace_mapping": {"included_c_exts": ["ce_io"]},
        "": outline({"x": "y"}),
        "geo.shapes": outline(),
    }
    rim = oc.select_reverse_imports_map(skeleton)
    assert rim == {"app.main": {"geo.shapes": "s2", "geo.points": "p"}, "geo.shapes": {}}
    assert list(rim) == ["app.main", "geo.shapes"]
    assert list(rim["app.main"]) == ["geo.shapes", "geo.points"]  # first place kept


def test_reverse_imports_map_missing_keys_raise_key_error():
    with pytest.raises(KeyError):
        oc.select_reverse_imports_map({"a": {"imports": {}}})


# --------------------------------------------------------------------------- condensing


def test_condense_fxn_rewrites_parameters_and_return_type():
    ids = ["c", "n"]
    fxn = {"fparam_ids": ids, "arguments": ["geo.shapes|Circle", "int"], "return_type": "app.main|Node"}
    out = oc.condense_fxn(fxn, "app.main", APP_RIM)
    assert out == {"fparam_ids": ["c", "n"], "arguments": ["shapes.Circle", "int"], "return_type": "Node"}
    assert list(out) == ["fparam_ids", "arguments", "return_type"]
    assert out["fparam_ids"] is ids
    empty = oc.condense_fxn({"fparam_ids": [], "arguments": [], "return_type": "void"}, "app.main", APP_RIM)
    assert empty == {"fparam_ids": [], "arguments": [], "return_type": "void"}


def test_condense_class_keeps_order_skips_reserved_names_and_leaves_inherits():
    method = {"fparam_ids": [], "arguments": [], "return_type": "geo.shapes|Circle"}
    class_def = {
        "inherits": "shapes.Shape",
        "functions": {"area": method, "#hidden": method, "": method, "b#ok": method},
        "members": {"r": {"type": "dbl", "extra": 1}, "#x": {"type": "int"}, "c": {"type": "geo.shapes|Circle"}},
        "constructors": [[["c", "geo.shapes|Circle"], ("n", "int")], []],
        "destructors": [[]],
    }
    out = oc.condense_class(class_def, "app.main", APP_RIM)
    assert list(out) == ["inherits", "functions", "members", "constructors", "destructors"]
    assert out["inherits"] == "shapes.Shape"
    assert list(out["functions"]) == ["area", "b#ok"]
    assert out["functions"]["area"]["return_type"] == "shapes.Circle"
    assert out["members"] == {"r": {"type": "dbl"}, "c": {"type": "shapes.Circle"}}
    assert out["constructors"] == [[["c", "shapes.Circle"], ["n", "int"]], []]
    assert out["destructors"] == [[]]


def test_condense_class_of_an_empty_class():
    empty = {"inherits": "", "functions": {}, "members": {}, "constructors": [], "destructors": []}
    assert oc.condense_class(empty, "m", {"m": {}}) == empty


@pytest.mark.parametrize(
    "class_def, error",
    [
        ({"functions": {}, "members": {}, "constructors": [], "destructors": []}, KeyError),
        ({"inherits": "", "functions": {}, "members": {}, "constructors": [[["a"]]], "destructors": []}, ValueError),
        ({"inherits": "", "functions": {}, "members": {"a": {}}, "constructors": [], "destructors": []}, KeyError),
    ],
)
def test_condense_class_failures(class_def, error):
    with pytest.raises(error):
        oc.condense_class(class_def, "m", {"m": {}})


def test_condensing_goes_through_the_module_namespace(monkeypatch):
    seen = []
    monkeypatch.setattr(oc, "map_rel_type", lambda t, m, r: seen.append(t) or "T")
    method = {"fparam_ids": ["a"], "arguments": ["int"], "return_type": "dbl"}
    class_def = {"inherits": "", "functions": {"f": method}, "members": {"x": {"type": "str"}},
                 "constructors": [[["a", "bool"]]], "destructors": []}
    out = oc.condense_class(class_def, "m", {})
    assert seen == ["int", "dbl", "str", "bool"]
    assert out["functions"]["f"] == {"fparam_ids": ["a"], "arguments": ["T"], "return_type": "T"}


# --------------------------------------------------------------------------- the walk's result


@pytest.fixture
def fake_walk(monkeypatch):
    """Replaces the module walk with one that hands back a given skeleton."""
    calls = []

    def install(skeleton):
        def select_code_skeletons(target_module, module_dir):
            calls.append((target_module, module_dir))
            return skeleton

        monkeypatch.setattr(oc.outline_reader, "select_code_skeletons", select_code_skeletons)
        return calls

    return install


def test_read_absolute_skeleton_hands_back_the_walk_result_itself(fake_walk):
    skeleton = {"a": outline(), "#namespace_mapping": {"included_c_exts": []}}
    calls = fake_walk(skeleton)
    assert oc.read_absolute_skeleton("a", "src") is skeleton
    assert calls == [("a", "src")]


def test_read_relative_skeleton_condenses_every_module_in_walk_order(fake_walk):
    fxn = {"fparam_ids": ["s"], "arguments": ["geo.shapes|Circle"], "return_type": "app.main|Node"}
    node = {"inherits": "shapes.Circle", "functions": {}, "members": {"c": {"type": "geo.shapes|Circle"}},
            "constructors": [], "destructors": []}
    skeleton = {
        "app.main": outline({"a": "geo.shapes", "b": "geo.shapes"}, {"Node": node, "#x": node}, {"f": fxn, "": fxn}),
        "#namespace_mapping": {"included_c_exts": ["ce_io"]},
        "geo.shapes": outline(),
    }
    calls = fake_walk(skeleton)
    result = oc.read_relative_skeleton("app.main", "src")
    assert calls == [("app.main", "src")]
    assert list(result) == ["app.main", "geo.shapes"]
    main = result["app.main"]
    assert list(main) == ["imports_map", "classes", "functions"]
    assert main["imports_map"] == {"a": "geo.shapes", "b": "geo.shapes"}
    assert main["classes"] == {"Node": {"inherits": "shapes.Circle", "functions": {},
                                        "members": {"c": {"type": "b.Circle"}},
                                        "constructors": [], "destructors": []}}
    assert main["functions"] == {"f": {"fparam_ids": ["s"], "arguments": ["b.Circle"], "return_type": "Node"}}
    assert result["geo.shapes"] == {"imports_map": {}, "classes": {}, "functions": {}}


def test_a_class_of_a_module_that_is_not_imported_is_a_key_error(fake_walk):
    fxn = {"fparam_ids": [], "arguments": [], "return_type": "far.away|Thing"}
    fake_walk({"app.main": outline(functions={"f": fxn})})
    with pytest.raises(KeyError):
        oc.read_relative_skeleton("app.main", "src")


# --------------------------------------------------------------------------- end to end


EXAMPLE = pathlib.Path(oc.__file__).resolve().parent / "example"


def test_bundled_program_condenses_to_the_golden_skeleton():
    result = oc.read_relative_skeleton("main", str(EXAMPLE))
    assert result == json.loads((GOLDEN / "bundled_example.json").read_text())


def test_p1_prints_the_bundled_skeleton_as_indented_json(capsys):
    assert oc.main() is None
    out = capsys.readouterr().out
    assert out == json.dumps(json.loads((GOLDEN / "bundled_example.json").read_text()), indent=4) + "\n"


def console_script():
    found = shutil.which("outline-condenser", path=sysconfig.get_path("scripts"))
    return found or shutil.which("outline-condenser")


@pytest.mark.skipif(console_script() is None, reason="the console script is not installed")
def test_console_script_prints_the_golden_json(tmp_path):
    run = subprocess.run([console_script()], capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == json.loads((GOLDEN / "bundled_example.json").read_text())
    assert run.stdout.startswith('{\n    "main": {\n        "imports_map": {')


def test_a_parse_error_ends_the_process_with_status_1(tmp_path):
    (tmp_path / "broken.zrv").write_text("fxn f(a: int) -> int\n    return a\n")
    code = (
        "import sys\n"
        "from lib_zrv_parse import outline_condenser as oc\n"
        "oc.read_relative_skeleton('broken', sys.argv[1])\n"
    )
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 1
    # The report names the exception, its line and what was expected, and
    # (where the host prints notes) the module and its file.
    assert "ParseError: line 1: expected ':'" in run.stderr
    assert str(tmp_path / "broken.zrv") in run.stdout
    if sys.version_info >= (3, 11):
        assert f"\nin module broken, file {tmp_path}/broken.zrv\n" in run.stderr


def test_condensing_keeps_no_references_to_its_keys():
    """Repeated calls leave the reference counts of the record keys as they were."""
    keys = [sys.intern(k) for k in ("fparam_ids", "arguments", "return_type", "inherits", "functions",
                                     "members", "type", "constructors", "destructors")]
    fxn = {"fparam_ids": ["a"], "arguments": ["int"], "return_type": "int"}
    cls = {"inherits": "", "functions": {"f": fxn}, "members": {"m": {"type": "int"}},
           "constructors": [[["a", "int"]]], "destructors": []}
    oc.condense_class(cls, "m", {})  # the first call may set up what it keeps for good
    before = [sys.getrefcount(k) for k in keys]
    for _ in range(100):
        oc.condense_class(cls, "m", {})
    assert [sys.getrefcount(k) for k in keys] == before



# --------------------------------------------------------------------------- repeated type texts

# A type text that reaches every kind of callee: the primitive set, the
# function-type reader, the bracket closure, the list split and the alias lookup.
REPEATED = "fxn[[geo.shapes|Circle, int], vec[geo.shapes|Circle]]"


def repeated_outline(alias, copies, functions=dict):
    fxn = {"fparam_ids": [], "arguments": [REPEATED] * copies, "return_type": REPEATED}
    member = {"type": REPEATED}
    cls = {"inherits": "", "functions": {"g": fxn}, "members": {"m": member},
           "constructors": [[("p", REPEATED)]], "destructors": []}
    return outline({alias: "geo.shapes"}, {"C": cls}, functions({"f": fxn}))


def test_each_module_writes_a_repeated_text_with_its_own_alias(fake_walk):
    fake_walk({"app.main": repeated_outline("shapes", 3), "app.other": repeated_outline("g", 2)})
    result = oc.read_relative_skeleton("app.main", "src")
    for module, alias, copies in [("app.main", "shapes", 3), ("app.other", "g", 2)]:
        text = f"fxn[[{alias}.Circle, int], vec[{alias}.Circle]]"
        record = result[module]
        assert record["functions"]["f"] == {"fparam_ids": [], "arguments": [text] * copies, "return_type": text}
        assert record["classes"]["C"]["functions"]["g"] == record["functions"]["f"]
        assert record["classes"]["C"]["members"] == {"m": {"type": text}}
        assert record["classes"]["C"]["constructors"] == [[["p", text]]]


@pytest.mark.parametrize(
    "owner, name",
    [
        ("oc", "map_rel_type"),
        ("kind_relator", "compute_relative_type"),
        ("kind_relator", "reduce_rel_type"),
        ("kind_relator", "read_args_ret_from_fxn_zorva_type"),
        ("text_scanner", "read_delimited_types"),
        ("text_scanner", "get_char_closure"),
        ("constants", "select_primitives"),
    ],
)
def test_a_patched_callee_is_called_for_every_copy_of_a_text(fake_walk, ordinary_road, owner, name):
    from lib_zrv_parse.helper import kind_relator

    module = {"oc": oc, "kind_relator": kind_relator, "text_scanner": kind_relator.text_scanner,
              "constants": kind_relator.constants}[owner]
    counts = []
    with ordinary_road(module, name) as calls:
        for copies in (1, 2, 3):
            fake_walk({"app.main": repeated_outline("shapes", copies), "app.other": repeated_outline("g", copies)})
            del calls[:]
            oc.read_relative_skeleton("app.main", "src")
            counts.append(len(calls))
    per_copy = counts[1] - counts[0]
    assert per_copy > 0 and counts[2] == counts[1] + per_copy


def test_host_code_run_while_condensing_is_seen_by_every_later_type(fake_walk, monkeypatch):
    from lib_zrv_parse.helper import kind_relator

    class Patching(dict):
        """A map whose reading patches reduce_rel_type."""

        def __getitem__(self, name):
            monkeypatch.setattr(kind_relator, "reduce_rel_type", lambda *args: "T")
            return dict.__getitem__(self, name)

    fake_walk({"app.main": repeated_outline("shapes", 1, functions=Patching),
               "app.other": repeated_outline("g", 1)})
    result = oc.read_relative_skeleton("app.main", "src")
    # The class, condensed before the patch, was written with the module's own functions.
    assert result["app.main"]["classes"]["C"]["members"]["m"]["type"] == "fxn[[shapes.Circle, int], vec[shapes.Circle]]"
    assert result["app.main"]["functions"]["f"]["return_type"] == "T"
    assert result["app.other"]["classes"]["C"]["members"]["m"]["type"] == "T"


@settings(max_examples=300, deadline=None)
@given(text=type_texts(), copies=st.integers(1, 3))
def test_condensing_rewrites_every_copy_as_map_rel_type_does(text, copies):
    expected = outcome(lambda: oc.map_rel_type(text, "app.main", APP_RIM))
    fxn = {"fparam_ids": [], "arguments": [text] * copies, "return_type": text}
    skeleton = {"app.main": outline({"shapes": "geo.shapes"}, functions={"f": fxn})}
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(oc.outline_reader, "select_code_skeletons", lambda target, folder: skeleton)
        got = outcome(lambda: oc.read_relative_skeleton("app.main", "src")["app.main"]["functions"]["f"])
    if isinstance(expected, str):
        assert got == {"fparam_ids": [], "arguments": [expected] * copies, "return_type": expected}
    else:
        assert got == expected


class Text(str):
    pass


def defective(place):
    """A module outline with plain content first and one unusual piece at `place`."""
    fxn = {"fparam_ids": ["a"], "arguments": [REPEATED, "int"], "return_type": REPEATED}
    cls = {"inherits": "", "functions": {"g": dict(fxn)}, "members": {"m": {"type": REPEATED}},
           "constructors": [[("p", REPEATED)]], "destructors": [[["q", "int"]]]}
    later = dict(cls, functions={"h": dict(fxn)}, members={"n": {"type": "vec[int]"}})
    functions = {"f": dict(fxn)}
    defects = {
        "member type of a str subclass": lambda: later["members"]["n"].update(type=Text("vec[int]")),
        "member without type": lambda: later["members"]["n"].clear(),
        "pair of three": lambda: later["constructors"].append([("p", "int", "x")]),
        "tuple of arguments": lambda: functions["f"].update(arguments=("int", REPEATED)),
        "no return type": lambda: functions["f"].pop("return_type"),
        "no fparam_ids": lambda: later["functions"]["h"].pop("fparam_ids"),
        "no inherits": lambda: later.pop("inherits"),
        "class name that is no str": lambda: None,
        "map of a dict subclass": lambda: None,
    }
    defects[place]()
    classes = {"A": cls, "B": later}
    if place == "class name that is no str":
        classes[7] = cls
    if place == "map of a dict subclass":
        later["members"] = type("Members", (dict,), {})(later["members"])
    return outline({"shapes": "geo.shapes"}, classes, functions)


@pytest.mark.parametrize("place", ["member type of a str subclass", "member without type", "pair of three",
                                   "tuple of arguments", "no return type", "no fparam_ids", "no inherits",
                                   "class name that is no str", "map of a dict subclass"])
def test_an_unusual_outline_condenses_as_the_ordinary_way_does(fake_walk, ordinary_road, place):
    fake_walk({"app.main": defective(place), "app.next": repeated_outline("shapes", 2)})
    got = outcome(lambda: oc.read_relative_skeleton("app.main", "src"))
    with ordinary_road(oc, "map_rel_type"):
        assert got == outcome(lambda: oc.read_relative_skeleton("app.main", "src"))
