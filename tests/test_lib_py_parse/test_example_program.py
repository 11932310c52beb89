"""The example program under programs/shop, walked and condensed end to end.

The shop is a small but complete source tree: six modules in nested packages,
imports that form a diamond (the app and the cart both reach shop.util.money)
and a cycle (the cart and the invoice import each other), includes repeated
across modules, classes with bases, members, several constructors and
destructors, and types built from vec, hmap, smap, tupl, fxn and classes of
other modules. Its outlines and its condensed skeleton are checked in as
golden JSON files, reviewed by hand.

The failing variants each change one thing in a copy of the shop and check
how the walk ends: with the exception reaching the caller as it was raised and
nothing printed, or with the report on standard error (and, for a parse error,
the source path on standard output) and SystemExit(1).
"""

import codecs
import json
import locale
import pathlib
import re
import shutil
import sys

import pytest
from support import on_small_stack

outline_reader = pytest.importorskip("lib_py_parse.outline_reader")
outline_condenser = pytest.importorskip("lib_zrv_parse.outline_condenser")
from oracles import outline_reader_oracle as oracle  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
PROGRAMS = HERE / "programs"
GOLDEN = HERE / "golden"
TARGET = "shop.app"
# Depth first, the last import of a module first: the app imports money, items,
# cart and the invoice; the invoice pushes money and the cart; the cart finds
# the invoice visited and pushes money and items; items push money and text.
VISITING_ORDER = ["shop.app", "shop.billing.invoice", "shop.orders.cart", "shop.catalog.items",
                  "shop.util.text", "shop.util.money"]


def shape(value):
    """A record with its key order made visible: dicts become lists of pairs."""
    if isinstance(value, dict):
        return [(k, shape(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [shape(v) for v in value]
    return value


def golden(name):
    return json.loads((GOLDEN / name).read_text())


# ---- the program as checked in ------------------------------------------------------


@pytest.mark.parametrize("walk", [outline_reader.select_code_skeletons,
                                  outline_condenser.read_absolute_skeleton,
                                  oracle.select_code_skeletons],
                         ids=["select_code_skeletons", "read_absolute_skeleton", "transcription"])
def test_outlines_match_the_golden(walk, capsys):
    result = walk(TARGET, str(PROGRAMS))
    assert list(result) == VISITING_ORDER + ["#namespace_mapping"]
    assert shape(result) == shape(golden("shop.L0_skeleton.json"))
    assert capsys.readouterr() == ("", "")


def test_relative_skeleton_matches_the_golden():
    result = outline_condenser.read_relative_skeleton(TARGET, str(PROGRAMS))
    assert list(result) == VISITING_ORDER
    assert shape(result) == shape(golden("shop.rel_skeleton.json"))


def test_a_path_object_as_module_dir():
    result = outline_reader.select_code_skeletons(TARGET, PROGRAMS)
    assert shape(result) == shape(golden("shop.L0_skeleton.json"))


def test_line_ends_and_indentation_do_not_change_the_outlines(tmp_path):
    """The same program with CR LF line ends and tab indentation reads the same."""
    root = copy_shop(tmp_path)
    for path in (root / "shop").rglob("*.zrv"):
        lines = []
        for line in path.read_text().splitlines():
            body = line.lstrip(" ")
            depth = (len(line) - len(body)) // 4
            lines.append("\t" * depth + body)
        path.write_bytes(("\r\n".join(lines) + "\r\n").encode())
    result = outline_reader.select_code_skeletons(TARGET, str(root))
    assert shape(result) == shape(golden("shop.L0_skeleton.json"))


# ---- failing variants -----------------------------------------------------------------


def copy_shop(tmp_path):
    root = tmp_path / "src"
    shutil.copytree(PROGRAMS / "shop", root / "shop")
    return root


def source_path(root, module):
    return root.joinpath(*module.split(".")).with_suffix(".zrv")


def edit(module, old, new):
    """Replaces the one occurrence of `old` in a module's source."""
    def apply(root):
        path = source_path(root, module)
        text = path.read_text()
        assert text.count(old) == 1, (module, old)
        path.write_text(text.replace(old, new))
    return apply


def remove(module):
    return lambda root: source_path(root, module).unlink()


def directory_in_place_of(module):
    def apply(root):
        source_path(root, module).unlink()
        source_path(root, module).mkdir()
    return apply


def with_bom(module):
    """The module's file saved with a UTF-8 byte-order mark."""
    def apply(root):
        if codecs.lookup(locale.getpreferredencoding(False)).name != "utf-8":
            pytest.skip("the default encoding is not UTF-8")
        path = source_path(root, module)
        path.write_bytes(codecs.BOM_UTF8 + path.read_bytes())
    return apply


def undecodable(module):
    def apply(root):
        try:
            b"\xff\xfe".decode(locale.getpreferredencoding(False))
        except UnicodeDecodeError:
            pass
        else:
            pytest.skip("the default encoding reads any byte")
        path = source_path(root, module)
        path.write_bytes(b"# \xff\xfe\n" + path.read_bytes())
    return apply


# Deeper than the recursion limit lets the transcription go, and than the
# native walks' small stack holds (see `run`).
DEEP = max(sys.getrecursionlimit() * 3, 5000)
DEEP_TYPE = "vec[" * DEEP + "int" + "]" * DEEP
FORM = "({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})"
BOM_NOTE = "the file starts with a byte-order mark (U+FEFF); save it without one"

# id, the change, the outcome, how many modules the walk reads before it ends,
# and the note the exception carries on hosts that keep notes (3.11+).
# Outcomes: ("raises", class, args): the exception reaches the caller unchanged
# and nothing is printed; ("exit", class, args, path_printed): SystemExit(1)
# after the report of an exception of that class with those args (None: not
# compared) on standard error, and the module's path on standard output when
# path_printed names the module.
# Notes: (module, lines...): "in module <module>, file <its path>", then the
# lines: the statement that failed (as its repr, then each statement it stands
# in) and, for a file saved with a byte-order mark, a word on that. A missing
# module is blamed on the import statement that names it, after the locator's
# note with the path it looked for.
VARIANTS = [
    # A module that does not exist, found after everything else was read.
    ("misspelled import", edit("shop.billing.invoice", "import shop.util.money as m",
                               "import shop.util.monye as m"),
     ("raises", "UserError", (["module does not exist:", "module: shop.util.monye"],)), 6,
     ("shop.billing.invoice", "statement: 'import shop.util.monye as m'")),
    ("missing module", remove("shop.util.text"),
     ("raises", "UserError", (["module does not exist:", "module: shop.util.text"],)), 4,
     ("shop.catalog.items", "statement: 'import shop.util.text as text'")),
    ("source path is a directory", directory_in_place_of("shop.orders.cart"),
     ("raises", "IsADirectoryError", None), 3,
     ("shop.orders.cart",)),
    ("undecodable source", undecodable("shop.util.money"),
     ("raises", "UnicodeDecodeError", None), 6,
     ("shop.util.money",)),
    # Parse errors: the path of the module goes to standard output.
    ("parse error, unknown block", edit("shop.orders.cart", "fxn merge(a: Cart, b: Cart) -> Cart:",
                                        "def merge(a: Cart, b: Cart) -> Cart:"),
     ("exit", "ParseError", ("line 40: unknown statement 'def': expected include, import, class or fxn:"
                             " 'def merge(a: Cart, b: Cart) -> Cart:'",), "shop.orders.cart"), 3,
     ("shop.orders.cart",)),
    ("parse error, bad indentation", edit("shop.util.text", "    return text.split", "  return text.split"),
     ("exit", "ParseError", ("line 14: bad indentation: expected a multiple of 4 spaces, found 2:"
                             " '  return text.split(\" \")'",), "shop.util.text"), 5,
     ("shop.util.text",)),
    ("parse error, header without ':'", edit("shop.app", "fxn main() -> int:", "fxn main() -> int"),
     ("exit", "ParseError", None, "shop.app"), 1,
     ("shop.app",)),
    # Order of the top-level statements.
    ("include after an import", edit("shop.catalog.items", "import shop.util.text as text\n",
                                     "import shop.util.text as text\ninclude ce_late\n"),
     ("exit", "UserError", (["code structure error in module: shop.catalog.items",
                             "statement type: include must precede statement type: import"],
                            "shop.catalog.items"), None), 4,
     ("shop.catalog.items", "statement: 'include ce_late'")),
    ("class after a function", edit("shop.util.money", "USD\": 1.08}\n",
                                    "USD\": 1.08}\n\nclass Late:\n    fxn __members__:\n        x: int\n"),
     ("exit", "UserError", (["code structure error in module: shop.util.money",
                             "statement type: class must precede statement type: fxn"],
                            "shop.util.money"), None), 6,
     ("shop.util.money", "statement: 'class Late:'")),
    ("top-level variable", edit("shop.app", "import shop.billing.invoice as inv\n",
                                "import shop.billing.invoice as inv\nVAT: dbl = 0.2\n"),
     ("exit", "UserError", (["code structure error", "item instruction in global scope is not allowed.",
                             "line: VAT: dbl = 0.2"], "shop.app"), None), 1,
     ("shop.app", "statement: 'VAT: dbl = 0.2'")),
    # A byte-order mark sticks to the first statement: here an include, and
    # a comment, which leaves U+FEFF as a statement of its own.
    ("byte-order mark before an include", with_bom("shop.util.text"),
     ("exit", "UserError", (["code structure error", "item instruction in global scope is not allowed.",
                             "line: \ufeffinclude ce_unicode"], "shop.util.text"), None), 5,
     ("shop.util.text", "statement: '\\ufeffinclude ce_unicode'", BOM_NOTE)),
    ("byte-order mark before a comment", with_bom("shop.app"),
     ("exit", "UserError", (["code structure error", "item instruction in global scope is not allowed.",
                             "line: \ufeff"], "shop.app"), None), 1,
     ("shop.app", "statement: '\\ufeff'", BOM_NOTE)),
    # Import lines; an include line has no form of its own to get wrong.
    ("import without an alias", edit("shop.orders.cart", "import shop.catalog.items as items",
                                     "import shop.catalog.items"),
     ("exit", "UserError", (["invalid import statement", "import statement must be formatted as:",
                             "import {module_name} as {module_alias}"],), None), 3,
     ("shop.orders.cart", "statement: 'import shop.catalog.items'")),
    ("import with two aliases", edit("shop.orders.cart", "import shop.catalog.items as items",
                                     "import shop.catalog.items as items as it"),
     ("exit", "UserError", (["invalid import statement", "import statement must be formatted as:",
                             "import {module_name} as {module_alias}"],), None), 3,
     ("shop.orders.cart", "statement: 'import shop.catalog.items as items as it'")),
    # Members, constructors, destructors.
    ("member line without ':'", edit("shop.util.money", "    currency: str\n", "    currency str\n"),
     ("exit", "UserError", (["invalid class member statement", "class member statement must be formatted as:",
                             "{member_name}: {member_type}"],), None), 6,
     ("shop.util.money", "statement: 'currency str' in 'fxn __members__:' in 'class Money:'")),
    ("duplicate constructor", edit("shop.util.money", "    fxn plus(", "    fxn __init__(amount: int):\n"
                                   "        self.cents = amount\n    fxn plus("),
     ("exit", "UserError", (["class Money has a duplicate constructor",
                             "duplicate constructor of form: Money(int)"],), None), 6,
     ("shop.util.money", "statement: 'fxn __init__(amount: int):' in 'class Money:'")),
    # Types are compared as rewritten: vec[ Line ] repeats vec[Line].
    ("duplicate constructor, types written apart", edit("shop.orders.cart", "    fxn __deinit__():",
                                                        "    fxn __init__(who: str, more: vec[ Line ]):\n"
                                                        "        1\n    fxn __deinit__():"),
     ("exit", "UserError", (["class Cart has a duplicate constructor",
                             "duplicate constructor of form: Cart(str, vec[shop.orders.cart|Line])"],), None), 3,
     ("shop.orders.cart", "statement: 'fxn __init__(who: str, more: vec[ Line ]):' in 'class Cart(money.Ledger):'")),
    ("duplicate destructor", edit("shop.billing.invoice", "    fxn pay(", "    fxn __deinit__(keep: bool):\n"
                                  "        1\n    fxn pay("),
     ("exit", "UserError", (["class Invoice has a duplicate destructor",
                             "duplicate destructor of form: Invoice(bool)"],), None), 2,
     ("shop.billing.invoice", "statement: 'fxn __deinit__(keep: bool):' in 'class Invoice:'")),
    ("constructor with a return type", edit("shop.orders.cart", "fxn __init__(owner: str):",
                                            "fxn __init__(owner: str) -> Cart:"),
     ("exit", "UserError", (["invalid fxn argument declaration", "arguments must be formatted as:", FORM,
                             "input: (owner: str) -> Cart"],), None), 3,
     ("shop.orders.cart", "statement: 'fxn __init__(owner: str) -> Cart:' in 'class Cart(money.Ledger):'")),
    # Headers.
    ("function without a return type", edit("shop.util.text", "fxn words(text: str) -> vec[str]:",
                                            "fxn words(text: str):"),
     ("exit", "UserError", (["invalid fxn statement", "fxn statement must be formatted as:",
                             "fxn ({arguments}) -> {return_type}:", "input: (text: str)"],), None), 5,
     ("shop.util.text", "statement: 'fxn words(text: str):'")),
    ("parameter without ':'", edit("shop.util.text", "fxn slugify(title: str,", "fxn slugify(title str,"),
     ("exit", "UserError", (["invalid fxn argument declaration", "arguments must be formatted as:", FORM,
                             "input: title str"],), None), 5,
     ("shop.util.text", "statement: 'fxn slugify(title str, sep: char) -> Slug:'")),
    # Types.
    ("class of an alias not imported", edit("shop.billing.invoice", "fxn render(bill: Invoice)",
                                            "fxn render(bill: Invoice, out: io.Stream)"),
     ("exit", "KeyError", ("io",), None), 2,
     ("shop.billing.invoice", "statement: 'fxn render(bill: Invoice, out: io.Stream) -> str:'")),
    ("member class of an alias not imported", edit("shop.app", "till: money.Money", "till: cash.Money"),
     ("exit", "KeyError", ("cash",), None), 1,
     ("shop.app", "statement: 'till: cash.Money' in 'fxn __members__:' in 'class Store:'")),
    ("class name with two dots", edit("shop.orders.cart", "    item: items.Item\n",
                                                  "    item: shop.items.Item\n"),
     ("exit", "AssertionError", (), None), 3,
     ("shop.orders.cart", "statement: 'item: shop.items.Item' in 'fxn __members__:' in 'class Line:'")),
    ("map of one type", edit("shop.catalog.items", "attrs: hmap[str,str]", "attrs: hmap[str]"),
     ("exit", "AssertionError", (), None), 4,
     ("shop.catalog.items", "statement: 'attrs: hmap[str]' in 'fxn __members__:' in 'class Item:'")),
    ("empty tuple", edit("shop.catalog.items", "storage: tupl[ dbl , dbl ]", "storage: tupl[ ]"),
     ("exit", "UserError", (["invalid type declaration", "empty tuple not allowed: tupl[]"],), None), 4,
     ("shop.catalog.items", "statement: 'storage: tupl[ ]' in 'fxn __members__:' in 'class Perishable(Item):'")),
    ("empty function type", edit("shop.app", "visit: fxn[[inv.Invoice, int], bool]", "visit: fxn[]"),
     ("exit", "UserError", (["invalid type declaration", "empty fxn not allowed: fxn[]"],), None), 1,
     ("shop.app", "statement: 'fxn on_each_invoice(store: Store, visit: fxn[]) -> int:'")),
    ("type nested beyond the recursion limit", edit("shop.util.money", "fxn parse(text: str)",
                                                    "fxn parse(text: " + DEEP_TYPE + ")"),
     ("exit", "RecursionError", None, None), 6,
     ("shop.util.money", "statement: " + repr(("fxn parse(text: " + DEEP_TYPE)[:200]) + "...")),
]


def run(walk, root, capsys, small_stack=False):
    """How a walk ends: the outcome as the table writes it, what it printed,
    and the notes of the exception that ended it.

    With `small_stack`, the walk runs on a thread whose stack a deep type
    overflows: the recursion limit does not bound native recursion everywhere.
    """
    failure = None
    try:
        if small_stack:
            on_small_stack(walk, TARGET, str(root))
        else:
            walk(TARGET, str(root))
    except SystemExit as e:
        failure = e.__context__
        outcome = ("exit", e.code, type(failure).__name__, failure.args)
    except Exception as e:  # noqa: BLE001 - the class and the args are the outcome
        failure = e
        outcome = ("raises", type(e).__name__, e.args)
    else:
        outcome = ("returned",)
    return outcome, capsys.readouterr(), getattr(failure, "__notes__", None)


@pytest.mark.parametrize("change, expected, modules_read, note", [v[1:] for v in VARIANTS],
                         ids=[v[0] for v in VARIANTS])
def test_failing_variant(tmp_path, capsys, ordinary_road, change, expected, modules_read, note):
    root = copy_shop(tmp_path)
    change(root)

    small = expected[1] == "RecursionError"
    with ordinary_road(outline_reader, "fmt_code") as calls:
        outcome, printed, notes = run(outline_reader.select_code_skeletons, root, capsys, small)

    # The walk reads the modules in its usual order and stops at the failure.
    assert [src_dir for _, (src_dir,) in calls] == [f"{root}/{m.replace('.', '/')}.zrv" for m in VISITING_ORDER[:modules_read]]
    if expected[0] == "raises":
        _, name, args = expected
        assert outcome[:2] == ("raises", name)
        assert args is None or outcome[2] == args
        assert printed == ("", "")
    else:
        _, name, args, path_module = expected
        assert outcome[:3] == ("exit", 1, name)
        assert args is None or outcome[3] == args
        # The report ends with the exception's class and message (a traceback
        # header comes first when Python frames were involved).
        assert re.search(rf"^([\w.]+\.)?{name}\b", printed.err, re.M), printed.err
        path = "" if path_module is None else f"{root}/{path_module.replace('.', '/')}.zrv\n"
        assert printed.out == path

    # Where the host keeps notes, the exception names the module, its file and
    # the statement, and the report shows them; older hosts get no notes.
    if sys.version_info >= (3, 11):
        module, *lines = note
        expected_note = "\n".join([f"in module {module}, file {source_path(root, module)}", *lines])
        looked_for = []
        if expected[:2] == ("raises", "UserError"):  # only a missing module's reaches the caller
            missing = expected[2][0][1][len("module: "):]
            looked_for = [f"looked for {source_path(root, missing)}"]
        assert notes == looked_for + [expected_note]
        if expected[0] == "exit":
            assert expected_note in printed.err
    else:
        assert notes is None

    # The plain-Python walk ends the same way (messages the host words itself
    # may differ), and so does the condenser's road, with the same notes.
    compared = len(outcome) if args is not None else len(outcome) - 1
    assert run(oracle.select_code_skeletons, root, capsys)[0][:compared] == outcome[:compared]
    outcome_c, _, notes_c = run(outline_condenser.read_relative_skeleton, root, capsys, small)
    assert (outcome_c, notes_c) == (outcome, notes)


def test_a_bare_include_is_no_error(tmp_path):
    """"include" alone names the empty extension; the walk carries on."""
    root = copy_shop(tmp_path)
    edit("shop.util.text", "include ce_unicode", "include ce_unicode\ninclude")(root)
    result = outline_reader.select_code_skeletons(TARGET, str(root))
    assert result["shop.util.text"]["includes"] == {"ce_unicode": 1, "": 1}
    assert result["#namespace_mapping"]["included_c_exts"] == [
        "ce_io", "ce_time", "ce_pdf", "ce_db", "ce_unicode", "", "ce_math"]
