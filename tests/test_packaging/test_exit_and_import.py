"""Loading a module, seen from a fresh interpreter.

A module whose init imports something that fails fails with the very error
that import raised, as a Python module would, and an import of a package
from an optional dependency group carries a note naming the group.
"""
import ast
import subprocess
import sys

import pytest

TIMEOUT = 120


def run_python(code, *args, cwd=None):
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=TIMEOUT, cwd=cwd)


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
