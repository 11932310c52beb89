"""The module walk and the condenser against a standard-library outliner.

    python bench/outline.py            # a program of 1,000 modules
    python bench/outline.py --quick    # 20 modules: a smoke run

A program is generated twice into a temporary directory: as zorva modules,
and with the same shapes as annotated Python modules. Every module imports
three others and holds 5 classes (4 members, 3 methods each) and 20 functions
of 3 typed parameters. The peers:

- the ast outliner: the same walk (a stack of names, a visited set, the
  imports pushed in source order) over the Python modules, each read with
  `ast.parse`, its top-level classes and functions collected with their names
  and annotation texts (`ast.unparse`);
- `ast.parse` alone: every Python module of the program read and parsed,
  nothing walked or collected (the floor of any outliner built on `ast`);
- the plain-Python transcription of the walk under tests/oracles, running on
  the plain-Python parser and signature modules (same result as ours).
"""
import ast
import pathlib
import tempfile

import _harness

from lib_py_parse import outline_reader
from lib_zrv_parse import outline_condenser
from oracles import outline_reader_oracle as oracle

CLASSES = 5
METHODS = 3
FUNCTIONS = 20
PACKAGE_SIZE = 50

# (zorva type, Python annotation); "{a}".."{c}" are the three import aliases,
# "{k}" a class of the module itself.
TYPES = [
    ("int", "int"),
    ("vec[{a}.K1]", "list[{a}.K1]"),
    ("hmap[str, {b}.K2]", "dict[str, {b}.K2]"),
    ("tupl[int, {k}]", "tuple[int, {k}]"),
    ("str", "str"),
    ("fxn[[{c}.K3], bool]", "Callable[[{c}.K3], bool]"),
    ("smap[int, vec[{k}]]", "dict[int, list[{k}]]"),
    ("{a}.K0", "{a}.K0"),
    ("dbl", "float"),
    ("hmap[str, tupl[{b}.K4, dbl]]", "dict[str, tuple[{b}.K4, float]]"),
]


def module_name(i):
    return f"app.pkg{i // PACKAGE_SIZE}.m{i}"


def imports_of(i, n):
    return [(i + 1) % n, (i + 17) % n, (i + n // 3) % n]


def type_at(k, lang, names):
    return TYPES[k % len(TYPES)][lang].format(**names)


def zorva_module(i, n):
    lines = ["# generated", "include ce_io", ""]
    lines += [f"import {module_name(j)} as d{x}" for x, j in enumerate(imports_of(i, n))]
    names = dict(a="d0", b="d1", c="d2")
    for c in range(CLASSES):
        names["k"] = f"K{(c + 1) % CLASSES}"
        lines += ["", f"class K{c}:", "    fxn __members__:"]
        lines += [f"        f{m}: {type_at(c + m, 0, names)}" for m in range(4)]
        for m in range(METHODS):
            params = ", ".join(f"p{p}: {type_at(c + m + p, 0, names)}" for p in range(2))
            lines += [f"    fxn meth{m}({params}) -> {type_at(c + m + 5, 0, names)}:",
                      f"        return self.f{m}"]
    names["k"] = "K0"
    for f in range(FUNCTIONS):
        params = ", ".join(f"p{p}: {type_at(f + p, 0, names)}" for p in range(3))
        lines += ["", f"fxn fn{f}({params}) -> {type_at(f + 3, 0, names)}:",
                  "    x = p0", "    return x"]
    return "\n".join(lines) + "\n"


def python_module(i, n):
    lines = ["# generated", "from typing import Callable", ""]
    lines += [f"import {module_name(j)} as d{x}" for x, j in enumerate(imports_of(i, n))]
    names = dict(a="d0", b="d1", c="d2")
    for c in range(CLASSES):
        names["k"] = f"K{(c + 1) % CLASSES}"
        lines += ["", "", f"class K{c}:"]
        lines += [f"    f{m}: {type_at(c + m, 1, names)}" for m in range(4)]
        for m in range(METHODS):
            params = ", ".join(f"p{p}: {type_at(c + m + p, 1, names)}" for p in range(2))
            lines += ["", f"    def meth{m}(self, {params}) -> {type_at(c + m + 5, 1, names)}:",
                      f"        return self.f{m}"]
    names["k"] = "K0"
    for f in range(FUNCTIONS):
        params = ", ".join(f"p{p}: {type_at(f + p, 1, names)}" for p in range(3))
        lines += ["", "", f"def fn{f}({params}) -> {type_at(f + 3, 1, names)}:",
                  "    x = p0", "    return x"]
    return "\n".join(lines) + "\n"


def write_program(root, n):
    for i in range(n):
        base = root.joinpath(*module_name(i).split("."))
        base.parent.mkdir(parents=True, exist_ok=True)
        base.with_suffix(".zrv").write_text(zorva_module(i, n))
        base.with_suffix(".py").write_text(python_module(i, n))


# ---- the standard-library peer ----------------------------------------------------------


def _signature(node):
    args = node.args.args
    return {
        "fparam_ids": [a.arg for a in args],
        "arguments": [ast.unparse(a.annotation) if a.annotation is not None else "" for a in args],
        "return_type": ast.unparse(node.returns) if node.returns is not None else "",
    }


def ast_outline(target_module, module_dir):
    """Outlines of the Python modules reached from the target, walked like ours."""
    q = [target_module]
    visited = {}
    outlines = {}
    while q:
        current = q.pop()
        if current in visited:
            continue
        path = f"{module_dir}/{current.replace('.', '/')}.py"
        with open(path) as f:
            tree = ast.parse(f.read(), path)
        alias_map, imported, classes, functions = {}, [], {}, {}
        for node in tree.body:
            if isinstance(node, ast.Import):
                for alias in node.names:
                    alias_map[alias.asname or alias.name] = alias.name
                    imported.append(alias.name)
            elif isinstance(node, ast.ClassDef):
                members, methods = {}, {}
                for item in node.body:
                    if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                        members[item.target.id] = {"type": ast.unparse(item.annotation)}
                    elif isinstance(item, ast.FunctionDef):
                        methods[item.name] = _signature(item)
                classes[node.name] = {"inherits": ", ".join(ast.unparse(b) for b in node.bases),
                                      "functions": methods, "members": members}
            elif isinstance(node, ast.FunctionDef):
                functions[node.name] = _signature(node)
        visited[current] = 1
        q.extend(name for name in imported if name not in visited)
        outlines[current] = {"imports": {"alias_map": alias_map}, "classes": classes, "functions": functions}
    return outlines


def ast_parse_only(paths):
    """Every module read and parsed with `ast.parse`, and nothing more."""
    for path in paths:
        with open(path) as f:
            ast.parse(f.read(), path)


# ---- the cases ------------------------------------------------------------------------------


def side_by_side(ours_fn, peer_fn, rounds, ours_per_round=2):
    """Best times of both, their runs interleaved so that a slow spell of the
    machine falls on both sides alike."""
    ours = peer = float("inf")
    for _ in range(rounds):
        ours = min(ours, _harness.best_of(ours_fn, ours_per_round))
        peer = min(peer, _harness.best_of(peer_fn, 1))
    return ours, peer


def report(case, n, ours, peer):
    _harness.report(case, n, ours, peer)
    print(f"#   per module: ours {ours / n * 1e6:.1f}us, peer {peer / n * 1e6:.1f}us")


def main():
    args = _harness.parse_args(__doc__)
    n = 20 if args.quick else 1000
    target = module_name(0)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        write_program(root, n)
        src = str(root)

        def walk():
            return outline_reader.select_code_skeletons(target, src)

        def condense():
            return outline_condenser.read_relative_skeleton(target, src)

        def outline_ast():
            return ast_outline(target, src)

        py_paths = sorted(str(p) for p in root.rglob("*.py"))

        def parse_ast():
            return ast_parse_only(py_paths)

        def walk_plain():
            return oracle.select_code_skeletons(target, src)

        ours = walk()
        if len(ours) != n + 1 or len(outline_ast()) != n:
            raise SystemExit("the walks must reach every module")
        if walk_plain() != ours:
            raise SystemExit("select_code_skeletons and its transcription differ")
        lines = sum(1 for path in root.rglob("*.zrv") for _ in open(path))
        del ours

        _harness.header("peer")
        print(f"# {n} modules, {lines} zorva lines; ratio = peer / ours")
        report("select_code_skeletons vs ast outliner", n, *side_by_side(walk, outline_ast, args.repeat))
        report("read_relative_skeleton vs ast outliner", n, *side_by_side(condense, outline_ast, args.repeat))
        report("read_relative_skeleton vs ast.parse alone", n, *side_by_side(condense, parse_ast, args.repeat))
        # The transcription is slow; a few rounds are enough.
        report("select_code_skeletons vs plain-Python walk", n,
               *side_by_side(walk, walk_plain, min(args.repeat, 3)))


if __name__ == "__main__":
    main()
