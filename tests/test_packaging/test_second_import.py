"""A module removed from sys.modules and imported again works as it did.

Test runners, plugin loaders and code that purges a package to import it
fresh all import a module a second time. The second module object starts
from a copy of the first one's namespace and shares its functions, so the
first one's state must stay for as long as those functions can be called,
and go before the interpreter does. Each case runs in a fresh interpreter in
development mode (-X dev), where the binding library reports at exit any of
its objects still alive.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 120


def run_python(code, *args, cwd=None):
    return subprocess.run([sys.executable, "-X", "dev", "-c", code, *args], capture_output=True,
                          text=True, timeout=TIMEOUT, cwd=cwd)


# module -> statements that use `m` (the module) and set `result`; `tmp` is a
# fresh folder for each use, EXAMPLE the bundled example program's folder.
USES = {
    "lib_py_parse.utils.exceptions": """
        try:
            m.raise_exception_ue(["a user error"])
        except m.UserError as e:
            result = str(e)
    """,
    "lib_zrv_parse.utils.exceptions": """
        try:
            m.raise_exception_ue(["a user error"])
        except m.UserError as e:
            result = str(e)
    """,
    "lib_py_parse.utils.constants": "result = (m.select_bracket_map(), m.select_primitives())",
    "lib_zrv_parse.utils.constants": "result = (m.select_bracket_map(), m.select_primitives())",
    "lib_py_parse.utils.text_scanner": """
        result = (m.split_arg_typle("(a, (b, c)), d", 0), m.read_delimited_types("hmap[str,vec[int]]"))
    """,
    "lib_zrv_parse.helper.kind_relator": """
        imports = {"app.main": {"lib.shapes": "shapes"}, "lib.shapes": {}}
        kind = m.compute_relative_type("vec[lib.shapes|Circle]", "app.main", imports)
        result = m.reduce_rel_type(kind[0], "app.main", kind[1], imports)
    """,
    "lib_py_parse.helper.signature_reader": """
        result = (m.read_fxn_params("(a: int)"), m.extract_id_var_tuple("x: int"))
    """,
    "lib_zrv_parse.helper.signature_service": """
        result = m.resolve_func_type_from_arguments("(a: int, b: str) -> dbl")
    """,
    "lib_zrv_parse.utils.source_locator": """
        result = (m.format_indent("  ", "a\\nb"), m.serialize_json({"a": [1]}),
                  m.read_module_src(EXAMPLE, "main"))
    """,
    "lib_py_parse.parser": """
        result = repr(m.read_scope("fxn f(a: int) -> int:\\n    return a\\n", 0, 0))
    """,
    "lib_py_parse.outline_reader": 'result = m.select_code_skeletons("main", EXAMPLE)',
    "lib_zrv_parse.outline_condenser": 'result = m.read_relative_skeleton("main", EXAMPLE)',
    "lib_py_parse.__surface__": "result = m.__doc__",
    "lib_compute.number_codec": """
        result = (m.deserialize_int(m.serialize_int(-5)), m.serialize_dbl(0.5))
    """,
    "lib_compute.serialization": 'result = m.serialize_data([1, 2], "vec[int]", {})',
    "lib_compute.deserialization": """
        from lib_compute import serialization
        data = serialization.serialize_data([1, 2], "vec[int]", {})
        result = m.deserialize_data(data, "vec[int]", 0, {})
    """,
    "lib_compute.web_harvest": """
        result = m.select_links("<a href='http://example.invalid/'>x</a>")
        m.vba_write(tmp + "/records", ["x"])
    """,
    "lib_compute.fan_out": """
        result = []
        m.map_reduce(result.append, [abs] * 3, [(-1,), (-2,), (-3,)])
    """,
    "lib_compute.pilot.pilot": "result = m.p1()",
    "lib_dsa.blob_ledger": """
        a = m.make_vba(tmp + "/r")
        a.insert_bytes(b"one")
        a.batch_insert_bytes([b"two", b"three"])
        result = (a.select_id(1), a.remove_last_k(1), a.select_id_range(0, 2))
    """,
    "lib_dsa.blob_ledger_solo": """
        a = m.make_vba(tmp + "/r")
        a.batch_insert_bytes([b"one", b"two"])
        result = (a.select_id(1), a.remove_last_k(1))
    """,
    "lib_dsa.chunk_stream": """
        with open(tmp + "/entries", "wb") as f:
            f.write((3).to_bytes(8, "little") + b"abc")
        r = m.forward_reader(tmp + "/entries", 4)
        result = (r.has_next(), r.get_next_str(), r.has_next())
        r.fp.close()  # the reader never closes its file
    """,
    "lib_dsa.guarded_boxes": """
        q = m.threadable_queue()
        q.push(1)
        h = m.threadable_hmap()
        h.set("k", q)
        result = (q.size(), h.keys(), q.poll())
    """,
    "lib_dsa.pair_store": """
        s = m.kv_store(tmp + "/db", True)
        s.set("k", "v")
        s.batch_write([("set", b"a", b"1"), ("set", b"b", b"2")])
        it = s.iterator()
        result = (s.get("k"), it.has_next(), it.get_next())
    """,
    "lib_dsa.link_store": """
        g = m.graph_store(tmp + "/g", True)
        g.set_node("a", "A")
        g.set_edge("a", "b")
        result = (g.get_node("a"), g.iterate_edges("a"))
    """,
}

# Uses the module, removes it from sys.modules (and, with "package", from its
# package's attributes), lets it go, imports it again and uses the new one.
AGAIN = """
import gc, importlib, os, sys, tempfile, textwrap
import lib_zrv_parse

EXAMPLE = os.path.join(os.path.dirname(lib_zrv_parse.__file__), "example")
name, how, use = sys.argv[1:]

def run(m):
    scope = {"m": m, "tmp": tempfile.mkdtemp(dir=os.getcwd()), "EXAMPLE": EXAMPLE}
    exec(textwrap.dedent(use), scope)
    return scope["result"]

first = importlib.import_module(name)
before = run(first)
del sys.modules[name]
if how == "package":
    parent, _, child = name.rpartition(".")
    delattr(sys.modules[parent], child)
del first
gc.collect()
again = importlib.import_module(name)
assert again is sys.modules[name]
after = run(again)
assert after == before, (before, after)
"""


@pytest.fixture(scope="module")
def second_imports(tmp_path_factory):
    """Every module imported a second time, each way, in interpreters run
    side by side."""
    runs = [((module, how), tmp_path_factory.mktemp("again"))
            for module in USES for how in ("alone", "package")]

    def one(run):
        (module, how), folder = run
        return (module, how), run_python(AGAIN, module, how, USES[module], cwd=folder)

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return dict(pool.map(one, runs))


@pytest.mark.parametrize("how", ["alone", "package"])
@pytest.mark.parametrize("module", USES)
def test_a_module_imported_again_answers_as_before(second_imports, module, how):
    run = second_imports[module, how]
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]


# Runs the condenser over the example, purges every module of the four
# packages from sys.modules, and runs it again from a fresh import, twice.
PURGE = """
import gc, os, sys

def condense():
    import lib_zrv_parse
    from lib_zrv_parse import outline_condenser
    example = os.path.join(os.path.dirname(lib_zrv_parse.__file__), "example")
    return outline_condenser.read_relative_skeleton("main", example)

def purge():
    for name in [n for n in sys.modules if n.split(".")[0].startswith("lib_")]:
        del sys.modules[name]
    gc.collect()

first = condense()
for _ in range(2):
    purge()
    assert condense() == first
"""

# One of our instances leaked on purpose: the report at exit must name it,
# its type and that type's methods, and nothing else of ours.
LEAK_ONE = """
import ctypes
from lib_dsa import guarded_boxes
leaked = guarded_boxes.threadable_queue()
ctypes.pythonapi.Py_IncRef(ctypes.py_object(leaked))
"""


def report_lines(stderr):
    return sorted(re.sub(r"0x[0-9a-f]+", "0x?", line) for line in stderr.splitlines())


def test_purging_every_package_module_and_running_again_gives_the_same_skeleton(tmp_path):
    run = run_python(PURGE, cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]


@pytest.mark.parametrize("script", [
    PURGE,
    AGAIN.replace("name, how, use = sys.argv[1:]",
                  "name, how, use = 'lib_dsa.guarded_boxes', 'package', 'result = 0'"),
], ids=["purge", "guarded_boxes"])
def test_nothing_a_second_import_kept_outlives_the_interpreter(tmp_path, script):
    """What the first modules kept for the functions they share goes before
    the binding library counts what is still alive."""
    alone = run_python(LEAK_ONE, cwd=tmp_path)
    assert "leaked 1 instances" in alone.stderr, alone.stderr
    run = run_python(script + LEAK_ONE, cwd=tmp_path)
    assert run.returncode == 0
    assert report_lines(run.stderr) == report_lines(alone.stderr), run.stderr[-3000:]
