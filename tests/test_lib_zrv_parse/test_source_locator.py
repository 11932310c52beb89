"""Behaviour of lib_zrv_parse.utils.source_locator."""

import builtins
import json
import locale
import os
import pathlib
import sys

import pytest

from oracles.services import ServiceCalled

sl = pytest.importorskip("lib_zrv_parse.utils.source_locator")


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A source root "src" under the working directory, holding a/b/c.zrv."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "src" / "a" / "b").mkdir(parents=True)
    (tmp_path / "src" / "a" / "b" / "c.zrv").write_bytes(b"x\r\ny\rz\n")
    (tmp_path / "src" / "main.zrv").write_bytes(b"")
    return tmp_path


@pytest.fixture
def impl():
    """The module under test, whose error service `errors` records: native only."""
    return sl


def missing(module):
    return [("raise_exception_ue", (["module does not exist:", "module: " + module],))]


# ---------------------------------------------------------------------------- paths


@pytest.mark.parametrize(
    "module_dir, target_module, path",
    [
        ("src", "a.b.c", "src/a/b/c.zrv"),
        ("src/", "a.b.c", "src//a/b/c.zrv"),
        (pathlib.Path("src"), "a.b.c", "src/a/b/c.zrv"),
        ("src", "main", "src/main.zrv"),
    ],
)
def test_existing_module_paths(tree, module_dir, target_module, path):
    result = sl.select_module_src_dir(module_dir, target_module)
    assert result == path and type(result) is str


@pytest.mark.parametrize(
    "module_dir, target_module, tested",
    [("", "a.b", "/a/b.zrv"), (7, "x", "7/x.zrv"), ("r", "", "r/.zrv"), ("r", "..", "r///.zrv")],
)
def test_path_is_tested_as_built(monkeypatch, module_dir, target_module, tested):
    seen = []
    monkeypatch.setattr(os.path, "exists", lambda p: seen.append(p) or True)
    assert sl.select_module_src_dir(module_dir=module_dir, target_module=target_module) == tested
    assert seen == [tested]


@pytest.mark.parametrize("fn", ["select_module_src_dir", "read_module_src"])
@pytest.mark.parametrize("target_module", ["a.b.x", "a\0b", "nope"])
def test_missing_module_is_a_user_error(tree, errors, monkeypatch, fn, target_module):
    monkeypatch.setattr(builtins, "open", lambda *a: pytest.fail("opened a missing module"))
    with pytest.raises(ServiceCalled):
        getattr(sl, fn)("src", target_module)
    assert errors.calls == missing(target_module)


def test_default_error_service_raises(tree):
    with pytest.raises(Exception) as info:
        sl.select_module_src_dir("src", "a.q")
    assert info.value.args == (["module does not exist:", "module: a.q"],)


def undecodable(path):
    """Bytes the host's default encoding cannot read, written to `path`."""
    data = b"x = 1\n# \xff\xfe\xfa\n"
    try:
        data.decode(locale.getpreferredencoding(False))
    except UnicodeDecodeError:
        path.write_bytes(data)
    else:
        pytest.skip("the default encoding reads any byte")


# On 3.11 and later a failure carries a note with the file it is about; older
# hosts keep no notes, and their exceptions stay as they were.
@pytest.mark.parametrize("fn, module, make, cls, note", [
    ("select_module_src_dir", "a.q", None, sl.exceptions.UserError, "looked for src/a/q.zrv"),
    ("read_module_src", "a.b.x", None, sl.exceptions.UserError, "looked for src/a/b/x.zrv"),
    ("read_module_src", "bad", undecodable, UnicodeDecodeError, "in module bad, file src/bad.zrv"),
    ("read_module_src", "d", os.mkdir, IsADirectoryError, "in module d, file src/d.zrv"),
])
def test_failures_name_the_file_in_a_note(tree, fn, module, make, cls, note):
    if make:
        make(tree / "src" / (module + ".zrv"))
    with pytest.raises(cls) as info:
        getattr(sl, fn)("src", module)
    if cls is sl.exceptions.UserError:  # its two lines stay
        assert info.value.args == (["module does not exist:", "module: " + module],)
    expected = [note] if sys.version_info >= (3, 11) else None
    assert getattr(info.value, "__notes__", None) == expected


def test_error_service_that_returns_gets_a_runtime_error(tree, record_errors):
    record_errors(sl, returns=True)
    with pytest.raises(RuntimeError):
        sl.select_module_src_dir("src", "a.q")


def test_directory_passes_the_existence_test_but_cannot_be_read(tree):
    (tree / "src" / "d.zrv").mkdir()
    assert sl.select_module_src_dir("src", "d") == "src/d.zrv"
    with pytest.raises(IsADirectoryError):
        sl.read_module_src("src", "d")


# ---------------------------------------------------------------------------- reading


def test_read_module_src_reads_text_with_universal_newlines(tree):
    assert sl.read_module_src("src", "a.b.c") == "x\ny\nz\n"
    assert sl.read_module_src(pathlib.Path("src"), "main") == ""


def test_undecodable_file_fails_and_is_closed(tree, monkeypatch):
    (tree / "src" / "bad.zrv").write_bytes(b"\xff\xfe\xfa")
    opened = []
    real_open = builtins.open

    def recording_open(*args):
        f = real_open(*args, encoding="utf-8")
        opened.append((args, f))
        return f

    monkeypatch.setattr(builtins, "open", recording_open)
    with pytest.raises(UnicodeDecodeError):
        sl.read_module_src("src", "bad")
    [(args, f)] = opened
    assert args == ("src/bad.zrv", "r") and f.closed


def test_file_is_closed_after_reading(tree, monkeypatch):
    opened = []
    real_open = builtins.open
    monkeypatch.setattr(sl, "open", lambda *a: opened.append(real_open(*a)) or opened[-1], raising=False)
    assert sl.read_module_src("src", "a.b.c") == "x\ny\nz\n"
    assert len(opened) == 1 and opened[0].closed


def test_exit_error_replaces_the_read_error(tree, monkeypatch):
    class Manager:
        def __enter__(self):
            return self

        def read(self):
            raise OSError("read failed")

        def __exit__(self, *exc):
            assert exc[0] is OSError
            raise ValueError("close failed")

    monkeypatch.setattr(sl, "open", lambda *a: Manager(), raising=False)
    with pytest.raises(ValueError) as info:
        sl.read_module_src("src", "a.b.c")
    assert isinstance(info.value.__context__, OSError)


# ---------------------------------------------------------------------------- text helpers


@pytest.mark.parametrize(
    "indent_str, text, expected",
    [
        ("    ", "a\nb", "    a\n    b"),
        ("  ", "a\n\nb\n", "  a\n  \n  b"),
        ("> ", "", ""),
        ("-", "a\r\nb\rc\x0bd\x1ce\u2028f", "-a\n-b\n-c\n-d\n-e\n-f"),
        (3, "a\nb", "3a\n3b"),
    ],
)
def test_format_indent(indent_str, text, expected):
    assert sl.format_indent(indent_str, multiline_str=text) == expected


@pytest.mark.parametrize("record, text", [({}, "{}"), ({"a": [1, "x"]}, '{\n "a": [\n  1,\n  "x"\n ]\n}'), ([], "[]"), ("\u00e9", '"\\u00e9"')])
def test_serialize_json_uses_indent_1(record, text):
    assert sl.serialize_json(record) == text == json.dumps(record, indent=1)


def test_print_json_prints_with_indent_4_and_returns_1(capsys):
    assert sl.print_json({"k": {"n": None}}) == 1
    assert capsys.readouterr().out == json.dumps({"k": {"n": None}}, indent=4) + "\n"


def test_unencodable_record_fails_and_prints_nothing(capsys):
    with pytest.raises(TypeError):
        sl.serialize_json({"a": object()})
    with pytest.raises(TypeError):
        sl.print_json({"a": {1, 2}})
    assert capsys.readouterr().out == ""


def test_json_and_print_are_found_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(json, "dumps", lambda obj, **kw: calls.append(kw) or "J")
    monkeypatch.setattr(builtins, "print", lambda *a: calls.append(a))
    assert sl.serialize_json({}) == "J"
    assert sl.print_json({}) == 1
    assert calls == [{"indent": 1}, {"indent": 4}, ("J",)]
    monkeypatch.setattr(sl, "print", lambda *a: calls.append(("module print",) + a), raising=False)
    sl.print_json({})
    assert calls[-1] == ("module print", "J")
