"""The hand-written stubs of the codec modules list exactly what the modules define."""
import ast
import importlib
import pathlib

import pytest

MODULES = ["lib_compute.number_codec", "lib_compute.serialization", "lib_compute.deserialization"]


@pytest.mark.parametrize("name", MODULES)
def test_stub_names_match_the_module(name):
    module = importlib.import_module(name)
    stub = pathlib.Path(module.__file__).parent / (name.rsplit(".", 1)[1] + ".pyi")
    tree = ast.parse(stub.read_text())
    stubbed = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            stubbed[node.name] = [a.arg for a in node.args.args]
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.asname:
                    stubbed[alias.asname] = None
    public = [n for n in vars(module) if not n.startswith("__")]
    assert sorted(stubbed) == sorted(public)
    for fn_name, params in stubbed.items():
        if params is None:
            continue
        signature = getattr(module, fn_name).__nb_signature__[0][0]
        bound = ast.parse(signature.replace(" -> object", "") + ": ...").body[0]
        assert [a.arg for a in bound.args.args] == params
