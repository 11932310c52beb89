"""Both ends of a module's life, each seen from a fresh interpreter.

Loading: a module whose init imports something that fails fails with the
very error that import raised, as a Python module would, and an import of a
package from an optional dependency group carries a note naming the group.

Exit: nothing of ours is still alive when the interpreter is gone. The
binding library reports any of its objects that outlive the interpreter on
standard error; a module that kept a patched callee (and with it the
script's namespace) or its own functions past the end would make it report.
"""
import ast
import concurrent.futures
import os
import re
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 120


def run_python(code, *args, cwd=None, dev=True):
    """Runs `code` in a fresh interpreter, in development mode (-X dev) unless
    `dev` is false: only there does the binding library report at exit any
    of its objects still alive."""
    dev_mode = ["-X", "dev"] if dev else []
    return subprocess.run([sys.executable, *dev_mode, "-c", code, *args], capture_output=True,
                          text=True, timeout=TIMEOUT, cwd=cwd)


# ---- a failed import keeps its own error ---------------------------------------------------

# The child hides one module behind a finder that raises, imports ours, and
# reports what it caught; then it takes the finder away and imports again.
FAILED_IMPORT = """
import builtins, importlib, sys

target, hidden, error_name = sys.argv[1:]
assert hidden not in sys.modules

class Hide:
    raised = None

    def find_spec(self, name, path=None, target=None):
        if name == hidden or name.startswith(hidden + "."):
            cls = getattr(builtins, error_name)
            if cls is ModuleNotFoundError:
                Hide.raised = cls(f"No module named {name!r}", name=name)
            else:
                Hide.raised = cls("a broken installation")
            raise Hide.raised

finder = Hide()
sys.meta_path.insert(0, finder)
try:
    importlib.import_module(target)
except BaseException as e:
    caught = e
sys.meta_path.remove(finder)
report = {
    "same": caught is Hide.raised,
    "type": type(caught).__name__,
    "name": getattr(caught, "name", None),
    "notes": getattr(caught, "__notes__", []),
    "cause": repr(caught.__cause__),
    "left_in_sys_modules": target in sys.modules,
}
importlib.import_module(target)  # the same import, once the module is there
print(repr(report))
"""

WEB_NOTE = "{} needs the optional 'web' dependencies of zorva-libs: pip install 'zorva-libs[web]'"


@pytest.mark.parametrize(
    "target, hidden, error, note",
    [
        ("lib_compute.web_harvest", "requests", "ModuleNotFoundError", WEB_NOTE),
        ("lib_compute.web_harvest", "bs4", "ModuleNotFoundError", WEB_NOTE),
        ("lib_compute.web_harvest", "selenium", "ModuleNotFoundError", WEB_NOTE),
        ("lib_compute.web_harvest", "duckduckgo_search", "ModuleNotFoundError", WEB_NOTE),
        # A required dependency: the error as it is, without a note.
        ("lib_dsa.pair_store", "plyvel", "ModuleNotFoundError", None),
        # Through a second of our modules that imports the first.
        ("lib_dsa.link_store", "plyvel", "ModuleNotFoundError", None),
        # Any error, not only a missing module.
        ("lib_zrv_parse.utils.source_locator", "json", "RuntimeError", None),
        ("lib_dsa.guarded_boxes", "threading", "OSError", None),
    ],
)
def test_a_failed_import_raises_the_error_of_the_import_that_failed(target, hidden, error, note):
    run = run_python(FAILED_IMPORT, target, hidden, error)
    assert run.returncode == 0, run.stderr
    report = ast.literal_eval(run.stdout)
    assert report["same"] and report["type"] == error
    assert report["cause"] == "None" and not report["left_in_sys_modules"]
    if error == "ModuleNotFoundError":
        assert report["name"] == hidden
    expected = [note.format(target)] if note and sys.version_info >= (3, 11) else []
    assert report["notes"] == expected




def test_an_error_through_two_inits_is_noted_once():
    """link_store imports pair_store, whose import of plyvel fails here for
    want of an optional package: the note of the innermost init stands alone."""
    code = """
import sys
class Hide:
    def find_spec(self, name, path=None, target=None):
        if name == "plyvel":
            raise ModuleNotFoundError("No module named 'requests'", name="requests")
sys.meta_path.insert(0, Hide())
try:
    import lib_dsa.link_store
except ModuleNotFoundError as e:
    print(repr(getattr(e, "__notes__", [])))
"""
    run = run_python(code)
    assert run.returncode == 0, run.stderr
    notes = ast.literal_eval(run.stdout)
    assert notes == ([WEB_NOTE.format("lib_dsa.pair_store")] if sys.version_info >= (3, 11) else [])

# A package that lacks a name web_harvest imports from it (another version,
# say): the error is the one the `from` statement itself raises.
MISSING_NAME = """
import sys, types

stand_in = sys.modules["selenium"] = types.ModuleType("selenium")
if sys.argv[1]:
    stand_in.__file__ = sys.argv[1]
try:
    from selenium import webdriver
except ImportError as e:
    expected = e
try:
    import lib_compute.web_harvest
except ImportError as e:
    caught = e
facts = [(type(e).__name__, str(e), e.name, e.path) for e in (expected, caught)]
print(repr((facts, getattr(caught, "__notes__", []))))
"""


@pytest.mark.parametrize("file", ["", "/opt/selenium/__init__.py"])
def test_a_name_missing_from_a_package_fails_as_the_from_statement_does(file):
    run = run_python(MISSING_NAME, file)
    assert run.returncode == 0, run.stderr
    (expected, caught), notes = ast.literal_eval(run.stdout)
    assert caught == expected == ("ImportError", expected[1], "selenium", file or None)
    note = WEB_NOTE.format("lib_compute.web_harvest")
    assert notes == ([note] if sys.version_info >= (3, 11) else [])

# ---- nothing of ours outlives the interpreter -----------------------------------------------

# Every script runs with a daemon thread still waiting at exit (holding none
# of our objects) and keeps one of our instances in its namespace: if anything
# of ours held that namespace past the end, the instance would be reported.
# `passing(fn)` makes a pass-through defined in the script, so a module that
# keeps a patch keeps the script's namespace too.
PRELUDE = """
import os, sys, threading
import lib_zrv_parse
from lib_dsa import guarded_boxes

EXAMPLE = os.path.join(os.path.dirname(lib_zrv_parse.__file__), "example")

threading.Thread(target=threading.Event().wait, daemon=True).start()
witness = guarded_boxes.threadable_queue()
witness.push(1)
calls = []

def passing(fn):
    def patched(*args):
        calls.append(fn.__name__)
        return fn(*args)
    return patched
"""

# One ordinary use of each module, with a patched callee wherever the module
# calls through a late-bound name; such a script checks that the patch was
# called, so that the late-bound road was taken.
SCRIPTS = {
    "lib_py_parse.utils.text_scanner": """
        from lib_py_parse.utils import text_scanner as ts
        ts.get_char_closure = passing(ts.get_char_closure)
        assert ts.split_arg_typle("(a, (b, c)), d", 0)
        assert ts.read_delimited_types("hmap[str,vec[int]]")
        assert calls
    """,
    "lib_py_parse.utils.exceptions": """
        from lib_py_parse.utils import exceptions
        try:
            exceptions.raise_exception_ue(["a user error"])
        except exceptions.UserError as e:
            error = e  # kept to the end, traceback and all
    """,
    "lib_py_parse.utils.constants": """
        from lib_py_parse.utils import constants
        assert constants.select_bracket_map() and constants.select_primitives()
    """,
    "lib_py_parse.helper.signature_reader": """
        from lib_py_parse.helper import signature_reader as sr
        sr.read_fxn_params = passing(sr.read_fxn_params)
        sr.extract_id_var_tuple("x: int")
        from lib_zrv_parse.helper import signature_service as ss
        ss.resolve_func_type_from_arguments("(a: int, b: str) -> dbl")
        assert calls
    """,
    "lib_py_parse.parser": """
        from lib_py_parse import parser
        parser.text_scanner.parse_current_scope = passing(parser.text_scanner.parse_current_scope)
        items, end = parser.read_scope("fxn f(a: int) -> int:\\n    return a\\n", 0, 0)
        assert items and calls
        try:
            parser.read_scope("fxn f(:\\n", 0, 0)
        except parser.ParseError as e:
            error = e
    """,
    "lib_py_parse.outline_reader": """
        from lib_py_parse import outline_reader as outline
        outline.read_fxn_to_skeleton = passing(outline.read_fxn_to_skeleton)
        assert outline.select_code_skeletons("main", EXAMPLE) and calls
    """,
    "lib_py_parse.__surface__": """
        import lib_py_parse.__surface__
    """,
    "lib_zrv_parse.helper.kind_relator": """
        from lib_zrv_parse.helper import kind_relator as kr
        kr.compute_relative_type = passing(kr.compute_relative_type)
        imports = {"app.main": {"lib.shapes": "shapes"}, "lib.shapes": {}}
        kind = kr.compute_relative_type("vec[lib.shapes|Circle]", "app.main", imports)
        assert kr.reduce_rel_type(kind[0], "app.main", kind[1], imports) == "vec[shapes.Circle]"
        assert calls
    """,
    "lib_zrv_parse.helper.signature_service": """
        from lib_zrv_parse.helper import signature_service as ss
        ss.resolve_func_type_from_arguments = passing(ss.resolve_func_type_from_arguments)
        ss.resolve_func_type_from_arguments_msa("(a: int) -> str", {}, "main")
        assert ss.is_valid_var_name("a") and calls
    """,
    "lib_zrv_parse.utils.source_locator": """
        from lib_zrv_parse.utils import source_locator as sl
        assert sl.format_indent("  ", "a\\nb") and sl.serialize_json({"a": [1]})
        assert sl.read_module_src(EXAMPLE, "main")
    """,
    "lib_zrv_parse.outline_condenser": """
        from lib_zrv_parse import outline_condenser as oc
        oc.map_rel_type = passing(oc.map_rel_type)
        assert oc.read_relative_skeleton("main", EXAMPLE) and calls
    """,
    "lib_compute.number_codec": """
        from lib_compute import number_codec as nc
        assert nc.deserialize_int(nc.serialize_int(-5)) == -5
        assert nc.deserialize_dbl(nc.serialize_dbl(0.5)) == 0.5
    """,
    "lib_compute.serialization": """
        from lib_compute import number_codec, serialization
        number_codec.serialize_int = passing(number_codec.serialize_int)
        assert serialization.serialize_data([1, 2], "vec[int]", {}) and calls
    """,
    "lib_compute.deserialization": """
        from lib_compute import deserialization, number_codec, serialization
        data = serialization.serialize_data([1, 2], "vec[int]", {})
        number_codec.deserialize_int = passing(number_codec.deserialize_int)
        assert deserialization.deserialize_data(data, "vec[int]", 0, {})[0] == [1, 2] and calls
    """,
    "lib_compute.fan_out": """
        from lib_compute import fan_out
        got = []
        fan_out.map_reduce(got.append, [passing(abs)] * 3, [(-1,), (-2,), (-3,)])
        assert got == [{0: 1, 1: 2, 2: 3}]
    """,
    "lib_compute.pilot.pilot": """
        from lib_compute.pilot import pilot
        assert pilot.p1() == 0
    """,
    "lib_compute.web_harvest": """
        import functools, http.server
        from lib_compute import blob_ledger, web_harvest
        with open("page.html", "w") as f:
            f.write("<a href='http://example.invalid/'>x</a>")
        # The server's handler comes from a module of its own: a class defined
        # here would tie this namespace to the server's thread.
        with open("quiet.py", "w") as f:
            f.write("import http.server\\n"
                    "class Handler(http.server.SimpleHTTPRequestHandler):\\n"
                    "    def log_message(self, *args):\\n"
                    "        pass\\n")
        sys.path.insert(0, os.getcwd())
        import quiet
        handler = functools.partial(quiet.Handler, directory=os.getcwd())
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/page.html" % server.server_address[1]
        web_harvest.print = lambda *args: None
        web_harvest.read_website = passing(web_harvest.read_website)
        web_harvest.scrape_write_L1([url], ["out.html"])
        with open("out.html") as f:
            assert web_harvest.select_links(f.read()) == ["http://example.invalid/"]
        try:
            web_harvest.scrape_write("http://127.0.0.1:9/", "refused.html")
        except Exception as e:
            error = e
        web_harvest.vba_write("records", ["x"])
        a = blob_ledger.make_vba("records")
        assert calls
    """,
    "lib_dsa.blob_ledger": """
        from lib_dsa import blob_ledger
        arr = blob_ledger.make_vba("records")
        arr.insert_bytes(b"one")
        arr.insert_bytes(b"two")
        original = blob_ledger.number_codec.deserialize_int
        blob_ledger.number_codec.deserialize_int = passing(original)
        assert arr.remove_last_k(1) == 1
        blob_ledger.number_codec.deserialize_int = original
        assert calls
    """,
    "lib_dsa.blob_ledger_solo": """
        from lib_dsa import blob_ledger_solo
        arr = blob_ledger_solo.make_vba("records")
        codec = blob_ledger_solo.number_codec
        codec.serialize_int = passing(codec.serialize_int)
        arr.batch_insert_bytes([b"one", b"two"])
        assert arr.select_id(1) == b"two" and calls
    """,
    "lib_dsa.chunk_stream": """
        import struct
        from lib_dsa import chunk_stream
        with open("entries", "wb") as f:
            f.write(struct.pack("<q", 3) + b"abc")
        chunk_stream.read_bytes = passing(chunk_stream.read_bytes)
        reader = chunk_stream.forward_reader("entries", 4)
        assert reader.has_next() and reader.get_next_str() == b"abc" and calls
        reader.fp.close()  # the reader never closes its file
    """,
    "lib_dsa.guarded_boxes": """
        hmap = guarded_boxes.threadable_hmap()
        hmap.set("k", witness)
        vec = guarded_boxes.threadable_vec()
        vec.set(0, hmap)
        assert witness.size() == 1 and hmap.keys() == ["k"]
    """,
    "lib_dsa.pair_store": """
        from lib_dsa import pair_store
        store = pair_store.kv_store("db", True)
        store.set("k", "v")
        pair_store.number_codec.serialize_int = passing(pair_store.number_codec.serialize_int)
        store.batch_write([("set", b"a", b"1"), ("set", b"b", b"2")])
        it = store.iterator()
        assert store.get("k") == b"v" and it.has_next() and calls
    """,
    "lib_dsa.link_store": """
        from lib_dsa import link_store
        graph = link_store.graph_store("graph", True)
        link_store.number_codec.serialize_int32 = passing(link_store.number_codec.serialize_int32)
        graph.set_node("a", "A")
        graph.set_edge("a", "b")
        edges = graph.edge_iterator("a")
        assert edges.has_next() and graph.iterate_edges("a") == [b"b"] and calls
    """,
}

# Appended to a script: one instance leaked on purpose, so that the binding
# library reports at exit, and then names every one of its types and
# functions that is still alive.
LEAK_ONE = """
import ctypes
leaked = guarded_boxes.threadable_queue()
ctypes.pythonapi.Py_IncRef(ctypes.py_object(leaked))
"""


def script(module, leak=False):
    body = textwrap.dedent(SCRIPTS[module]) if module else ""
    return PRELUDE + body + (LEAK_ONE if leak else "")


def report_lines(stderr):
    """The report's lines, sorted: neither addresses nor the order in which
    the functions are listed (a hash map's) matter."""
    return sorted(re.sub(r"0x[0-9a-f]+", "0x?", line) for line in stderr.splitlines())


@pytest.fixture(scope="module")
def exits(tmp_path_factory):
    """Every script's outcome, plain and with one instance leaked: the
    interpreters run side by side, each in a folder of its own."""
    runs = [((module, leak), tmp_path_factory.mktemp("exit"))
            for module in [*SCRIPTS, None] for leak in (False, True)]

    def one(run):
        (module, leak), folder = run
        return (module, leak), run_python(script(module, leak), cwd=folder)

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return dict(pool.map(one, runs))


@pytest.mark.parametrize("module", SCRIPTS)
def test_an_ordinary_script_leaves_standard_error_empty_at_exit(exits, module):
    run = exits[module, False]
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]


@pytest.mark.parametrize("module", SCRIPTS)
def test_only_what_a_script_leaked_itself_is_alive_at_exit(exits, module):
    run = exits[module, True]
    alone = exits[None, True]  # the same leak in a script that uses nothing else
    assert alone.returncode == 0 and "leaked 1 instances" in alone.stderr, alone.stderr
    assert run.returncode == 0
    assert report_lines(run.stderr) == report_lines(alone.stderr), run.stderr[-3000:]


def test_a_held_patch_is_visible_to_the_collector():
    """The module owns what it holds: the collector finds the patch among the
    module's referents, so a cycle through it can be found and collected."""
    run = run_python(textwrap.dedent("""
        import gc, os, tempfile
        from lib_dsa import blob_ledger
        arr = blob_ledger.make_vba(os.path.join(tempfile.mkdtemp(), "r"))
        arr.batch_insert_bytes([b"one", b"two"])
        original = blob_ledger.number_codec.deserialize_int
        def patch(raw):
            return original(raw)
        blob_ledger.number_codec.deserialize_int = patch
        arr.remove_last_k(1)
        blob_ledger.number_codec.deserialize_int = original
        assert any(r is patch for r in gc.get_referents(blob_ledger))
        arr.remove_last_k(1)  # the native function again: the patch is let go
        assert not any(r is patch for r in gc.get_referents(blob_ledger))
    """))
    assert run.returncode == 0, run.stderr


# A queue shared with a consumer thread of the script's own, still polling at
# exit: the thread's frame keeps the script's namespace, and with it the
# queue, beyond the interpreter's end. That is no leak of the user's, so the
# binding library's report of it is for development mode only.
DAEMON_CONSUMER = """
import threading, time
from lib_dsa import guarded_boxes

queue = guarded_boxes.threadable_queue()
got = []

def consume():
    while True:
        if queue.size():
            got.append(queue.poll())
        time.sleep(0.001)

threading.Thread(target=consume, daemon=True).start()
queue.push(1)
while not got:
    time.sleep(0.001)
"""


@pytest.mark.parametrize("dev", [False, True], ids=["user", "dev-mode"])
def test_an_object_a_daemon_thread_keeps_is_reported_in_development_mode_only(tmp_path, dev):
    run = run_python(DAEMON_CONSUMER, cwd=tmp_path, dev=dev)
    assert run.returncode == 0
    if dev:
        assert "leaked 1 instances" in run.stderr, run.stderr
    else:
        assert run.stderr == "", run.stderr


# A first use of a module while the interpreter finalizes, from the
# finalizer of an object that only sys.modules holds: the interpreter lets it
# go as it empties sys.modules, after it stopped importing and before it
# empties any module's namespace. Everything a call needs was bound at init.
# Or from the finalizer of a global of the script's, which runs as the
# interpreter collects the main module's objects, when every module it
# reaches is still whole. The plain twin (a host lock and a deque) shows what
# Python itself does.
LATE_FIRST_USE = """
import collections, sys, threading
from lib_dsa import guarded_boxes

class Late:
    def __init__(self, ours):
        self.ours = ours

    def __del__(self):
        if self.ours:
            q = self.ours.threadable_queue()
            q.push(1)
            print("popped", q.poll(), flush=True)
        else:
            lock = threading.Lock()
            with lock:
                d = collections.deque([1])
            print("popped", d.popleft(), flush=True)

late = Late(guarded_boxes if sys.argv[1] == "ours" else None)
if sys.argv[2] == "sys.modules":
    sys.modules["late_first_use"] = late
    del late
"""


@pytest.mark.parametrize("held_by", ["sys.modules", "a global"])
@pytest.mark.parametrize("which", ["ours", "plain"])
def test_a_first_use_while_the_interpreter_finalizes_works_as_in_python(
        tmp_path, which, held_by):
    run = run_python(LATE_FIRST_USE, which, held_by, cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]
    assert run.stdout == "popped 1\n"
