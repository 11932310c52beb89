"""The stubs of the store modules name every class, method and parameter the
modules define, in their order."""
import ast
import importlib
import inspect
import pathlib

import pytest


@pytest.mark.parametrize("name", ["lib_dsa.pair_store", "lib_dsa.link_store"])
def test_stub_classes_match_the_module(name):
    module = importlib.import_module(name)
    stub = pathlib.Path(module.__file__).parent / (name.rsplit(".", 1)[1] + ".pyi")
    classes = [node for node in ast.parse(stub.read_text()).body if isinstance(node, ast.ClassDef)]
    assert [c.name for c in classes] == [n for n, v in vars(module).items() if isinstance(v, type)]
    for cls in classes:
        real = getattr(module, cls.name)
        methods = [f for f in cls.body if isinstance(f, ast.FunctionDef)]
        assert [f.name for f in methods] == [n for n in vars(real) if n == "__init__" or not n.startswith("_")]
        for f in methods:
            if f.name == "__init__":
                continue
            params = list(inspect.signature(getattr(real, f.name)).parameters)
            assert params == [a.arg for a in f.args.args], (cls.name, f.name)
