"""Every extension module ships a .pyi stub that matches it.

The modules are found in the installed packages (every extension module and
every second-name shim), so a new module is checked as soon as it is built.
Its stub must name exactly its public names, and every function and method
the stub declares must take the parameters the binding takes, by name.
Instance fields (annotations without a value in a class) are not class
members; the modules' own tests check them on instances.
"""
import ast
import importlib
import importlib.machinery
import importlib.util
import inspect
import pathlib
import pydoc
import re
import sys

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


def stub_items(dotted):
    """The public names a stub declares, each with its node (a function or
    class definition; None for anything else), following `from x import *`
    re-exports. Overloads of one name are kept as a list of definitions."""
    items = {}
    for node in ast.parse(stub_path(dotted).read_text()).body:
        if isinstance(node, ast.FunctionDef):
            items.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.ClassDef):
            items[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            items[node.target.id] = None
        elif isinstance(node, ast.Assign):
            items.update((t.id, None) for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.ImportFrom) and node.names[0].name == "*":
            items.update(stub_items(node.module))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only the explicit `import x as x` form re-exports in a stub.
            items.update((a.asname, None) for a in node.names if a.asname and a.asname == a.name.split(".")[-1])
    return {n: v for n, v in items.items() if not n.startswith("_")}


def stub_parameters(fn):
    """A stub definition's parameters as written: names, with "/" and "*"
    markers and the stars of *args and **kwargs."""
    a = fn.args
    params = [p.arg for p in a.posonlyargs] + (["/"] if a.posonlyargs else []) + [p.arg for p in a.args]
    if a.vararg:
        params.append("*" + a.vararg.arg)
    elif a.kwonlyargs:
        params.append("*")
    params += [p.arg for p in a.kwonlyargs]
    if a.kwarg:
        params.append("**" + a.kwarg.arg)
    return params


def top_level_pieces(text):
    """`text` cut at the commas outside brackets and quotes, up to the
    bracket that closes the list."""
    pieces, depth, quote, start = [], 0, None, 0
    for i, c in enumerate(text):
        if quote:
            if c == quote and text[i - 1] != "\\":
                quote = None
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}" and depth > 0:
            depth -= 1
        elif depth == 0 and c in ",)":
            pieces.append(text[start:i])
            start = i + 1
            if c == ")":
                break
    return [p.strip() for p in pieces if p.strip()]


def bound_parameters(obj):
    """The parameters of a function or method as bound, in the stub's form:
    one list per overload."""
    if hasattr(obj, "__nb_signature__"):
        # "def name(a: T, b: T = default, *, c: T) -> R", one per overload.
        return [[re.match(r"/|\*{0,2}\w+|\*", piece).group()
                 for piece in top_level_pieces(sig[sig.index("(") + 1:])]
                for sig, *_ in obj.__nb_signature__]
    params, kind = [], None
    for p in inspect.signature(obj).parameters.values():
        if kind is p.POSITIONAL_ONLY and p.kind is not kind:
            params.append("/")
        if p.kind is p.KEYWORD_ONLY and kind not in (p.VAR_POSITIONAL, p.KEYWORD_ONLY):
            params.append("*")
        params.append({p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name)
        kind = p.kind
    if kind is inspect.Parameter.POSITIONAL_ONLY:
        params.append("/")
    return [params]


def public_members(cls):
    return {n for n in vars(cls) if not n.startswith("_") or n == "__init__"}


def check_functions(owner, defs, where):
    """Each stubbed function of `owner` takes the stub's parameters."""
    for name, fn_defs in defs.items():
        bound = bound_parameters(getattr(owner, name))
        assert [stub_parameters(d) for d in fn_defs] == bound, f"{where}.{name}"


MODULES = module_names()


def test_every_package_has_py_typed():
    for pkg in PACKAGES:
        root = pathlib.Path(importlib.import_module(pkg).__file__).parent
        assert (root / "py.typed").exists(), pkg


def test_modules_were_found():
    assert {"lib_py_parse.utils.text_scanner", "lib_zrv_parse.utils.text_scanner",
            "lib_compute.serialization"} <= set(MODULES)


class Bound:
    """A binding with nanobind's signature records, as a future module may have them."""

    def __init__(self, *signatures):
        self.__nb_signature__ = tuple((sig, None, None) for sig in signatures)


@pytest.mark.parametrize("obj, params", [
    (Bound("def f() -> None"), [[]]),
    (Bound("def f(a: dict[str, int], b: str = 'x, y)', /, c: tuple[int, int] = (1, 2), *, d: object | None = None)"
           " -> list[int]"), [["a", "b", "/", "c", "*", "d"]]),
    (Bound("def f(self, *args, **kwargs) -> None", "def f(self, x: int) -> None"),
     [["self", "*args", "**kwargs"], ["self", "x"]]),
    (lambda a, /, b=(1, 2), *c, d, **e: None, [["a", "/", "b", "*c", "d", "**e"]]),
    (lambda a, *, b: None, [["a", "*", "b"]]),
])
def test_bound_parameters_are_read_as_a_stub_writes_them(obj, params):
    assert bound_parameters(obj) == params
    stub = ast.parse("\n".join(f"def f({', '.join(p)}): ..." for p in params)).body
    assert [stub_parameters(d) for d in stub] == params


@pytest.mark.parametrize("dotted", MODULES)
def test_stub_matches_module(dotted):
    module = importlib.import_module(dotted)
    items = stub_items(dotted)
    assert set(items) == {n for n in vars(module) if not n.startswith("_")}
    check_functions(module, {n: v for n, v in items.items() if isinstance(v, list)}, dotted)
    for name, node in items.items():
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(module, name)
        members = {}
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                members.setdefault(item.name, []).append(item)
            elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name) and item.value:
                members[item.target.id] = None
            # A bare annotation declares an instance attribute, which the class
            # itself does not hold: the module's own tests check its instances.
        assert set(members) == public_members(cls), f"{dotted}.{name}"
        check_functions(cls, {n: v for n, v in members.items() if v is not None}, f"{dotted}.{name}")


# ---- what help() shows: the stub's signatures and docstrings ---------------------------

# pydoc before 3.9 documents a callable that is not a routine (a module-level
# nanobind function) as its type, on its own page and on its module's.
HELP_SHOWS_FUNCTIONS = sys.version_info >= (3, 9)


def flat(text):
    """`text` with pydoc's class-page bars and every run of white space made one space."""
    return " ".join(re.sub(r"(?m)^[ |]+", "", text).split())


def help_page(obj):
    """What help(obj) prints, flattened."""
    return flat(pydoc.render_doc(obj, renderer=pydoc.plaintext))


def help_shows(page, obj, stub_def):
    """Whether a flattened help page shows `obj`'s signature line and its stub's docstring."""
    sig = obj.__nb_signature__[0][0][len("def "):] if hasattr(obj, "__nb_signature__") else ""
    return flat(sig) in page and flat(ast.get_docstring(stub_def)) in page


def stub_tree(dotted):
    """The stub's module node, with `from x import *` re-exports followed."""
    tree = ast.parse(stub_path(dotted).read_text())
    for node in list(tree.body):
        if isinstance(node, ast.ImportFrom) and node.names[0].name == "*":
            other = stub_tree(node.module)
            tree.body += other.body
            if ast.get_docstring(tree) is None and ast.get_docstring(other) is not None:
                tree.body.insert(0, other.body[0])
    return tree


def same_signature(bound, stub_def):
    """Whether the signature line `bound` ("def f(...) -> R") says what the stub's def says."""
    node = ast.parse(bound + ": ...").body[0]
    return (node.name, ast.dump(node.args), ast.dump(node.returns) if node.returns else None) == (
        stub_def.name, ast.dump(stub_def.args), ast.dump(stub_def.returns) if stub_def.returns else None)


def check_documented(obj, stub_def, where):
    doc = ast.get_docstring(stub_def)
    assert doc, f"{where}: the stub gives no docstring"
    if hasattr(obj, "__nb_signature__"):
        (sig, text, _), = obj.__nb_signature__
        assert same_signature(sig, stub_def), f"{where}: {sig}"
        assert text == doc, where
        assert obj.__doc__.startswith(sig[len("def "):]), where
    else:  # a plain method descriptor: the host reads its signature from __text_signature__
        assert inspect.signature(obj), where
        assert obj.__doc__ == doc, where


@pytest.mark.parametrize("dotted", MODULES)
def test_help_shows_the_stubs_signatures_and_docstrings(dotted):
    module = importlib.import_module(dotted)
    tree = stub_tree(dotted)
    assert ast.get_docstring(tree), f"{dotted}: the stub has no module docstring"
    assert module.__doc__ == ast.get_docstring(tree), dotted
    module_page = help_page(module)
    # A module's page shows its docstring's first line beside its name, the rest below.
    assert all(flat(part) in module_page for part in pydoc.splitdoc(module.__doc__)), dotted
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            fn, where = getattr(module, node.name), f"{dotted}.{node.name}"
            check_documented(fn, node, where)
            if HELP_SHOWS_FUNCTIONS:
                assert help_shows(help_page(fn), fn, node), f"help({where})"
                assert help_shows(module_page, fn, node), f"help({dotted}) on {node.name}"
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            cls = getattr(module, node.name)
            where = f"{dotted}.{node.name}"
            assert ast.get_docstring(node) and cls.__doc__ == ast.get_docstring(node), where
            class_page = help_page(cls)
            assert flat(cls.__doc__) in class_page, f"help({where})"
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    method = vars(cls)[item.name]
                    check_documented(method, item, f"{where}.{item.name}")
                    assert help_shows(help_page(getattr(cls, item.name)), method, item), (
                        f"help({where}.{item.name})")
                    assert help_shows(class_page, method, item), f"help({where}) on {item.name}"


@pytest.mark.parametrize("service", ["exceptions", "constants"])
def test_each_service_has_one_stub_text_in_both_front_end_packages(service):
    """A service is built from one source into both front-end packages, as two
    modules; each package ships a copy of its stub, and the copies must agree."""
    texts = {stub_path(f"{pkg}.utils.{service}").read_text() for pkg in ("lib_py_parse", "lib_zrv_parse")}
    assert len(texts) == 1, service


ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_stub_docs():
    spec = importlib.util.spec_from_file_location("stub_docs", ROOT / "scripts" / "stub_docs.py")
    stub_docs = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(stub_docs)
    return stub_docs


def test_reference_is_current():
    """docs/api.md is what scripts/stub_docs.py makes from today's stubs."""
    assert (ROOT / "docs" / "api.md").read_text(encoding="utf-8") == load_stub_docs().reference(), (
        "docs/api.md is stale: run python scripts/stub_docs.py reference")


def reexporting_modules():
    """Modules whose stub only re-exports another's, with the module re-exported."""
    stub_docs = load_stub_docs()
    found = []
    for dotted in stub_docs.public_modules():
        stub = stub_docs.read_stub(stub_docs.stub_of(dotted))
        if stub.reexports and not stub.functions and not stub.classes:
            found.append((dotted, stub.reexports[0]))
    return found


@pytest.mark.parametrize("dotted, other", reexporting_modules())
def test_reference_calls_a_module_a_second_name_only_when_it_is_one(dotted, other):
    """A module built apart with another's interface (blob_ledger_solo) is not
    that module under a second name, though its stub re-exports the other's."""
    section = load_stub_docs().reference().split(f"\n## {dotted}\n", 1)[1].split("\n## ", 1)[0]
    same = importlib.import_module(dotted) is importlib.import_module(other)
    assert ("one module object under two names" in section) == same, dotted


def test_header_names_every_stub_it_was_made_from(tmp_path):
    """The build remakes blob_ledger_solo's header when blob_ledger's stub,
    which it re-exports, changes: the dependency file names both stubs."""
    solo = ROOT / "src" / "lib_dsa" / "blob_ledger_solo.pyi"
    out = tmp_path / "blob_ledger_doc.hpp"
    load_stub_docs().main(["header", str(solo), str(out), f"{out}.d"])
    target, deps = pathlib.Path(f"{out}.d").read_text().split(": ")
    assert target == str(out.resolve())
    assert deps.split() == [str(solo), str(ROOT / "src" / "lib_dsa" / "blob_ledger.pyi")]


@pytest.mark.parametrize("dotted, name, make", [
    ("lib_dsa.pair_store", "kv_store", lambda cls, tmp: cls(str(tmp / "kv"))),
    ("lib_dsa.guarded_boxes", "threadable_queue", lambda cls, tmp: cls()),
])
def test_a_method_taken_from_an_instance_keeps_its_text_in_doc(dotted, name, make, tmp_path):
    """help() on such a method describes the binding's bound-method type
    (a plain method descriptor's excepted); its __doc__ is still the stub's."""
    cls = getattr(importlib.import_module(dotted), name)
    obj = make(cls, tmp_path)
    node = next(n for n in stub_tree(dotted).body if isinstance(n, ast.ClassDef) and n.name == name)
    for item in node.body:
        if isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
            assert getattr(obj, item.name).__doc__ == vars(cls)[item.name].__doc__, item.name
