"""Every extension module ships a .pyi stub that names exactly its public names."""
import ast
import importlib
import importlib.machinery
import pathlib

import pytest

PACKAGES = ["lib_py_parse", "lib_zrv_parse", "lib_dsa", "lib_compute"]
EXT_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)


def module_names():
    """Dotted names of every extension module and second-name shim in the packages."""
    names = []
    for pkg in PACKAGES:
        root = pathlib.Path(importlib.import_module(pkg).__file__).parent
        for path in sorted(root.rglob("*")):
            rel = path.relative_to(root.parent)
            if path.name.endswith(EXT_SUFFIXES):
                stem = path.name.split(".")[0]
                names.append(".".join(rel.parent.parts + (stem,)))
            elif path.suffix == ".py" and path.stem != "__init__" and "sys.modules[__name__]" in path.read_text():
                names.append(".".join(rel.parent.parts + (path.stem,)))
    return names


def stub_path(dotted):
    pkg, _, leaf = dotted.rpartition(".")
    root = pathlib.Path(importlib.import_module(pkg).__file__).parent
    return root / f"{leaf}.pyi"


def stub_names(dotted):
    """Top-level names a stub declares, following `from x import *` re-exports."""
    tree = ast.parse(stub_path(dotted).read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.ImportFrom) and node.names[0].name == "*":
            names |= stub_names(node.module)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only the explicit `import x as x` form re-exports in a stub.
            names.update(a.asname for a in node.names if a.asname and a.asname == a.name.split(".")[-1])
    return {n for n in names if not n.startswith("_")}


MODULES = module_names()


def test_every_package_has_py_typed():
    for pkg in PACKAGES:
        root = pathlib.Path(importlib.import_module(pkg).__file__).parent
        assert (root / "py.typed").exists(), pkg


def test_modules_were_found():
    assert "lib_py_parse.utils.text_scanner" in MODULES


@pytest.mark.parametrize("dotted", MODULES)
def test_stub_matches_module(dotted):
    module = importlib.import_module(dotted)
    public = {n for n in vars(module) if not n.startswith("_")}
    assert stub_names(dotted) == public
