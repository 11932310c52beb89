"""lib_py_parse.outline_reader against its plain-Python transcription.

Random source trees, mostly well formed and sometimes broken (order errors,
bad imports and members, duplicate constructors, missing modules, parse
errors), are walked by both; the results, or the way each walk fails and what
it prints on standard output, must agree.
"""

import contextlib
import functools
import io
import os
import tempfile

import pytest
from hypothesis import given
from hypothesis import strategies as st
from support import property_settings, shape

outline_reader = pytest.importorskip("lib_py_parse.outline_reader")
from oracles import outline_reader_oracle as oracle  # noqa: E402

PROPERTY = property_settings(100, 2000)

MODULES = ["top", "a", "b.c", "d"]
ALIASES = ["m1", "m2"]
CLASSES = ["A", "B"]


def sp(s):
    """A text with blanks sometimes around it."""
    return st.sampled_from(["", " "]).map(lambda b: b + s + b)


@functools.lru_cache(maxsize=None)
def types_over(aliases):
    """Type texts whose classes are local or written through `aliases`."""
    leaves = [st.sampled_from(["int", "dbl", "str", "bool", "char", "void", "ce_handle"]),
              st.sampled_from(CLASSES)]
    if aliases:
        leaves.append(st.builds(lambda a, c: a + "." + c, st.sampled_from(list(aliases)), st.sampled_from(CLASSES)))
    leaf = st.one_of(*leaves)

    def compound(inner):
        return st.one_of(
            inner.map(lambda t: "vec[ " + t + " ]"),
            st.builds(lambda k, v, w: k + "[" + v + "," + w + "]", st.sampled_from(["hmap", "smap"]), inner, inner),
            st.lists(inner, min_size=1, max_size=3).map(lambda ts: "tupl[" + ", ".join(ts) + "]"),
            st.builds(lambda a, r: "fxn[[" + ", ".join(a) + "], " + r + "]", st.lists(inner, max_size=2), inner),
        )

    return st.recursive(leaf, compound, max_leaves=3)


names = st.sampled_from(["x", "y", "z", "main", "f"])


def params_over(types_):
    return st.lists(st.tuples(names, types_), max_size=2).map(
        lambda ps: "(" + ", ".join(n + ": " + t for n, t in ps) + ")")


@functools.lru_cache(maxsize=None)
def class_over(aliases):
    types_ = types_over(aliases)
    params = params_over(types_)
    part = st.one_of(
        st.lists(st.builds(lambda n, t: n + " : " + t, names, types_), max_size=3).map(
            lambda ms: ["fxn __members__:"] + ["    " + m for m in ms]),
        params.map(lambda p: ["fxn __init__" + p + ":", "    1"]),
        params.map(lambda p: ["fxn __deinit__" + p + ":", "    1"]),
        st.builds(lambda n, p, r: ["fxn " + n + p + " -> " + r + ":", "    1"], names, params, types_),
    )
    return st.builds(lambda c, b, body: ["class " + c + b + ":"] + ["    " + l for ls in body for l in ls],
                     st.sampled_from(CLASSES), st.sampled_from(["", "(Base)", "( m1.A )"]),
                     st.lists(part, max_size=3))


# One kind of damage, put somewhere in a module that is otherwise well formed.
DAMAGE = [
    "x: int = 1",           # a top-level instruction
    "import a",             # an import without an alias
    "include ce_late",      # an include after the rest: an order error unless the module is empty
    "fxn f(:",              # a parse error
    "class C:\n    fxn __members__:\n        x int",  # a malformed member
    "fxn g(a: m9.A) -> int:\n    1",  # an alias the module does not import
    "import gone as g",     # a missing module
]


@st.composite
def module_source(draw):
    lines = ["include " + e for e in draw(st.lists(st.sampled_from(["ce_io", " ce_m ", "ce_x"]), max_size=2))]
    imported = draw(st.lists(st.sampled_from(MODULES), max_size=2))
    aliases = tuple(ALIASES[: len(imported)])
    lines += ["import " + m + " as " + a for m, a in zip(imported, aliases)]
    types_ = types_over(aliases)
    for cls in draw(st.lists(class_over(aliases), max_size=1)):
        lines += cls
    for _ in range(draw(st.integers(0, 2))):
        lines += [draw(st.builds(lambda n, p, r: "fxn " + n + p + " -> " + r + ":",
                                 names, params_over(types_), types_)), "    1"]
    if draw(st.integers(0, 9)) == 0:
        damage = draw(st.sampled_from(DAMAGE))
        lines.insert(draw(st.integers(0, len(lines))) if damage != "include ce_late" else len(lines), damage)
    if draw(st.booleans()):
        lines.insert(draw(st.integers(0, len(lines))), "  # comment")
    return "\n".join(lines) + "\n"


@st.composite
def trees(draw):
    modules = draw(st.fixed_dictionaries({m: module_source() for m in MODULES}))
    # Now and then a module is missing from the tree.
    if draw(st.integers(0, 5)) == 0:
        del modules[draw(st.sampled_from(MODULES[1:]))]
    return modules


def run(walk, root):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            result = ("ok", shape(walk("top", root)))
        except SystemExit as e:
            context = e.__context__
            result = ("exit", e.code, type(context).__name__, context.args if context else None)
        except Exception as e:  # noqa: BLE001 - the class and args are compared
            result = ("error", type(e).__name__, e.args)
    return result, out.getvalue().replace(root, "<root>"), bool(err.getvalue())


@PROPERTY
@given(trees())
def test_walk_agrees_with_the_transcription(modules):
    with tempfile.TemporaryDirectory() as root:
        for dotted, source in modules.items():
            path = os.path.join(root, *dotted.split(".")) + ".zrv"
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(source)
        native = run(outline_reader.select_code_skeletons, root)
        expected = run(oracle.select_code_skeletons, root)
    assert native == expected
