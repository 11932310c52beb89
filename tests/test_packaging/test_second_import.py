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


# ---- after a purge, every road reads the first module's namespace ---------------------------

# A body of one module that another module's function runs (through a
# late-bound name that still finds the callee's own function) reads the
# callee's namespace, as the callee's own functions do: that of the callee's
# first module object, which a later import shares its functions with.
# road -> (caller, callee, the global of the callee patched, the call)
ROADS = {
    "serialization-number_codec": (
        "lib_compute.serialization", "lib_compute.number_codec", "struct",
        'm.serialize_data(1.5, "dbl", {})'),
    "deserialization-number_codec": (
        "lib_compute.deserialization", "lib_compute.number_codec", "struct",
        'm.deserialize_data(bytes(8), "dbl", 0, {})'),
    "serialization-text_scanner": (
        "lib_compute.serialization", "lib_py_parse.utils.text_scanner", "get_char_closure",
        'm.serialize_data({"a": [1]}, "hmap[str,vec[int]]", {})'),
    "deserialization-text_scanner": (
        "lib_compute.deserialization", "lib_py_parse.utils.text_scanner", "get_char_closure",
        'm.deserialize_data(b"\\x01" + bytes(7) + b"\\x01" + bytes(7) + b"a" + b"\\x01"'
        ' + bytes(7) + b"\\x01" + bytes(7) + b"\\x08" + bytes(7) + b"\\x01" + bytes(7),'
        ' "hmap[str,vec[int]]", 0, {})'),
    "parser-text_scanner": (
        "lib_py_parse.parser", "lib_py_parse.utils.text_scanner", "parse_current_scope",
        'repr(m.read_scope("fxn f(a: int) -> int:\\n    return a\\n", 0, 0))'),
    "kind_relator-text_scanner": (
        "lib_zrv_parse.helper.kind_relator", "lib_py_parse.utils.text_scanner", "get_char_closure",
        'm.compute_relative_type("hmap[str,vec[lib.shapes|Circle]]", "app.main",'
        ' {"app.main": {"lib.shapes": "shapes"}, "lib.shapes": {}})'),
    "signature_service-signature_reader": (
        "lib_zrv_parse.helper.signature_service", "lib_py_parse.helper.signature_reader",
        "extract_id_var_tuple", 'm.resolve_func_type_from_arguments("(a: int, b: str) -> dbl")'),
    "outline_condenser-kind_relator": (
        "lib_zrv_parse.outline_condenser", "lib_zrv_parse.helper.kind_relator",
        "compute_relative_type", 'm.read_relative_skeleton("main", EXAMPLE)'),
    "outline_reader-signature_service": (
        "lib_py_parse.outline_reader", "lib_zrv_parse.helper.signature_service",
        "resolve_func_type_from_arguments", 'm.select_code_skeletons("main", EXAMPLE)'),
}

# Imports the callee (and, "before", the caller, unused), purges every module
# of the four packages, imports the caller, patches the callee's first module
# with a pass-through that counts its calls, and runs the call: the patch is
# called, and the answer is the one given without it.
PURGED_ROAD = """
import gc, importlib, os, sys, types
import lib_zrv_parse

EXAMPLE = os.path.join(os.path.dirname(lib_zrv_parse.__file__), "example")
caller, callee, name, call, order = sys.argv[1:]

def run():
    return eval(call, {"m": importlib.import_module(caller), "EXAMPLE": EXAMPLE})

first = importlib.import_module(callee)
if order == "before":
    importlib.import_module(caller)
for n in [n for n in sys.modules if n.split(".")[0].startswith("lib_")]:
    del sys.modules[n]
gc.collect()
importlib.import_module(caller)
assert sys.modules.get(callee) is not first

calls = []
def passing(fn):
    def patched(*args):
        calls.append(1)
        return fn(*args)
    return patched

original = getattr(first, name)
if isinstance(original, types.ModuleType):
    patch = types.SimpleNamespace(pack=passing(original.pack), unpack=passing(original.unpack))
else:
    patch = passing(original)
setattr(first, name, patch)
got = run()
assert calls, "the patch of the first module was not called"
setattr(first, name, original)
assert got == run()
"""


@pytest.mark.parametrize("order", ["before", "after"])
@pytest.mark.parametrize("road", ROADS)
def test_after_a_purge_a_road_reads_the_namespace_of_the_callees_first_module(
        tmp_path, road, order):
    run = run_python(PURGED_ROAD, *ROADS[road], order, cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]


# ---- the same file under a second name ------------------------------------------------------

# With a package's folder on sys.path the module's file is found under a
# second, top-level name. Its init does not run again: the import fails
# naming the module made from that file and the file, and the first module,
# a later purge and import again, and the exit are as they were.
SECOND_NAME = """
import gc, importlib, os, sys
package, name, then = sys.argv[1:]
first = importlib.import_module(package + "." + name)
sys.path.insert(0, os.path.dirname(sys.modules[package].__file__))
try:
    importlib.import_module(name)
    raise SystemExit("imported under a second name")
except ImportError as e:
    assert str(e).startswith(f"{first.__name__} is loaded already from {first.__file__}"), e
    assert e.path == first.__file__ and name not in sys.modules
{use}
use(first)
if then == "purge":
    for n in [n for n in sys.modules if n.split(".")[0].startswith("lib_")]:
        del sys.modules[n]
    gc.collect()
    use(importlib.import_module(package + "." + name))
"""

SECOND_NAME_USES = {
    "number_codec": """
def use(m):
    assert m.deserialize_int(m.serialize_int(-5)) == -5 and m.serialize_dbl(0.5)
""",
    "guarded_boxes": """
def use(m):
    q = m.threadable_queue()
    q.push(1)
    assert q.size() == 1 and q.poll() == 1
""",
    "fan_out": """
def use(m):
    got = []
    m.map_reduce(got.append, [abs] * 2, [(-1,), (-2,)])
    assert got == [{0: 1, 1: 2}]
""",
}


@pytest.mark.parametrize("package, name, then", [
    ("lib_compute", "number_codec", "stay"),  # functions only
    ("lib_dsa", "guarded_boxes", "stay"),  # classes
    ("lib_compute", "fan_out", "purge"),  # a class made at init, then imported again
])
def test_a_module_file_imported_under_a_second_name_is_refused(tmp_path, package, name, then):
    code = SECOND_NAME.replace("{use}", SECOND_NAME_USES[name])
    run = run_python(code, package, name, then, cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]


# ---- the same file by another spelling of its path, and a copy of it ---------------------

# After a purge, sys.path spells the folder of the packages another way
# (`site/.`, or a symlink to the package's folder): the interpreter does not
# know the file under that spelling and runs its init again, under the
# module's own name. That is an import again, as for a Python module: it
# works, shares the first module's functions, and the exit stays clean.
OTHER_SPELLING = """
import gc, importlib, os, sys
package, name, spelling = sys.argv[1:]
first = importlib.import_module(package + "." + name)
site = os.path.dirname(os.path.dirname(first.__file__))
{use}
use(first)
for n in [n for n in sys.modules if n.split(".")[0].startswith("lib_")]:
    del sys.modules[n]
gc.collect()
if spelling == "dot":
    sys.path.insert(0, site + "/.")
else:
    os.mkdir("links")
    os.symlink(os.path.join(site, package), os.path.join("links", package))
    sys.path.insert(0, os.path.abspath("links"))
again = importlib.import_module(package + "." + name)
assert again is not first and again.__file__ != first.__file__, again.__file__
use(again)
"""


@pytest.mark.parametrize("spelling", ["dot", "symlink"])
@pytest.mark.parametrize("package, name", [
    ("lib_compute", "number_codec"), ("lib_dsa", "guarded_boxes"), ("lib_compute", "fan_out"),
])
def test_a_module_imported_again_by_another_spelling_of_its_path_works(
        tmp_path, package, name, spelling):
    code = OTHER_SPELLING.replace("{use}", SECOND_NAME_USES[name])
    run = run_python(code, package, name, spelling, cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]


# A copy of a module's file loaded under the module's own name is a second
# image, which would register the module's classes with the binding library
# again and take the first module's place as the one other modules read. Its
# import fails naming both files before its body runs; the first module is
# as it was, and a serializer still reads the first number codec, patched.
COPY = """
import importlib, importlib.util, os, shutil, sys, warnings
warnings.simplefilter("error")
package, name = sys.argv[1:]
dotted = package + "." + name
first = importlib.import_module(dotted)
copy = os.path.abspath(os.path.basename(first.__file__))
shutil.copy(first.__file__, copy)
try:
    importlib.util.module_from_spec(importlib.util.spec_from_file_location(dotted, copy))
    raise SystemExit("a copy was loaded")
except ImportError as e:
    assert str(e).startswith(f"{dotted} is loaded already from {first.__file__}, and {copy} "
                             "is a copy of its file"), e
    assert e.name == dotted and e.path == copy
assert sys.modules[dotted] is first
{use}
use(first)
from lib_compute import serialization
calls = []
original = sys.modules["lib_compute.number_codec"].serialize_int
def counted(v):
    calls.append(v)
    return original(v)
sys.modules["lib_compute.number_codec"].serialize_int = counted
serialization.serialize_data([5], "vec[int]", {})
assert calls == [1, 5], calls
"""


@pytest.mark.parametrize("package, name", [
    ("lib_compute", "number_codec"), ("lib_dsa", "guarded_boxes"),
])
def test_a_copy_of_a_module_file_under_its_name_is_refused(tmp_path, package, name):
    code = COPY.replace("{use}", SECOND_NAME_USES[name])
    run = run_python(code, package, name, cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]
