"""Behaviour of lib_zrv_parse.helper.kind_relator.

The tables run against the native module and against the plain-Python oracle
in tests/oracles, so each expectation is also checked against a straight
reading of the algorithm.
"""

import importlib
import subprocess
import sys

import pytest

import oracles.kind_relator_oracle as oracle
from oracles.services import ServiceCalled
from hypothesis import given, settings

from support import on_small_stack, outcome, type_texts

ORACLE = oracle
NATIVE = "lib_zrv_parse.helper.kind_relator"
FUNCTIONS = [
    "reduce_rel_type",
    "compute_relative_type",
    "resolve_map_type_L0_skeleton",
    "read_tuple_types_zorva_L0_skeleton",
    "read_args_ret_from_fxn_zorva_type",
]

CUR = "app.main"
RIM = {"app.main": {"lib.shapes": "shapes"}, "lib.shapes": {}}


class CountingConstants:
    """The constants service's values, with every call noted in order."""

    def __init__(self, prefix="ce_", primitives=("bool", "char", "int", "dbl", "str", "void")):
        self.calls = []
        self.prefix = prefix
        self.primitives = primitives

    def select_item_prefix(self, key):
        self.calls.append(("select_item_prefix", key))
        return self.prefix

    def select_primitives(self):
        self.calls.append(("select_primitives",))
        return set(self.primitives)


# ---------------------------------------------------------------------------- module


# ---------------------------------------------------------------------------- readers


@pytest.mark.parametrize(
    "text, expected",
    [
        ("hmap[int,str]", ("int", "str")),
        ("smap[str,vec[int]]", ("str", "vec[int]")),
        ("hmap[int, str]", ("int", "str")),
        ("hmap[int,str,]", ("int", "str")),
        ("hmap[int,str)", ("int", "str")),
        ("hmap[hmap[a,b],tupl[c,d]]", ("hmap[a,b]", "tupl[c,d]")),
        ("hmap[a,b\t]", ("a", "b\t")),
    ],
)
def test_map_reader(impl, text, expected):
    result = impl.resolve_map_type_L0_skeleton(text, None)
    assert result == expected and type(result) is tuple


@pytest.mark.parametrize(
    "text",
    ["hmap [int,str]", "hmap[int]", "hmap[]", "hmap[int,str,dbl]", "hmap[int,,str]", "vec[int,str]", "HMAP[a,b]"],
)
def test_map_reader_asserts(impl, text):
    with pytest.raises(AssertionError) as info:
        impl.resolve_map_type_L0_skeleton(text, object())
    assert type(info.value) is AssertionError and info.value.args == ()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("tupl[int,str,dbl]", ["int", "str", "dbl"]),
        ("tupl[int]", ["int"]),
        ("tupl[int,]", ["int"]),
        ("tupl[ int , vec[ str ] ]", ["int", "vec[str]"]),
        ("xxxx[a,b)", ["a", "b"]),
    ],
)
def test_tuple_reader(impl, text, expected):
    result = impl.read_tuple_types_zorva_L0_skeleton(text, None)
    assert result == expected and type(result) is list


@pytest.mark.parametrize(
    "text, expected",
    [
        ("fxn[[int,str],dbl]", (["int", "str"], "dbl")),
        ("fxn[[],int]", ([], "int")),
        ("fxn[[hmap[int,str]],tupl[int,int]]", (["hmap[int,str]"], "tupl[int,int]")),
        ("fxn[[int]]", (["int"], "")),
        ("fxn[[int]str]", (["int"], "tr")),
        ("fxn[[int], str]", (["int"], " str")),
    ],
)
def test_fxn_reader(impl, text, expected):
    result = impl.read_args_ret_from_fxn_zorva_type(text)
    assert result == expected and type(result) is tuple


@pytest.mark.parametrize(
    "fn, args, lines",
    [
        ("read_tuple_types_zorva_L0_skeleton", ("tupl[]", None), ["invalid type declaration", "empty tuple not allowed: tupl[]"]),
        ("read_tuple_types_zorva_L0_skeleton", ("tupl[ ]", None), ["invalid type declaration", "empty tuple not allowed: tupl[]"]),
        ("read_tuple_types_zorva_L0_skeleton", ("tupl[", None), ["invalid type declaration", "empty tuple not allowed: tupl["]),
        ("read_args_ret_from_fxn_zorva_type", ("fxn[]",), ["invalid type declaration", "empty fxn not allowed: fxn[]"]),
    ],
)
def test_empty_constructors_are_user_errors(impl, errors, fn, args, lines):
    with pytest.raises(ServiceCalled):
        getattr(impl, fn)(*args)
    assert errors.calls == [("raise_exception_ue", (lines,))]


@pytest.mark.parametrize("text", ["fxn[x]", "fxn[ ]"])
def test_fxn_reader_interior_without_opener_is_a_key_error(impl, text):
    # The function reader removes no blank, so "fxn[ ]" has the interior " ".
    with pytest.raises(KeyError):
        impl.read_args_ret_from_fxn_zorva_type(text)


def test_unclosed_bracket_in_a_part_list_comes_from_the_scanner(impl, record_errors):
    recorder = record_errors(impl.text_scanner)
    with pytest.raises(ServiceCalled):
        impl.read_tuple_types_zorva_L0_skeleton("tupl[vec[int,str]", None)
    assert recorder.calls == [("raise_exception_msg", ("vec[int,str", 4, "Unclosed: ["))]


# ---------------------------------------------------------------------------- relative type text


@pytest.mark.parametrize(
    "abs_type, pair, reduced",
    [
        ("int", (CUR, "int"), "int"),
        ("vec[ lib.shapes|Box ]", (CUR, "vec[shapes.Box]"), "vec[shapes.Box]"),
        ("hmap[str,app.main|Node]", (CUR, "hmap[str, Node]"), "hmap[str, Node]"),
        ("smap[lib.shapes|Box, int]", (CUR, "smap[shapes.Box, int]"), "smap[shapes.Box, int]"),
        ("tupl[int,lib.shapes|Box,vec[lib.shapes|Box]]", (CUR, "tupl[int, shapes.Box, vec[shapes.Box]]"), None),
        ("fxn[[],int]", (CUR, "fxn[[], int]"), None),
        ("fxn[[lib.shapes|Box,int],lib.shapes|Box]", (CUR, "fxn[[shapes.Box, int], shapes.Box]"), None),
        ("fxn[[fxn[[int],int]],hmap[int,vec[lib.shapes|Box]]]", (CUR, "fxn[[fxn[[int], int]], hmap[int, vec[shapes.Box]]]"), None),
        ("lib.shapes|Box", ("lib.shapes", "Box"), "shapes.Box"),
        ("app.main|Node", (CUR, "Node"), "Node"),
        ("Node", (CUR, "Node"), "Node"),
        ("", (CUR, ""), ""),
        ("app.main|", (CUR, ""), ""),
        ("vec[int", (CUR, "vec[in]"), None),
        ("vec[]", (CUR, "vec[]"), None),
        ("ce_vec[lib.x.y", (CUR, "ce_vec[lib.x.y"), None),
        ("Vec[int]", (CUR, "Vec[int]"), None),
        ("a\tb", (CUR, "a\tb"), None),
    ],
)
def test_compute_then_reduce(impl, abs_type, pair, reduced):
    result = impl.compute_relative_type(abs_type, CUR, RIM)
    assert result == pair and type(result) is tuple
    text = impl.reduce_rel_type(result[0], CUR, result[1], RIM)
    assert text == (reduced if reduced is not None else pair[1])


def test_keyword_arguments_and_arity(impl):
    assert impl.compute_relative_type(abs_type="int", current_module=CUR, reverse_imports_map=RIM) == (CUR, "int")
    assert impl.reduce_rel_type(target_module="m", current_module="m", rel_type="X", reverse_imports_map=None) == "X"
    with pytest.raises(TypeError):
        impl.compute_relative_type("int", CUR)
    with pytest.raises(TypeError):
        impl.read_args_ret_from_fxn_zorva_type("fxn[[],int]", None)


def test_reduce_same_module_never_reads_the_map(impl):
    assert impl.reduce_rel_type("lib.shapes", "lib.shapes", "Box", None) == "Box"


def test_reduce_formats_its_values(impl):
    assert impl.reduce_rel_type("lib", CUR, 7, {CUR: {"lib": 3}}) == "3.7"


@pytest.mark.parametrize(
    "abs_type, cls, args",
    [
        ("lib.shapes.Box", Exception, ("could not parse type: lib.shapes.Box",)),
        ("vec[lib .shapes.Box]", Exception, ("could not parse type: lib.shapes.Box",)),
        (" lib . Box", Exception, ("could not parse type:  lib . Box",)),
        ("a|b|Box", ValueError, ("too many values to unpack (expected 2)",)),
        ("vec[other.mod|Thing]", KeyError, ("other.mod",)),
        ("hmap[int]", AssertionError, ()),
        ("hmap[int,str,str]", AssertionError, ()),
    ],
)
def test_compute_errors(impl, abs_type, cls, args):
    with pytest.raises(cls) as info:
        impl.compute_relative_type(abs_type, CUR, RIM)
    assert type(info.value) is cls and info.value.args == args


def test_top_level_class_of_an_unimported_module_fails_in_reduce(impl):
    pair = impl.compute_relative_type("other.mod|Thing", CUR, RIM)
    assert pair == ("other.mod", "Thing")
    with pytest.raises(KeyError):
        impl.reduce_rel_type(*pair[:1], CUR, pair[1], RIM)
    with pytest.raises(KeyError) as info:
        impl.reduce_rel_type("lib.shapes", "nowhere", "Box", RIM)
    assert info.value.args == ("nowhere",)


@pytest.mark.parametrize("abs_type", ["tupl[]", "fxn[]", "vec[tupl[]]"])
def test_empty_constructor_inside_compute_reaches_the_error_service(impl, errors, abs_type):
    with pytest.raises(ServiceCalled):
        impl.compute_relative_type(abs_type, CUR, RIM)
    assert len(errors.calls) == 1 and errors.calls[0][0] == "raise_exception_ue"


def test_both_map_parts_are_computed_before_either_is_reduced(impl, errors):
    # The key's module is not imported (a KeyError once reduced); the value
    # cannot be read at all: the value's failure comes first.
    with pytest.raises(ServiceCalled):
        impl.compute_relative_type("hmap[other.mod|X,tupl[]]", CUR, RIM)
    with pytest.raises(KeyError):
        impl.compute_relative_type("tupl[other.mod|X,tupl[]]", CUR, RIM)


# ---------------------------------------------------------------------------- late binding


def test_constants_are_fetched_prefix_then_primitives_at_every_level(impl, monkeypatch):
    service = CountingConstants()
    monkeypatch.setattr(impl, "constants", service)
    assert impl.compute_relative_type("vec[vec[int]]", CUR, RIM) == (CUR, "vec[vec[int]]")
    assert service.calls == [("select_item_prefix", "c_ext_type_prefix"), ("select_primitives",)] * 3


def test_patched_constants_change_the_answers(impl, monkeypatch):
    monkeypatch.setattr(impl, "constants", CountingConstants(prefix="vec", primitives=("a.b",)))
    assert impl.compute_relative_type("vec[lib.shapes|Box]", CUR, RIM) == (CUR, "vec[lib.shapes|Box]")
    assert impl.compute_relative_type("a.b", CUR, RIM) == (CUR, "a.b")


@pytest.mark.parametrize("package", ["lib_py_parse", "lib_zrv_parse"])
def test_patched_scanner_is_seen_through_either_package_name(impl, monkeypatch, package):
    scanner = importlib.import_module(package + ".utils.text_scanner")
    if impl is oracle:
        monkeypatch.setattr(impl, "text_scanner", scanner)
    seen = []

    def split(type_str):
        seen.append(type_str)
        return ["A", "B"]

    monkeypatch.setattr(scanner, "read_delimited_types", split)
    assert impl.resolve_map_type_L0_skeleton("hmap[x]", None) == ("A", "B")
    assert impl.compute_relative_type("tupl[q]", CUR, RIM) == (CUR, "tupl[A, B]")
    assert seen == ["x", "q"]


def test_patched_sibling_functions_are_called_by_name(impl, monkeypatch):
    calls = []

    def reduce(target_module, current_module, rel_type, reverse_imports_map):
        calls.append((target_module, rel_type))
        return "<" + rel_type + ">"

    monkeypatch.setattr(impl, "reduce_rel_type", reduce)
    assert impl.compute_relative_type("hmap[lib.shapes|Box,int]", CUR, RIM) == (CUR, "hmap[<Box>, <int>]")
    assert calls == [("lib.shapes", "Box"), (CUR, "int")]

    monkeypatch.setattr(impl, "read_args_ret_from_fxn_zorva_type", lambda t: (("p", "q"), "r"))
    assert impl.compute_relative_type("fxn[[x],y]", CUR, RIM) == (CUR, "fxn[[<p>, <q>], <r>]")


def test_patched_compute_sees_every_part(impl, monkeypatch):
    real = impl.compute_relative_type
    parts = []

    def spy(abs_type, current_module, reverse_imports_map):
        parts.append(abs_type)
        return real(abs_type, current_module, reverse_imports_map)

    monkeypatch.setattr(impl, "compute_relative_type", spy)
    assert real("tupl[int,vec[str]]", CUR, RIM) == (CUR, "tupl[int, vec[str]]")
    assert parts == ["int", "vec[str]", "str"]


def test_patched_reader_results_are_unpacked_like_the_host(impl, monkeypatch):
    monkeypatch.setattr(impl, "resolve_map_type_L0_skeleton", lambda t, s: ["a", "b", "c"])
    with pytest.raises(ValueError, match="too many values to unpack"):
        impl.compute_relative_type("hmap[a,b]", CUR, RIM)
    monkeypatch.setattr(impl, "resolve_map_type_L0_skeleton", lambda t, s: 5)
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        impl.compute_relative_type("hmap[a,b]", CUR, RIM)


# ---------------------------------------------------------------------------- robustness


def test_error_service_that_returns_gets_a_runtime_error(record_errors):
    impl = pytest.importorskip(NATIVE)
    record_errors(impl, returns=True)
    with pytest.raises(RuntimeError):
        impl.read_tuple_types_zorva_L0_skeleton("tupl[]", None)
    with pytest.raises(RuntimeError):
        impl.compute_relative_type("fxn[]", CUR, RIM)


@pytest.mark.parametrize("opener", ["vec[", "tupl[", "fxn[[],", "hmap[int,"])
def test_deep_nesting_raises_recursion_error(opener):
    impl = pytest.importorskip(NATIVE)
    depth = 50_000
    with pytest.raises(RecursionError):
        on_small_stack(impl.compute_relative_type, opener * depth + "int" + "]" * depth, CUR, RIM)


@pytest.mark.parametrize("value", [None, 3, b"int", ["int"]])
def test_non_text_types_fail_with_a_host_error(value):
    impl = pytest.importorskip(NATIVE)
    with pytest.raises((TypeError, AttributeError)):
        impl.compute_relative_type(value, CUR, RIM)


def test_assertions_switched_off():
    pytest.importorskip(NATIVE)
    code = (
        "from lib_zrv_parse.helper import kind_relator as k\n"
        "for t in ['hmap[int]', 'hmap[a,b,c]']:\n"
        "    try: k.compute_relative_type(t, 'm', {})\n"
        "    except ValueError as e: print(e)\n"
        "print(k.resolve_map_type_L0_skeleton('xmap[a,b]', None))\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [
        "not enough values to unpack (expected 2, got 1)",
        "too many values to unpack (expected 2)",
        "('a', 'b')",
    ]


@settings(max_examples=300, deadline=None)
@given(text=type_texts())
def test_a_container_type_comes_out_as_the_ordinary_rewrite_gives_it(text, ordinary_road):
    """While every callee is our own, a container type is rewritten on its text; a patched
    callee, which passes the call on unchanged, makes every level go the ordinary way."""
    assert_rewritten_as_the_ordinary_road_does(pytest.importorskip(NATIVE), text, ordinary_road)


def assert_rewritten_as_the_ordinary_road_does(impl, text, ordinary_road):
    rim = {"app.main": {"geo.shapes": "shapes"}, "geo.shapes": {}}
    got = outcome(lambda: impl.compute_relative_type(text, "app.main", rim))
    with ordinary_road(impl, "reduce_rel_type"):
        assert got == outcome(lambda: impl.compute_relative_type(text, "app.main", rim))


# Long texts, well formed or failing deep inside, many levels deep or many parts wide.
LONG_TEXTS = {
    "wide": "tupl[" + ", ".join(["geo.shapes|Circle", "vec[int]", "app.main|Node"] * 2000) + "]",
    "deep": "vec[" * 500 + "hmap[str, geo.shapes|Circle]" + "]" * 500,
    "unimported, last": "tupl[" + "int," * 3000 + "far.away|X]",
    "dotted, deep": "vec[" * 300 + "tupl[" + "int," * 3000 + "a.b]" + "]" * 300,
    "empty tuple, deep": "smap[int, " + "vec[" * 300 + "tupl[]" + "]" * 300 + "]" + " " * 5000,
}


@pytest.mark.parametrize("name", list(LONG_TEXTS))
def test_a_long_type_comes_out_as_the_ordinary_rewrite_gives_it(name, record_errors, ordinary_road):
    impl = pytest.importorskip(NATIVE)
    record_errors(impl)
    assert_rewritten_as_the_ordinary_road_does(impl, LONG_TEXTS[name], ordinary_road)
