"""Signatures and docstrings of the extension modules, read from their stubs.

The `.pyi` stub beside each extension module is the one place where its
signatures and docstrings are written. This script carries them elsewhere:

    python scripts/stub_docs.py header STUB OUT [DEPFILE]
        writes the C++ header that the module's build includes: the module's
        docstring, each class's, and each function's and method's signature
        line and docstring, which the bindings hand to nanobind, so that
        each object's __doc__ says what the stub says; DEPFILE, when given, names every
        stub the header was made from (the stubs that STUB re-exports too),
        so that the build remakes it when any of them changes;
    python scripts/stub_docs.py reference [OUT]
        writes the reference of every public module (docs/api.md by default).

Runs on the interpreter the build uses (CPython 3.8 or newer) and needs
nothing beyond the standard library.
"""
import ast
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PACKAGES = ["lib_py_parse", "lib_zrv_parse", "lib_dsa", "lib_compute"]

CPP_KEYWORDS = {
    "and", "auto", "bool", "break", "case", "catch", "char", "class", "const", "continue",
    "default", "delete", "do", "double", "else", "enum", "explicit", "export", "extern",
    "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "not", "operator", "or", "private", "protected", "public",
    "register", "return", "short", "signed", "sizeof", "static", "struct", "switch",
    "template", "this", "throw", "true", "try", "typedef", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
}


class Function:
    def __init__(self, name, sig, doc):
        self.name = name  # as Python sees it
        self.sig = sig  # "def name(params) -> result", on one line
        self.doc = doc  # the docstring, or "" when the stub has none


class Class:
    def __init__(self, name, doc, methods):
        self.name = name
        self.doc = doc
        self.methods = methods


class Stub:
    def __init__(self, path, doc, functions, classes, reexports):
        self.path = path
        self.doc = doc
        self.functions = functions
        self.classes = classes
        self.reexports = reexports  # modules whose names `from m import *` brings in
        self.sources = [path]  # the stub files read, re-exported ones included


def one_line(header):
    """A `def` header that a formatter spread over lines, on one line."""
    text = re.sub(r"\(\s*\n\s*", "(", header)
    text = re.sub(r",?\s*\n\s*\)", ")", text)
    text = re.sub(r",\s*\n\s*", ", ", text)
    text = re.sub(r"\s*\n\s*", " ", text)
    return text


def signature(source, node):
    """The text of `node`'s `def` line, from `def` to its result type."""
    lines = source.splitlines(keepends=True)
    start = sum(len(line) for line in lines[: node.lineno - 1]) + node.col_offset
    body = node.body[0]
    end = sum(len(line) for line in lines[: body.lineno - 1]) + body.col_offset
    header = source[start:end].rstrip()
    if not header.endswith(":"):
        raise ValueError("%s: cannot read the header of %s" % (node.name, header))
    sig = one_line(header[:-1].rstrip())
    ast.parse(sig + ": ...")  # still a definition, or the rules above lost something
    return sig


def read_stub(path):
    path = pathlib.Path(path)
    source = path.read_text(encoding="utf-8")
    tree = ast.parse(source)

    def function(node):
        return Function(node.name, signature(source, node), ast.get_docstring(node) or "")

    functions, classes, reexports = [], [], []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions.append(function(node))
        elif isinstance(node, ast.ClassDef):
            methods = [function(n) for n in node.body if isinstance(n, ast.FunctionDef)]
            classes.append(Class(node.name, ast.get_docstring(node) or "", methods))
        elif isinstance(node, ast.ImportFrom) and node.names[0].name == "*":
            reexports.append(node.module)
    return Stub(path, ast.get_docstring(tree) or "", functions, classes, reexports)


def stub_of(dotted):
    """The stub of the module named `dotted`, in the source tree."""
    return SRC.joinpath(*dotted.split(".")).with_suffix(".pyi")


def resolved(stub):
    """`stub` with the names it re-exports from other stubs folded in."""
    for dotted in stub.reexports:
        other = resolved(read_stub(stub_of(dotted)))
        stub.functions = other.functions + stub.functions
        stub.classes = other.classes + stub.classes
        stub.doc = stub.doc or other.doc
        stub.sources = stub.sources + other.sources
    stub.reexports = []
    return stub


# ---- the C++ header -------------------------------------------------------------------


def cpp_name(name):
    if name.startswith("__") and name.endswith("__"):
        return "dunder_" + name[2:-2]
    return name + "_" if name in CPP_KEYWORDS else name


def cpp_string(text):
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"%s"' % escaped


def header(stub):
    out = [
        "// Made from %s by scripts/stub_docs.py when the module is built;" % stub.path.name,
        "// the stub is where these texts are written.",
        "#pragma once",
        "",
        '#include "host/doc.hpp"',
        "",
        "namespace zrv::doc {",
        "",
        "inline constexpr const char* module = %s;" % cpp_string(stub.doc),
    ]

    def entries(functions):
        for f in functions:
            out.append(
                "inline constexpr Function %s{%s, %s, %s};"
                % (cpp_name(f.name), cpp_string(f.name), cpp_string(f.sig), cpp_string(f.doc))
            )

    entries(stub.functions)
    for cls in stub.classes:
        out += ["", "namespace %s {" % cpp_name(cls.name)]
        out.append("inline constexpr const char* doc = %s;" % cpp_string(cls.doc))
        entries(cls.methods)
        out.append("}  // namespace %s" % cpp_name(cls.name))
    out += ["", "}  // namespace zrv::doc", ""]
    return "\n".join(out)


def depfile(target, sources):
    """A make-style dependency line: `target` depends on each of `sources`."""

    def escaped(path):
        return str(pathlib.Path(path).resolve()).replace(" ", "\\ ")

    return "%s: %s\n" % (escaped(target), " ".join(escaped(s) for s in sources))


# ---- the reference --------------------------------------------------------------------


def public_modules():
    """Dotted names of every public module that has a stub, by package."""
    names = []
    for pkg in PACKAGES:
        for path in sorted((SRC / pkg).rglob("*.pyi")):
            rel = path.relative_to(SRC).with_suffix("")
            if not any(part.startswith("_") for part in rel.parts):
                names.append(".".join(rel.parts))
    return names


def is_second_name(stub_path):
    """Whether the stub belongs to a second-name shim: a Python module beside
    it that puts another module in its place in sys.modules."""
    shim = stub_path.with_suffix(".py")
    return shim.exists() and "sys.modules[__name__]" in shim.read_text(encoding="utf-8")


def reference():
    out = [
        "# API reference",
        "",
        "Made by `python scripts/stub_docs.py reference` from the stubs (`.pyi`) that ship",
        "beside every module; each object's `__doc__` holds the same text (the README says",
        "where `help()` shows it). The [README](../README.md) has the overview, the tables of",
        "errors and types, and the costs.",
        "",
    ]
    for dotted in public_modules():
        out.append("- [`%s`](#%s)" % (dotted, dotted.replace(".", "")))
    for dotted in public_modules():
        raw = read_stub(stub_of(dotted))
        out += ["", "## %s" % dotted, ""]
        if raw.reexports and not raw.functions and not raw.classes:
            links = ", ".join("[`%s`](#%s)" % (m, m.replace(".", "")) for m in raw.reexports)
            if is_second_name(raw.path):
                out.append("The same module as %s (one module object under two names)." % links)
            else:
                out.append("A module of its own with the interface of %s." % links)
            if raw.doc:
                out += ["", raw.doc]
            continue
        stub = resolved(raw)
        if stub.doc:
            out += [stub.doc, ""]

        def entry(f, level):
            out.extend(["%s `%s`" % ("#" * level, f.name), "", "```python", f.sig, "```", ""])
            if f.doc:
                out.extend([f.doc, ""])

        for f in stub.functions:
            entry(f, 3)
        for cls in stub.classes:
            out.extend(["### class `%s`" % cls.name, ""])
            if cls.doc:
                out.extend([cls.doc, ""])
            for f in cls.methods:
                entry(f, 4)
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    path = pathlib.Path(path)
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def main(argv):
    if len(argv) in (3, 4) and argv[0] == "header":
        stub = resolved(read_stub(argv[1]))
        write_if_changed(argv[2], header(stub))
        if len(argv) == 4:
            write_if_changed(argv[3], depfile(argv[2], stub.sources))
    elif len(argv) in (1, 2) and argv[0] == "reference":
        write_if_changed(argv[1] if len(argv) == 2 else ROOT / "docs" / "api.md", reference())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
