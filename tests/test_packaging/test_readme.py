"""The README's runnable examples run and return what the README shows.

A ```python block of README.md is runnable when the line just before its
opening fence is the HTML comment `<!-- runnable -->` (a rendered page does not
show it). `<!-- runnable: continued -->` marks a block that carries on from the
runnable block before it: it runs after that one, in the same namespace and
the same working directory. Only blocks that need no network beyond loopback
and no browser are marked.

Each runnable block, with its continuations, runs in a fresh namespace with a
fresh temporary directory as its working directory, which is also where
`tempfile` makes the directories that the examples ask it for (so they leave
nothing behind), one top-level statement at a time. A top-level expression
whose result the README shows in a comment is checked: the comment is the one
on the expression's last line, or else a comment line right after it, and the
result is its leading Python literal, the longest prefix that ends at the end
of the comment or just before a ",", ":" or ";" and reads as a literal
(`# 7: just past the ']'` shows 7). The value's repr must equal the literal's.
A comment that starts with no literal (`# prints 0`) checks nothing, nor does
a literal with `...` in it, which shows only a shape. Module attributes that
a block binds in the packages (`deserialization.Point = Point`) are put back
afterwards.
"""
import ast
import importlib
import io
import os
import pathlib
import pkgutil
import re
import subprocess
import sys
import tempfile
import tokenize

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
PACKAGES = ["lib_py_parse", "lib_zrv_parse", "lib_dsa", "lib_compute"]
MARK = "<!-- runnable -->"
CONTINUED = "<!-- runnable: continued -->"


class Block:
    def __init__(self, heading, line, code):
        self.heading = heading  # the section it stands in
        self.line = line  # README line number of the block's first code line
        self.code = code


def runnable_groups(text):
    """The runnable blocks of `text`, each a list: a block and its continuations."""
    groups, heading, fenced = [], "", False
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("```"):
            fenced = not fenced
        elif line.startswith("#") and not fenced:
            heading = line.lstrip("#").strip()
        if line.strip() != "```python" or i == 0 or lines[i - 1].strip() not in (MARK, CONTINUED):
            continue
        end = lines.index("```", i + 1)
        block = Block(heading, i + 2, "\n".join(lines[i + 1:end]) + "\n")
        if lines[i - 1].strip() == CONTINUED:
            assert groups, f"README line {i}: a continued block with no runnable block before it"
            groups[-1].append(block)
        else:
            groups.append([block])
    return groups


def shown_result(comment):
    """The value a comment shows, as (found, value): its leading literal."""
    text = comment.lstrip("#").strip()
    ends = [m.start() for m in re.finditer(r"[,:;]", text)] + [len(text)]
    for end in sorted(ends, reverse=True):
        head = text[:end].strip()
        try:
            value = ast.literal_eval(head)
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            continue
        if "..." in head:
            return False, None
        return True, value
    return False, None


def statements_with_results(code, first_line):
    """The top-level statements of `code` (line numbers as in the README),
    each with the (found, value) its comment shows."""
    tree = ast.parse(code)
    ast.increment_lineno(tree, first_line - 1)
    comments, alone = {}, set()  # README line -> its comment; lines of nothing else
    for tok in tokenize.generate_tokens(io.StringIO(code).readline):
        if tok.type == tokenize.COMMENT:
            line = tok.start[0] + first_line - 1
            comments[line] = tok.string
            if not tok.line[:tok.start[1]].strip():
                alone.add(line)

    stmts = tree.body
    out = []
    for k, stmt in enumerate(stmts):
        found = (False, None)
        last_on_line = k + 1 == len(stmts) or stmts[k + 1].lineno > stmt.end_lineno
        if isinstance(stmt, ast.Expr) and last_on_line:
            after = stmt.end_lineno + 1
            comment = comments.get(stmt.end_lineno) or (comments[after] if after in alone else "")
            if comment:
                found = shown_result(comment)
        out.append((stmt, found))
    return out


def run_block(block, namespace):
    """Runs `block` in `namespace`, checking the results its comments show."""
    filename = f"README.md ({block.heading})"
    for stmt, (found, expected) in statements_with_results(block.code, block.line):
        if found:
            value = eval(compile(ast.Expression(stmt.value), filename, "eval"), namespace)
            assert repr(value) == repr(expected), f"README line {stmt.lineno}"
        else:
            exec(compile(ast.Module([stmt], type_ignores=[]), filename, "exec"), namespace)


def package_modules():
    """Every importable module of the packages, imported."""
    modules = []
    for name in PACKAGES:
        pkg = importlib.import_module(name)
        modules.append(pkg)
        for info in pkgutil.walk_packages(pkg.__path__, name + "."):
            try:
                modules.append(importlib.import_module(info.name))
            except ImportError:  # an extra's package that is not installed
                pass
    return modules


@pytest.fixture
def module_attributes_restored():
    modules = package_modules()
    saved = [(m, dict(vars(m))) for m in modules]
    yield
    for module, attrs in saved:
        for name in set(vars(module)) - set(attrs):
            delattr(module, name)
        for name, value in attrs.items():
            if vars(module).get(name, attrs) is not value:
                setattr(module, name, value)


GROUPS = runnable_groups(README.read_text(encoding="utf-8"))


def test_the_readme_has_runnable_examples_with_results():
    assert len(GROUPS) >= 8
    shown = sum(found for group in GROUPS for block in group
                for _, (found, _) in statements_with_results(block.code, block.line))
    assert shown >= 30


@pytest.mark.parametrize("group", GROUPS, ids=[f"{g[0].heading}@{g[0].line}" for g in GROUPS])
def test_runnable_example(group, tmp_path, monkeypatch, module_attributes_restored):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    namespace = {"__name__": "__readme__"}
    for block in group:
        run_block(block, namespace)


def test_the_quick_start_and_the_typed_values_in_one_script_exit_quietly(tmp_path):
    """The two examples a reader tries first, pasted into one script, print nothing
    on standard error, the exit included: a store still open when the interpreter
    ends, while a class of the script is bound on one of our modules, makes plyvel
    print `Error in sys.excepthook:` at exit."""
    first = {}
    for group in GROUPS:
        first.setdefault(group[0].heading, group)
    script = "".join(block.code for heading in ("Quick start", "Typed values")
                     for block in first[heading])
    (tmp_path / "examples.py").write_text(script, encoding="utf-8")
    env = {**os.environ, "TMPDIR": str(tmp_path)}  # where the examples make their files
    for _ in range(3):
        done = subprocess.run([sys.executable, "examples.py"], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")


@pytest.mark.parametrize("comment, shown", [
    ("# 0", (True, 0)),
    ("# 0, the new record's id", (True, 0)),
    ("# 7: just past the matching ']'", (True, 7)),
    ("# (b'', ''): an id outside the array gives ''", (True, (b"", ""))),
    ("# [{b'a': [1, 2]}, 41]: the value ([None, -1] when short)", (True, [{b"a": [1, 2]}, 41])),
    ("# b'\\xe9'; an absent key reads as None", (True, b"\xe9")),
    ("# 4 bytes, little-endian", (False, None)),
    ("# prints 0", (False, None)),
    ("# {'fparam_ids': [...], 'return_type': ...}", (False, None)),
])
def test_a_comment_shows_its_leading_literal(comment, shown):
    assert shown_result(comment) == shown


def test_a_wrong_shown_result_fails_and_a_comment_line_after_is_read():
    code = "x = [1]\nx.append(2); len(x)   # 2\nsorted(x,\n       reverse=True)\n# [2, 1]: the list\nlen(x)  # 3\n"
    with pytest.raises(AssertionError, match="README line 16"):
        run_block(Block("t", 11, code), {})
