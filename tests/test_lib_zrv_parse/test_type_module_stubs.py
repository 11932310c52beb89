"""The hand-written stubs of the type and signature modules match the modules.

Every stubbed name must exist, and every public name must be stubbed; a
second-name stub re-exports the first module's stub.
"""

import ast
import re
import importlib
import pathlib

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
STUBBED = [
    "lib_zrv_parse.helper.kind_relator",
    "lib_py_parse.helper.kind_relator",
    "lib_py_parse.helper.signature_reader",
    "lib_zrv_parse.helper.signature_reader",
    "lib_zrv_parse.helper.signature_service",
    "lib_py_parse.helper.signature_service",
    "lib_zrv_parse.utils.source_locator",
    "lib_py_parse.utils.source_locator",
]
TYPING_MODULES = {"typing", "types"}


def stub_names(module_name):
    tree = ast.parse((SRC / (module_name.replace(".", "/") + ".pyi")).read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Import):
            names.update(alias.asname or alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module not in TYPING_MODULES:
            for alias in node.names:
                if alias.name == "*":
                    names |= stub_names(node.module)
                else:
                    names.add(alias.asname or alias.name)
    return names


@pytest.mark.parametrize("module_name", STUBBED)
def test_stub_lists_exactly_the_public_names(module_name):
    module = importlib.import_module(module_name)
    public = {name for name in vars(module) if not name.startswith("_")}
    assert stub_names(module_name) == public


@pytest.mark.parametrize("module_name", STUBBED)
def test_stubbed_parameters_match_the_bindings(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse((SRC / (module_name.replace(".", "/") + ".pyi")).read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            signature = getattr(module, node.name).__nb_signature__[0][0]
            bound = re.findall(r"[(,] ?(\w+):", signature.split(") ->")[0])
            assert bound == [a.arg for a in node.args.args], signature
