"""Behaviour of lib_zrv_parse.helper.signature_service.

The tables run against the native module and against the plain-Python oracle
in tests/oracles.
"""

import pytest

import oracles.signature_service_oracle as oracle
from oracles.services import ServiceCalled

ORACLE = oracle
NATIVE = "lib_zrv_parse.helper.signature_service"
FULL_FORM = ["invalid fxn statement", "fxn statement must be formatted as:", "fxn ({arguments}) -> {return_type}:"]
LIST_FORM = [
    "invalid fxn argument declaration",
    "arguments must be formatted as:",
    "({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})",
]
CUR = "geo.shapes"
SKEL = {"imports": {"alias_map": {"m": "lib.mod"}}}


# ---------------------------------------------------------------------------- headers


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ("(a: int, b: str) -> int", (["a", "b"], ["int", "str"], "int")),
        ("(a: int, b: str)->int", (["a", "b"], ["int", "str"], "int")),
        (" \t(a: int)\n ->  vec[str] \r\n", (["a"], ["int"], "vec[str]")),
        ("() -> Point", ([], [], "Point")),
        ("(a: int) ->", (["a"], ["int"], "")),
        ("(f: fxn[[int], int]) -> int", (["f"], ["fxn[[int], int]"], "int")),
    ],
)
def test_full_form(impl, arguments, expected):
    result = impl.resolve_func_type_from_arguments(arguments)
    assert result == expected and type(result) is tuple


@pytest.mark.parametrize("arguments, expected", [("(a: int, b: vec[str])", (["a", "b"], ["int", "vec[str]"])), ("()", ([], [])), ("  ( x : y )\t", (["x"], ["y"]))])
def test_parameter_list_form(impl, arguments, expected):
    result = impl.resolve_args_only_func_type(arguments)
    assert result == expected and type(result) is tuple


@pytest.mark.parametrize(
    "fn, arguments, lines",
    [
        ("resolve_func_type_from_arguments", "(a: int)", FULL_FORM),
        ("resolve_func_type_from_arguments", " (a: int) -> int -> str ", FULL_FORM),
        ("resolve_func_type_from_arguments", "(a: fxn[[int] -> int]) -> int", FULL_FORM),
        ("resolve_args_only_func_type", "(a: int) -> int", LIST_FORM),
        ("resolve_args_only_func_type", "->", LIST_FORM),
        ("resolve_func_type_from_arguments_msa", "(a)", FULL_FORM),
        ("resolve_args_only_func_type_msa", "(a: X)\n->X", LIST_FORM),
    ],
)
def test_header_errors(impl, errors, fn, arguments, lines):
    args = (arguments,) if not fn.endswith("_msa") else (arguments, SKEL, CUR)
    with pytest.raises(ServiceCalled):
        getattr(impl, fn)(*args)
    assert errors.calls == [("raise_exception_ue", (lines + ["input: " + arguments],))]


def test_header_split_into_two_empty_pieces_is_read(impl):
    assert impl.resolve_func_type_from_arguments("->") == ([], [], "")


def test_parameter_list_errors_come_from_signature_reader(impl, record_errors):
    recorder = record_errors(impl.signature_reader)
    with pytest.raises(ServiceCalled):
        impl.resolve_func_type_from_arguments_msa("(a: int, b) -> q.X", SKEL, CUR)
    assert recorder.calls == [("raise_exception_ue", (LIST_FORM + ["input:  b"],))]


# ---------------------------------------------------------------------------- absolute types


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ("(a: Point, b: m.Line) -> vec[Point]", (["a", "b"], ["geo.shapes|Point", "lib.mod|Line"], "vec[geo.shapes|Point]")),
        ("(a: hmap[ str , m.Line ]) -> int", (["a"], ["hmap[str, lib.mod|Line]"], "int")),
        ("(self: Point) ->", (["self"], ["geo.shapes|Point"], "geo.shapes|")),
        ("() -> fxn[[], Point]", ([], [], "fxn[[], geo.shapes|Point]")),
    ],
)
def test_full_form_msa(impl, arguments, expected):
    result = impl.resolve_func_type_from_arguments_msa(arguments, SKEL, CUR)
    assert result == expected and type(result) is tuple


_ALIASES = {"m1": "top", "m2": "a.\u00e9", "m3": "\u4e2d.mod"}


@pytest.mark.parametrize(
    "alias_map",
    [
        _ALIASES,
        {**{f"x{k}": f"other{k}" for k in range(100)}, **_ALIASES},
        {7: "not a text", **_ALIASES},
    ],
    ids=["small", "large", "non-text key"],
)
def test_every_alias_of_one_header_is_looked_up(impl, alias_map):
    # Types written with spaces, naming aliases of one length: each is read
    # from its own space-free copy, and no alias may answer for another.
    header = "(p: hmap[str, m1.A], q: hmap[str, m2.B], r: vec[ m3.C ]) -> tupl[m2.D, m1.E]"
    skel = {"imports": {"alias_map": alias_map}}
    assert impl.resolve_func_type_from_arguments_msa(header, skel, CUR) == (
        ["p", "q", "r"],
        ["hmap[str, top|A]", "hmap[str, a.\u00e9|B]", "vec[\u4e2d.mod|C]"],
        "tupl[a.\u00e9|D, top|E]",
    )


_CALLEES = [
    ("", "resolve_func_type_from_arguments"),
    ("signature_reader", "read_fxn_params"),
    ("signature_reader", "fmt_type_module_space_aware_module_L0_skeleton"),
    ("signature_reader", "extract_id_var_tuple"),
    ("signature_reader.text_scanner", "get_char_closure"),
    ("signature_reader.text_scanner", "read_delimited_types"),
    ("signature_reader.constants", "select_item_prefix"),
    ("signature_reader.constants", "select_primitives"),
    ("signature_reader.constants", "select_bracket_map"),
    ("signature_reader.kind_relator", "resolve_map_type_L0_skeleton"),
    ("signature_reader.kind_relator", "read_tuple_types_zorva_L0_skeleton"),
    ("signature_reader.kind_relator", "read_args_ret_from_fxn_zorva_type"),
]


@pytest.mark.parametrize("owner, name", _CALLEES, ids=[name for _, name in _CALLEES])
def test_every_callee_behind_a_header_is_looked_up_when_called(owner, name, ordinary_road):
    # A pass-through in place of any callee that reading a header reaches,
    # however deep: it is called, and the result stays what it was.
    impl = pytest.importorskip(NATIVE)
    module = impl
    for part in filter(None, owner.split(".")):
        module = getattr(module, part)
    header = "(a: hmap[str, m.A], b: tupl[int, Box]) -> fxn[[vec[int]], m.B]"
    expected = impl.resolve_func_type_from_arguments_msa(header, SKEL, CUR)
    with ordinary_road(module, name) as calls:
        assert impl.resolve_func_type_from_arguments_msa(header, SKEL, CUR) == expected
    assert calls


def test_parameter_list_form_msa(impl):
    result = impl.resolve_args_only_func_type_msa("(p: Point, q: m.Line, n: int)", SKEL, CUR)
    assert result == (["p", "q", "n"], ["geo.shapes|Point", "lib.mod|Line", "int"])
    assert impl.resolve_args_only_func_type_msa(arguments="()", module_L0_skeleton=None, current_module=CUR) == ([], [])


def test_msa_keeps_the_names_list_and_rewrites_in_order(impl, monkeypatch):
    names = ["a", "b"]
    monkeypatch.setattr(impl, "resolve_func_type_from_arguments", lambda arguments: (names, ("T1", "T2"), "R"))
    seen = []

    def fmt(t, current_module, module_L0_skeleton):
        seen.append((t, current_module, module_L0_skeleton))
        return "<" + t + ">"

    monkeypatch.setattr(impl.signature_reader, "fmt_type_module_space_aware_module_L0_skeleton", fmt)
    result = impl.resolve_func_type_from_arguments_msa("ignored", SKEL, CUR)
    assert result == (names, ["<T1>", "<T2>"], "<R>") and result[0] is names
    assert seen == [("T1", CUR, SKEL), ("T2", CUR, SKEL), ("R", CUR, SKEL)]


def test_first_bad_type_ends_the_rewriting(impl):
    with pytest.raises(KeyError) as info:
        impl.resolve_func_type_from_arguments_msa("(a: q.A, b: r.B) -> s.C", SKEL, CUR)
    assert info.value.args == ("q",)
    with pytest.raises(KeyError) as info:
        impl.resolve_func_type_from_arguments_msa("(a: int) -> s.C", SKEL, CUR)
    assert info.value.args == ("s",)


def test_header_failure_comes_before_any_rewriting(impl, errors):
    with pytest.raises(ServiceCalled):
        impl.resolve_func_type_from_arguments_msa("(a: q.A)", SKEL, CUR)
    assert errors.calls[0][1][0][0] == "invalid fxn statement"


def test_patched_reader_of_the_parameter_list_is_seen(impl, monkeypatch):
    monkeypatch.setattr(impl.signature_reader, "read_fxn_params", lambda text: [[text], ["t"]])
    assert impl.resolve_func_type_from_arguments(" (x) -> y ") == (["(x)"], ["t"], "y")
    monkeypatch.setattr(impl.signature_reader, "read_fxn_params", lambda text: ([], [], []))
    with pytest.raises(ValueError, match="too many values to unpack"):
        impl.resolve_args_only_func_type("()")


# ---------------------------------------------------------------------------- variable names


@pytest.mark.parametrize(
    "name, valid",
    [
        ("", True),
        ("123", True),
        ("1abc", True),
        ("_", True),
        ("snake_case_9", True),
        ("\u00e9t\u00e9", True),
        ("\u4e2d\u6587", True),
        ("\u0661\u0662", True),
        ("\u00b2", True),
        ("a b", False),
        ("a.b", False),
        ("a-b", False),
        ("a\t", False),
        ("\u2028", False),
        ("x\U0001F600", False),
    ],
)
def test_is_valid_var_name(impl, name, valid):
    result = impl.is_valid_var_name(name)
    assert result is valid
    assert result is all(c.isalnum() or c == "_" for c in name)


def test_is_valid_var_name_on_any_iterable_of_texts(impl):
    assert impl.is_valid_var_name(["ab", "_"]) is True
    assert impl.is_valid_var_name(("a", " ")) is False
    with pytest.raises(TypeError):
        impl.is_valid_var_name(None)


# ---------------------------------------------------------------------------- robustness


def test_error_service_that_returns_gets_a_runtime_error(record_errors):
    impl = pytest.importorskip(NATIVE)
    record_errors(impl, returns=True)
    with pytest.raises(RuntimeError):
        impl.resolve_func_type_from_arguments("(a: int)")
    with pytest.raises(RuntimeError):
        impl.resolve_args_only_func_type_msa("() -> x", None, CUR)
