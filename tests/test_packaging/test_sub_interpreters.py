"""Sub-interpreters, which the binding library does not support.

An import whose init would run in a sub-interpreter fails there with an
ImportError before the binding library starts; the main interpreter's own
import, before or after, works as ever. A sub-interpreter importing a module
the main interpreter has loaded already runs no init: it gets a copy of the
module's namespace, and that keeps working. Each case runs in a fresh
interpreter in development mode.
"""
import subprocess
import sys

import pytest

pytest.importorskip("_testcapi")

# The sub-interpreter's code imports guarded_boxes, uses it, and writes what
# came of it to a pipe; `report(first)` gives it, the import's outcome first.
PRELUDE = """
import gc, os, sys, _testcapi

SUB = '''
import os
try:
    from lib_dsa import guarded_boxes
    q = guarded_boxes.threadable_queue()
    q.push(1)
    outcome = "imported %s" % q.poll()
except ImportError as e:
    outcome = "ImportError: %s" % e
os.write({fd}, outcome.encode())
'''

def in_sub_interpreter():
    r, w = os.pipe()
    assert _testcapi.run_in_subinterp(SUB.format(fd=w)) == 0
    os.close(w)
    with os.fdopen(r) as f:
        return f.read()

def use_in_main():
    from lib_dsa import guarded_boxes
    q = guarded_boxes.threadable_queue()
    q.push(2)
    # A bound method is handed to the collector, the patch that does so in place once.
    assert gc.is_tracked(q.push)
    return q.poll()
"""

SUB_FIRST = PRELUDE + """
print(in_sub_interpreter())
print(use_in_main())
"""

MAIN_FIRST = PRELUDE + """
print(use_in_main())
print(in_sub_interpreter())
print(use_in_main())
"""

REFUSED = ("ImportError: guarded_boxes cannot be imported in a sub-interpreter: zorva-libs's "
           "modules load in the main interpreter only")


def run_python(code):
    return subprocess.run([sys.executable, "-X", "dev", "-c", code], capture_output=True,
                          text=True, timeout=120)


def test_a_sub_interpreter_importing_first_is_refused_and_the_main_import_works():
    run = run_python(SUB_FIRST)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]
    sub, main = run.stdout.splitlines()
    # From 3.13 the host runs a module's init in the main interpreter whichever
    # interpreter imports it first, and the sub-interpreter gets a copy.
    assert sub == ("imported 1" if sys.version_info >= (3, 13) else REFUSED)
    assert main == "2"


def test_a_sub_interpreter_importing_after_the_main_one_gets_the_same_module():
    run = run_python(MAIN_FIRST)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]
    assert run.stdout.splitlines() == ["2", "imported 1", "2"]
