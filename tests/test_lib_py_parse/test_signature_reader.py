"""Behaviour of lib_py_parse.helper.signature_reader.

The tables run against the native module and against the plain-Python oracle
in tests/oracles.
"""

import importlib
import subprocess
import sys
import types

import pytest

import oracles.signature_reader_oracle as oracle
from oracles.services import ServiceCalled
from support import on_small_stack

ORACLE = oracle
NATIVE = "lib_py_parse.helper.signature_reader"

CUR = "geo.shapes"
SKEL = {"includes": {}, "imports": {"alias_map": {"m": "lib.mod"}}}
FORM = "({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})"


def declaration_error(shown):
    return [("raise_exception_ue", (["invalid fxn argument declaration", "arguments must be formatted as:", FORM, "input: " + shown],))]


def fmt(impl, text, skel=SKEL):
    return impl.fmt_type_module_space_aware_module_L0_skeleton(text, CUR, skel)


# ---------------------------------------------------------------------------- module


def test_parameter_names(impl):
    assert impl.extract_id_var_tuple(S2=" a : int ") == ["a", "int"]
    assert impl.read_fxn_params(arg_str="(a: int)") == (["a"], ["int"])
    assert impl.fmt_type_module_space_aware_module_L0_skeleton(
        input_zorva_type="int", current_module=CUR, module_L0_skeleton=None) == "int"
    with pytest.raises(TypeError):
        impl.fmt_type_module_space_aware_module_L0_skeleton("int", CUR)


# ---------------------------------------------------------------------------- parameter lists


@pytest.mark.parametrize(
    "arg_str, names, types",
    [
        ("()", [], []),
        ("(", [], []),
        ("", [], []),
        ("(a: int)", ["a"], ["int"]),
        ("(a: int, b: vec[str])", ["a", "b"], ["int", "vec[str]"]),
        ("( a :  hmap[str, int] ,b:fxn[[int, str], int])", ["a", "b"], ["hmap[str, int]", "fxn[[int, str], int]"]),
        ("(a: int\t,\tb: str)", ["a", "b"], ["int", "str"]),
        ("(a: int,)", ["a"], ["int"]),
        ("(a:)", ["a"], [""]),
        ("(:)", [""], [""]),
        ("[a: int]", ["a"], ["int"]),
        ("a: int", [""], ["in"]),
        ("(a: x]y, b: z)", ["a", "b"], ["x]y", "z"]),
        ("(\u00e9t\u00e9: vec[\u4e2d])", ["\u00e9t\u00e9"], ["vec[\u4e2d]"]),
    ],
)
def test_read_fxn_params(impl, arg_str, names, types):
    result = impl.read_fxn_params(arg_str)
    assert result == (names, types)
    assert type(result) is tuple and all(type(x) is list for x in result)


@pytest.mark.parametrize(
    "arg_str, shown",
    [
        ("(a: int, )", " "),
        ("(a: int,, b: int)", ""),
        ("(,a: int)", ""),
        ("(a)", "a"),
        ("(a: b: c)", "a: b: c"),
        ("(a: tupl(int, str))", " str)"),
    ],
)
def test_malformed_declarations(impl, errors, arg_str, shown):
    with pytest.raises(ServiceCalled):
        impl.read_fxn_params(arg_str)
    assert errors.calls == declaration_error(shown)


def test_unclosed_bracket_is_reported_by_the_scanner(impl, record_errors):
    recorder = record_errors(impl.text_scanner)
    with pytest.raises(ServiceCalled):
        impl.read_fxn_params("(a: vec[int, b: int)")
    assert recorder.calls == [("raise_exception_msg", ("a: vec[int, b: int", 7, "Unclosed: ["))]


def test_first_bad_declaration_wins(impl, errors):
    with pytest.raises(ServiceCalled):
        impl.read_fxn_params("(a, b: c: d)")
    assert errors.calls == declaration_error("a")


def test_declarations_go_through_the_patched_reader(impl, monkeypatch):
    seen = []

    def extract(S2):
        seen.append(S2)
        return ("n%d" % len(seen), S2.strip())

    monkeypatch.setattr(impl, "extract_id_var_tuple", extract)
    assert impl.read_fxn_params("(x, y[1,2] ,z)") == (["n1", "n2", "n3"], ["x", "y[1,2]", "z"])
    assert seen == ["x", " y[1,2] ", "z"]


def test_extract_id_var_tuple_returns_a_list(impl):
    result = impl.extract_id_var_tuple("\n name\t:\u3000vec[int] ")
    assert result == ["name", "vec[int]"] and type(result) is list


# ---------------------------------------------------------------------------- absolute type text


@pytest.mark.parametrize(
    "text, expected",
    [
        ("int", "int"),
        ("vec[ int ]", "vec[int]"),
        ("hmap[ str ,vec[ Point ] ]", "hmap[str, vec[geo.shapes|Point]]"),
        ("smap[m.Line,int]", "smap[lib.mod|Line, int]"),
        ("tupl[Point,m.Line]", "tupl[geo.shapes|Point, lib.mod|Line]"),
        ("fxn[[int, m.Line], Point]", "fxn[[int, lib.mod|Line], geo.shapes|Point]"),
        ("fxn[[],int]", "fxn[[], int]"),
        ("m.Line", "lib.mod|Line"),
        ("m.", "lib.mod|"),
        ("lib.mod|Line", "lib.mod|Line"),
        ("vec[lib.mod|Line]", "vec[lib.mod|Line]"),
        ("a.b|C.d", "a.b|C.d"),
        ("Vec[int]", "geo.shapes|Vec[int]"),
        ("vec[int", "vec[geo.shapes|in]"),
        ("", "geo.shapes|"),
        ("vec[]", "vec[geo.shapes|]"),
        ("Po\tint", "geo.shapes|Po\tint"),
        ("ce_vec[a.b.c", "ce_vec[a.b.c"),
        ("c e_x.y.z", "ce_x.y.z"),
    ],
)
def test_fmt_type(impl, text, expected):
    result = fmt(impl, text)
    assert result == expected and type(result) is str
    assert fmt(impl, result) == result


@pytest.mark.parametrize(
    "text, cls, args",
    [
        ("q.Line", KeyError, ("q",)),
        (".Line", KeyError, ("",)),
        ("a.b.Line", AssertionError, ()),
        ("vec[tupl[int, q.X]]", KeyError, ("q",)),
        ("hmap[int]", AssertionError, ()),
    ],
)
def test_fmt_type_errors(impl, text, cls, args):
    with pytest.raises(cls) as info:
        fmt(impl, text)
    assert type(info.value) is cls and info.value.args == args


@pytest.mark.parametrize("skel, cls", [(None, TypeError), ({}, KeyError), ({"imports": {}}, KeyError)])
def test_outline_is_read_only_for_aliased_classes(impl, skel, cls):
    assert fmt(impl, "tupl[int, Point, x|Y]", skel) == "tupl[int, geo.shapes|Point, x|Y]"
    with pytest.raises(cls):
        fmt(impl, "m.Line", skel)


@pytest.mark.parametrize("text, first", [("fxn[[q.A, r.B], s.C]", "q"), ("hmap[r.B, q.A]", "r")])
def test_first_bad_part_in_rewrite_order_raises(impl, text, first):
    with pytest.raises(KeyError) as info:
        fmt(impl, text)
    assert info.value.args == (first,)


def test_empty_constructors_reach_the_kind_relator_error_service(impl, record_errors):
    recorder = record_errors(impl.kind_relator)
    for text, line in [("tupl[ ]", "empty tuple not allowed: tupl[]"), ("vec[fxn[]]", "empty fxn not allowed: fxn[]")]:
        recorder.calls.clear()
        with pytest.raises(ServiceCalled):
            fmt(impl, text)
        assert recorder.calls == [("raise_exception_ue", (["invalid type declaration", line],))]


@pytest.mark.parametrize("value, cls", [(None, AttributeError), (3, AttributeError), (b"int", TypeError)])
def test_non_text_types_fail_with_the_host_error(impl, value, cls):
    with pytest.raises(cls):
        fmt(impl, value)


@pytest.mark.parametrize("module, cls", [(5, TypeError), (["a"], TypeError)])
def test_module_name_from_the_outline_is_added_like_the_host_does(impl, module, cls):
    with pytest.raises(cls):
        fmt(impl, "m.X", {"imports": {"alias_map": {"m": module}}})
    with pytest.raises(cls):
        impl.fmt_type_module_space_aware_module_L0_skeleton("X", module, None)


# ---------------------------------------------------------------------------- late binding


class CountingConstants:
    def __init__(self):
        self.calls = []

    def select_item_prefix(self, key):
        self.calls.append("prefix")
        return "ce_"

    def select_primitives(self):
        self.calls.append("primitives")
        return {"int", "str"}


def test_constants_fetched_prefix_then_primitives_for_every_call(impl, monkeypatch, ordinary_road):
    service = CountingConstants()
    monkeypatch.setattr(impl, "constants", service)
    with ordinary_road(impl, "fmt_type_module_space_aware_module_L0_skeleton") as calls:
        fmt_type = impl.fmt_type_module_space_aware_module_L0_skeleton
        assert fmt_type("hmap[int,vec[str]]", CUR, None) == "hmap[int, vec[str]]"
    assert [args[0] for _, args in calls] == ["hmap[int,vec[str]]", "int", "vec[str]", "str"]
    assert service.calls == ["prefix", "primitives"] * 4


def test_patched_kind_relator_readers_are_seen(impl, monkeypatch):
    kr = impl.kind_relator
    monkeypatch.setattr(kr, "resolve_map_type_L0_skeleton", lambda text, skel: ("K", "V"))
    monkeypatch.setattr(kr, "read_tuple_types_zorva_L0_skeleton", lambda text, skel: iter(["A"]))
    monkeypatch.setattr(kr, "read_args_ret_from_fxn_zorva_type", lambda text: [("P",), "R"])
    assert fmt(impl, "hmap[x,y]") == "hmap[geo.shapes|K, geo.shapes|V]"
    assert fmt(impl, "tupl[x,y]") == "tupl[geo.shapes|A]"
    assert fmt(impl, "fxn[[x],y]") == "fxn[[geo.shapes|P], geo.shapes|R]"


@pytest.mark.parametrize("package", ["lib_py_parse", "lib_zrv_parse"])
def test_patched_scanner_reaches_kind_relator_through_either_name(package, monkeypatch):
    impl = pytest.importorskip(NATIVE)
    scanner = importlib.import_module(package + ".utils.text_scanner")
    monkeypatch.setattr(scanner, "read_delimited_types", lambda type_str: ["int", "Q"])
    assert fmt(impl, "smap[a]") == "smap[int, geo.shapes|Q]"


def test_a_scanner_rebound_in_kind_relator_alone_is_seen(monkeypatch):
    # The name text_scanner is looked up in both modules' namespaces; each
    # lookup must find what its own namespace binds now.
    impl = pytest.importorskip(NATIVE)
    kr = impl.kind_relator
    fake = types.ModuleType("fake_scanner")
    vars(fake).update({k: v for k, v in vars(kr.text_scanner).items() if not k.startswith("__")})
    fake.read_delimited_types = lambda type_str: ["int", "Q"]
    for _ in range(2):
        assert fmt(impl, "smap[int,b]") == "smap[int, geo.shapes|b]"
        with monkeypatch.context() as patch:
            patch.setattr(kr, "text_scanner", fake)
            assert fmt(impl, "smap[int,b]") == "smap[int, geo.shapes|Q]"
            assert impl.read_fxn_params("(a: vec[x])") == (["a"], ["vec[x]"])


# ---------------------------------------------------------------------------- robustness


def test_error_service_that_returns_gets_a_runtime_error(record_errors):
    impl = pytest.importorskip(NATIVE)
    record_errors(impl, returns=True)
    with pytest.raises(RuntimeError):
        impl.read_fxn_params("(a)")


@pytest.mark.parametrize("opener", ["vec[", "tupl[", "fxn[[],", "hmap[int,"])
def test_deep_nesting_raises_recursion_error(opener):
    impl = pytest.importorskip(NATIVE)
    depth = 50_000
    with pytest.raises(RecursionError):
        on_small_stack(fmt, impl, opener * depth + "int" + "]" * depth)


def test_assertions_switched_off():
    pytest.importorskip(NATIVE)
    code = (
        "from lib_py_parse.helper import signature_reader as s\n"
        "try: s.fmt_type_module_space_aware_module_L0_skeleton('a.b.C', 'm', None)\n"
        "except ValueError as e: print(e)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["too many values to unpack (expected 2)"]


def test_patched_bracket_closure_is_seen_by_the_parameter_reader(impl, monkeypatch):
    seen = []

    def closure(s, index):
        seen.append((s, index))
        return len(s)  # the group runs to the end

    monkeypatch.setattr(impl.text_scanner, "get_char_closure", closure)
    assert impl.read_fxn_params("(a: vec[x, b)") == (["a"], ["vec[x, b"])
    assert seen == [("a: vec[x, b", 7)]
