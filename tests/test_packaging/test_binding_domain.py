"""Our modules leave another library's bindings as they find them.

Another extension bound with the same binding library, built here without a
domain of its own, keeps its types as the library made them when our modules
load beside it, before or after it: its bound methods stay untracked by the
collector, while ours are tracked (see test_bound_method_cycles.py).
"""
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

PROBE = """
#include <nanobind/nanobind.h>

namespace nb = nanobind;

struct Thing {
    int get() const { return 1; }
};

NB_MODULE(nb_probe, m) {
    nb::class_<Thing>(m, "Thing").def(nb::init<>()).def("get", &Thing::get);
}
"""


@pytest.fixture(scope="session")
def probe_dir(tmp_path_factory):
    """A folder holding the extension nb_probe, built once a session with the
    binding library the project was built with and the compiler CI uses
    ($CXX, else c++). Unoptimized: the library's runtime takes a few seconds
    to compile."""
    nanobind = pytest.importorskip("nanobind")
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if not compiler:
        pytest.skip("no C++ compiler")
    root = os.path.dirname(nanobind.__file__)
    runtime = os.path.join(root, "src", "nb_combined.cpp")
    if not os.path.exists(runtime):
        pytest.skip("the binding library's runtime source is not installed")
    folder = tmp_path_factory.mktemp("probe")
    source = folder / "probe.cpp"
    source.write_text(PROBE)
    target = folder / ("nb_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    build = subprocess.run(
        [compiler, "-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
         "-I", nanobind.include_dir(), "-I", os.path.join(root, "ext", "robin_map", "include"),
         "-I", sysconfig.get_paths()["include"], runtime, str(source), "-o", str(target)],
        capture_output=True, text=True, timeout=300)
    if build.returncode != 0:
        pytest.skip("the probe extension does not build here: " + build.stderr[-2000:])
    return folder


# Imports the modules named, in that order, then tells whether a bound method
# of the probe and one of ours are tracked.
CHECK = """
import gc, importlib, sys
sys.path.insert(0, sys.argv[1])
for name in sys.argv[2:]:
    importlib.import_module(name)
import nb_probe
from lib_dsa import guarded_boxes
print(gc.is_tracked(nb_probe.Thing().get), gc.is_tracked(guarded_boxes.threadable_queue().push))
"""


@pytest.mark.parametrize("order", [["nb_probe", "lib_dsa.guarded_boxes"],
                                   ["lib_dsa.guarded_boxes", "nb_probe"]])
def test_another_librarys_bound_methods_stay_as_its_library_makes_them(probe_dir, order):
    run = subprocess.run([sys.executable, "-X", "dev", "-c", CHECK, str(probe_dir), *order],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]
    assert run.stdout.split() == ["False", "True"]
