"""Type rewriting end to end, and the native modules against the oracles.

A type written as a module writes it, made absolute by signature_reader and
made relative again by kind_relator, must come back as the module's own text;
and on any text, well formed or not, the native kind_relator, signature_reader
and signature_service must do what the plain-Python oracles do: the same
result, the same exception, or the same report to the error service.

HYPOTHESIS_PROFILE=ci runs the same number of examples derandomized;
"thorough" runs ten times as many.
"""


import pytest
from hypothesis import HealthCheck, given
from hypothesis import strategies as st
from support import property_settings

import oracles.kind_relator_oracle as kr_oracle
import oracles.signature_reader_oracle as sr_oracle
import oracles.signature_service_oracle as ss_oracle
import oracles.text_scanner_oracle as ts_oracle
from oracles.services import ErrorRecorder, ServiceCalled

kr = pytest.importorskip("lib_zrv_parse.helper.kind_relator")
sr = pytest.importorskip("lib_py_parse.helper.signature_reader")
ss = pytest.importorskip("lib_zrv_parse.helper.signature_service")
ts = pytest.importorskip("lib_py_parse.utils.text_scanner")

DIFF = property_settings(200, 2000, suppress=(HealthCheck.too_slow, HealthCheck.function_scoped_fixture,))

PRIMITIVES = ["bool", "char", "int", "dbl", "str", "void"]
PREFIX = "ce_"

# ---------------------------------------------------------------------------- strategies

_ID_START = "abcxyzABQ_\u00e9\u4e2d\U0001d518"
_ID_REST = _ID_START + "019"
identifiers = st.builds(
    lambda a, b: a + b, st.sampled_from(_ID_START), st.text(alphabet=_ID_REST, max_size=5)
).filter(lambda s: s not in PRIMITIVES and not s.startswith(PREFIX))


@st.composite
def programs(draw):
    """Modules that import every other module under one alias, and their classes."""
    names = draw(
        st.lists(st.lists(identifiers, min_size=1, max_size=3).map(".".join), min_size=1, max_size=4, unique=True)
    )
    alias_maps = {}
    for module in names:
        others = [m for m in names if m != module]
        aliases = draw(st.lists(identifiers, min_size=len(others), max_size=len(others), unique=True))
        alias_maps[module] = dict(zip(aliases, others))
    classes = {m: draw(st.lists(identifiers, min_size=1, max_size=3, unique=True)) for m in names}
    return names, alias_maps, classes


def type_trees(names, classes):
    leaves = st.one_of(
        st.sampled_from(PRIMITIVES).map(lambda p: ("prim", p)),
        st.sampled_from([(m, c) for m in names for c in classes[m]]).map(lambda mc: ("cls",) + mc),
    )

    def extend(inner):
        return st.one_of(
            inner.map(lambda t: ("vec", t)),
            st.tuples(st.sampled_from(["hmap", "smap"]), inner, inner),
            st.lists(inner, min_size=1, max_size=3).map(lambda ts_: ("tupl", ts_)),
            st.tuples(st.lists(inner, max_size=3), inner).map(lambda ar: ("fxn", ar[0], ar[1])),
        )

    return st.recursive(leaves, extend, max_leaves=10)


def written(tree, module, alias_of):
    """The tree as `module` writes it (alias_of: module -> alias), parts joined by ", "."""
    kind = tree[0]
    if kind == "prim":
        return tree[1]
    if kind == "cls":
        return tree[2] if tree[1] == module else alias_of[tree[1]] + "." + tree[2]
    if kind == "vec":
        return "vec[" + written(tree[1], module, alias_of) + "]"
    if kind in ("hmap", "smap"):
        return kind + "[" + written(tree[1], module, alias_of) + ", " + written(tree[2], module, alias_of) + "]"
    if kind == "tupl":
        return "tupl[" + ", ".join(written(t, module, alias_of) for t in tree[1]) + "]"
    return "fxn[[" + ", ".join(written(t, module, alias_of) for t in tree[1]) + "], " + written(tree[2], module, alias_of) + "]"


def absolute(tree):
    kind = tree[0]
    if kind == "cls":
        return tree[1] + "|" + tree[2]
    if kind == "prim":
        return tree[1]
    if kind == "vec":
        return "vec[" + absolute(tree[1]) + "]"
    if kind in ("hmap", "smap"):
        return kind + "[" + absolute(tree[1]) + ", " + absolute(tree[2]) + "]"
    if kind == "tupl":
        return "tupl[" + ", ".join(absolute(t) for t in tree[1]) + "]"
    return "fxn[[" + ", ".join(absolute(t) for t in tree[1]) + "], " + absolute(tree[2]) + "]"


def with_spaces(draw, text):
    """`text` with blanks sprinkled anywhere: they carry no meaning."""
    out = []
    for c in text:
        out.append(" " * draw(st.sampled_from([0, 0, 0, 0, 1, 2])))
        out.append(c)
    return "".join(out)


# ---------------------------------------------------------------------------- round trip


@DIFF
@given(data=st.data())
def test_round_trip_through_absolute_text(data):
    names, alias_maps, classes = data.draw(programs())
    module = data.draw(st.sampled_from(names))
    tree = data.draw(type_trees(names, classes))
    alias_of = {m: a for a, m in alias_maps[module].items()}
    text = written(tree, module, alias_of)
    spaced = with_spaces(data.draw, text)

    skeleton = {"includes": {}, "imports": {"alias_map": alias_maps[module]}}
    reverse_imports_map = {m: {target: alias for alias, target in alias_maps[m].items()} for m in names}

    results = []
    for reader, relator in [(sr, kr), (sr_oracle, kr_oracle)]:
        abs_type = reader.fmt_type_module_space_aware_module_L0_skeleton(spaced, module, skeleton)
        target_module, type_name = relator.compute_relative_type(abs_type, module, reverse_imports_map)
        rel_type = relator.reduce_rel_type(target_module, module, type_name, reverse_imports_map)
        results.append((abs_type, rel_type))
    assert results[0] == results[1] == (absolute(tree), text)


@DIFF
@given(data=st.data())
def test_round_trip_through_a_function_header(data):
    names, alias_maps, classes = data.draw(programs())
    module = data.draw(st.sampled_from(names))
    alias_of = {m: a for a, m in alias_maps[module].items()}
    trees = data.draw(st.lists(type_trees(names, classes), min_size=1, max_size=4))
    params = [f"p{k}: {with_spaces(data.draw, written(t, module, alias_of))}" for k, t in enumerate(trees[:-1])]
    header = "(" + ", ".join(params) + ") -> " + with_spaces(data.draw, written(trees[-1], module, alias_of))
    skeleton = {"imports": {"alias_map": alias_maps[module]}}
    expected = ([f"p{k}" for k in range(len(params))], [absolute(t) for t in trees[:-1]], absolute(trees[-1]))
    assert ss.resolve_func_type_from_arguments_msa(header, skeleton, module) == expected
    assert ss_oracle.resolve_func_type_from_arguments_msa(header, skeleton, module) == expected


# ---------------------------------------------------------------------------- native against oracle


@pytest.fixture(scope="module", autouse=False)
def recording():
    """Every error service of both stacks replaced by a recorder."""
    targets = [kr, sr, ss, ts, kr_oracle, sr_oracle, ss_oracle, ts_oracle]
    saved = {mod: mod.exceptions for mod in targets}
    native_errors, oracle_errors = ErrorRecorder(), ErrorRecorder()
    for mod in targets[:4]:
        mod.exceptions = native_errors
    for mod in targets[4:]:
        mod.exceptions = oracle_errors
    yield native_errors, oracle_errors
    for mod, exceptions in saved.items():
        mod.exceptions = exceptions


def outcome(recorder, fn, args):
    recorder.calls.clear()
    try:
        result = fn(*args)
    except ServiceCalled:
        return ("report", list(recorder.calls))
    except RecursionError:
        return ("deep",)
    except Exception as exc:  # noqa: BLE001 - class and args are what is compared
        return ("raise", type(exc), exc.args)
    return ("ok", result)


_FRAGMENTS = ["vec[", "hmap[", "smap[", "tupl[", "fxn[", "fxn[[", "[", "]", ",", ", ", " ", "|", ".",
              "int", "str", "ce_", "m.", "Box", "a|", "\t", "é", "->", ":", "(", ")"]
messy_types = st.lists(st.sampled_from(_FRAGMENTS), max_size=12).map("".join)
MODULE = "app.main"
SKEL = {"imports": {"alias_map": {"m": "lib.shapes", "": "empty.alias"}}}
RIM = {MODULE: {"lib.shapes": "shapes", "a": "aa", "": "nameless"}}


def same(native_fn, oracle_fn, args, recording):
    native_errors, oracle_errors = recording
    assert outcome(native_errors, native_fn, args) == outcome(oracle_errors, oracle_fn, args)


@DIFF
@given(text=messy_types)
def test_compute_relative_type_matches_oracle(recording, text):
    same(kr.compute_relative_type, kr_oracle.compute_relative_type, (text, MODULE, RIM), recording)


@DIFF
@given(text=messy_types)
def test_fmt_type_matches_oracle(recording, text):
    same(sr.fmt_type_module_space_aware_module_L0_skeleton, sr_oracle.fmt_type_module_space_aware_module_L0_skeleton,
         (text, MODULE, SKEL), recording)


@DIFF
@given(text=messy_types)
def test_readers_match_oracle(recording, text):
    same(kr.resolve_map_type_L0_skeleton, kr_oracle.resolve_map_type_L0_skeleton, (text, None), recording)
    same(kr.read_tuple_types_zorva_L0_skeleton, kr_oracle.read_tuple_types_zorva_L0_skeleton, (text, None), recording)
    same(kr.read_args_ret_from_fxn_zorva_type, kr_oracle.read_args_ret_from_fxn_zorva_type, (text,), recording)


@DIFF
@given(header=messy_types)
def test_header_readers_match_oracle(recording, header):
    same(ss.resolve_func_type_from_arguments_msa, ss_oracle.resolve_func_type_from_arguments_msa, (header, SKEL, MODULE), recording)
    same(ss.resolve_args_only_func_type_msa, ss_oracle.resolve_args_only_func_type_msa, (header, SKEL, MODULE), recording)
    same(sr.read_fxn_params, sr_oracle.read_fxn_params, (header,), recording)
