"""Sub-interpreters never change what the main interpreter gets.

Our modules run in the main interpreter only. A sub-interpreter meets one of
two doors: its first import of a module is refused (when the main
interpreter has not loaded the module; 3.13 runs that init in the main
interpreter, which must not keep a module of it), or it gets a copy of the
module's namespace (after the main interpreter's import) and every call of a
function, method or constructor from that copy is refused. Either way an
ImportError names the module by its dotted name, the main interpreter's
results are those of a process without a sub-interpreter, and the process
ends cleanly.

The sub-interpreters are made by a small extension built here (the C API's
Py_NewInterpreter, and on 3.12 and newer an isolated one with an allocator
of its own), so the table runs wherever the project builds.
"""
import ast
import concurrent.futures
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

HELPER = r"""
#include <Python.h>

/* run(code, isolated=False): runs `code` in a new sub-interpreter of this
   thread, ends it, and returns PyRun_SimpleString's result. An isolated one
   (3.12 and newer) has its own allocator and GIL and refuses single-phase
   init modules, as the interpreters module makes them by default. */
static PyObject* run(PyObject* self, PyObject* args) {
    (void)self;
    const char* code = NULL;
    int isolated = 0;
    if (!PyArg_ParseTuple(args, "s|p", &code, &isolated)) return NULL;
    PyThreadState* main_state = PyThreadState_Get();
    PyThreadState* sub = NULL;
#if PY_VERSION_HEX >= 0x030C0000
    if (isolated) {
        PyInterpreterConfig config = _PyInterpreterConfig_INIT;
        if (PyStatus_Exception(Py_NewInterpreterFromConfig(&sub, &config))) sub = NULL;
    } else {
        sub = Py_NewInterpreter();
    }
#else
    if (isolated) {
        PyErr_SetString(PyExc_RuntimeError, "isolated sub-interpreters need 3.12");
        return NULL;
    }
    sub = Py_NewInterpreter();
#endif
    if (!sub) {
        PyThreadState_Swap(main_state);
        PyErr_SetString(PyExc_RuntimeError, "no sub-interpreter");
        return NULL;
    }
    int result = PyRun_SimpleString(code);
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_state);
    return PyLong_FromLong(result);
}

static PyMethodDef methods[] = {{"run", run, METH_VARARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "subinterp", NULL, -1, methods};

PyMODINIT_FUNC PyInit_subinterp(void) { return PyModule_Create(&def); }
"""


@pytest.fixture(scope="module")
def helper_dir(tmp_path_factory):
    """A folder holding the extension `subinterp`, built with the compiler
    that builds the project ($CXX, else c++)."""
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if not compiler:
        pytest.fail("no C++ compiler: the project itself needs one")
    folder = tmp_path_factory.mktemp("subinterp")
    source = folder / "subinterp.cpp"
    source.write_text(HELPER.replace("PyMODINIT_FUNC", 'extern "C" PyMODINIT_FUNC'))
    target = folder / ("subinterp" + sysconfig.get_config_var("EXT_SUFFIX"))
    build = subprocess.run(
        [compiler, "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], str(source),
         "-o", str(target)], capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr[-3000:]
    return folder


# module -> statements that use `m` (the module) and set `result`; `tmp` is a
# folder of the interpreter's own, EXAMPLE the bundled example program.
USES = {
    "lib_py_parse.parser": 'result = m.read_scope("x = 1\\n", 0, 0)',
    "lib_py_parse.outline_reader": 'result = m.select_code_skeletons("main", EXAMPLE)',
    "lib_zrv_parse.outline_condenser": 'result = m.read_relative_skeleton("main", EXAMPLE)',
    "lib_zrv_parse.helper.signature_service": """
        result = m.resolve_func_type_from_arguments("(a: int, b: str) -> dbl")
    """,
    "lib_zrv_parse.utils.source_locator": 'result = m.serialize_json({"a": [1, 2.5]})',
    "lib_compute.fan_out": """
        result = []
        m.map_reduce(result.append, [abs] * 3, [(-1,), (-2,), (-3,)])
    """,
    "lib_compute.serialization": """
        result = (m.serialize_data(0.5, "dbl", None), m.serialize_data(1, "int", None))
    """,
    "lib_compute.deserialization": 'result = m.deserialize_data(bytes(8), "dbl", 0, None)',
    "lib_dsa.pair_store": """
        store = m.kv_store(os.path.join(tmp, "db"), True)
        store.set("k", "v")
        result = store.get("k")
        del store
    """,
    "lib_dsa.guarded_boxes": """
        q = m.threadable_queue()
        q.push(1)
        result = (q.size(), q.poll())
    """,
}

# What a sub-interpreter may try beyond the ordinary use: a patch of the
# module's namespace that a call must either see or refuse.
PATCHES = {
    "lib_compute.serialization": """
        m.number_codec = types.SimpleNamespace(serialize_int=lambda v: b"PATCHED!",
                                               serialize_dbl=None)
        result = m.serialize_data(1, "int", None)
    """,
}

PRELUDE = """
import importlib, os, sys, tempfile, textwrap, types
import lib_zrv_parse

EXAMPLE = os.path.join(os.path.dirname(lib_zrv_parse.__file__), "example")
NAME, USE, PATCH = {name!r}, {use!r}, {patch!r}

def step(code, scope):
    try:
        exec(textwrap.dedent(code), scope)
        return ("ok", repr(scope.get("result")))
    except BaseException as e:
        return (type(e).__name__, str(e))

def attempt(patch):
    scope = {{"os": os, "types": types, "tmp": tempfile.mkdtemp(dir=os.getcwd()),
              "EXAMPLE": EXAMPLE}}
    try:
        scope["m"] = importlib.import_module(NAME)
    except BaseException as e:
        return [("import", type(e).__name__, str(e))]
    steps = [("use", *step(USE, scope))]
    if patch:
        steps.append(("patch", *step(PATCH, scope)))
    return steps
"""

# The sub-interpreter's code: PRELUDE, then its attempt written to a pipe.
SUB = "\nos.write({fd}, repr(attempt(patch=True)).encode())\n"

MAIN = """
import subinterp

def in_sub():
    r, w = os.pipe()
    code = {prelude!r} + {sub!r}.format(fd=w)
    assert subinterp.run(code) == 0
    os.close(w)
    with os.fdopen(r) as f:
        return eval(f.read())

def use_in_main():
    [(what, outcome, text)] = attempt(patch=False)
    assert outcome == "ok", text
    return text

order = sys.argv[1]
seen, sub = [], None
if order == "alone":
    seen.append(use_in_main())
elif order == "main-imports":
    importlib.import_module(NAME)
    sub = in_sub()
    seen.append(use_in_main())
elif order == "main-uses":
    seen.append(use_in_main())
    sub = in_sub()
    seen.append(use_in_main())
elif order == "sub-first":
    sub = in_sub()
    seen.append(use_in_main())
print(repr((seen, sub)))
"""


def script(name):
    use = USES[name]
    patch = PATCHES.get(name, use)
    prelude = PRELUDE.format(name=name, use=use, patch=patch)
    return prelude + MAIN.format(prelude=prelude, sub=SUB)


ORDERS = ["main-imports", "main-uses", "sub-first"]


@pytest.fixture(scope="module")
def runs(helper_dir, tmp_path_factory):
    """Every module in every order, and alone (no sub-interpreter at all), in
    interpreters run side by side, each in a folder of its own."""
    cases = [(name, order) for name in USES for order in ["alone", *ORDERS]]

    def one(case):
        name, order = case
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [str(helper_dir), *filter(None, [os.environ.get("PYTHONPATH")])]))
        return case, subprocess.run(
            [sys.executable, "-X", "dev", "-c", script(name), order], capture_output=True,
            text=True, timeout=120, env=env, cwd=tmp_path_factory.mktemp("sub"))

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return dict(pool.map(one, cases))


def refused(name, door):
    word = {"import": "imported", "use": "used"}[door]
    return (f"{name} cannot be {word} in a sub-interpreter: zorva-libs's modules "
            f"{'load' if door == 'import' else 'run'} in the main interpreter only")


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("name", USES)
def test_a_sub_interpreter_is_refused_and_the_main_one_answers_as_alone(runs, name, order):
    run = runs[name, order]
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]
    seen, sub = ast.literal_eval(run.stdout)
    alone = runs[name, "alone"]
    assert alone.returncode == 0 and alone.stderr == "", alone.stderr[-3000:]
    (expected,), _ = ast.literal_eval(alone.stdout)
    assert seen == [expected] * len(seen)
    # The sub-interpreter's first import is refused, wherever its init would
    # run; otherwise it gets a copy of the module, and every call from it,
    # the one after a patch included, is refused.
    if order == "sub-first":
        assert sub == [("import", "ImportError", refused(name, "import"))]
    else:
        assert sub == [("use", "ImportError", refused(name, "use")),
                       ("patch", "ImportError", refused(name, "use"))]


# ---- a sub-interpreter that imports first leaves the main interpreter's module in charge ----

# The sub-interpreter imports the decoder first; then the main interpreter
# binds a class on its own module (the typed-values step of the README) and
# decodes a value of it: the decoder finds the class only if it reads the
# module the main interpreter imported.
SUB_FIRST = """
import os, struct, sys
import subinterp

r, w = os.pipe()
code = (
    "import os\\n"
    "try:\\n"
    "    import lib_compute.deserialization\\n"
    "    seen = ('imported',)\\n"
    "except BaseException as e:\\n"
    "    seen = (type(e).__name__, str(e))\\n"
    f"os.write({w}, repr(seen).encode())\\n")
assert subinterp.run(code, sys.argv[1] == "isolated") == 0
os.close(w)
with os.fdopen(r) as f:
    sub = f.read()

from lib_compute import deserialization

class P:
    def __init__(self, x):
        self.x = x

deserialization.P = P
[value, end] = deserialization.deserialize_data(struct.pack("<q", 7), "P", 0, {"P": {"x": "int"}})
print(repr((sub, type(value).__name__, value.x, end)))
"""


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_a_sub_interpreters_first_import_leaves_the_main_interpreter_its_own_module(
        helper_dir, tmp_path, kind):
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("isolated sub-interpreters come with 3.12")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(helper_dir), *filter(None, [os.environ.get("PYTHONPATH")])]))
    run = subprocess.run([sys.executable, "-X", "dev", "-c", SUB_FIRST, kind],
                         capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]
    sub, *decoded = ast.literal_eval(run.stdout)
    assert decoded == ["P", 7, 8]
    name = "lib_compute.deserialization"
    if kind == "isolated" and sys.version_info >= (3, 13):
        # The interpreter refuses it before any code of ours runs there.
        expected = f"module {name} does not support loading in subinterpreters"
    else:
        expected = refused(name, "import")
    assert ast.literal_eval(sub) == ("ImportError", expected)
