"""The native text_scanner against the plain-Python oracle on random input,
and the native module on hostile input (deep nesting, lists mutated by their
own items).

Both modules get a recording error service and the native constants service,
so every outcome can be compared exactly: the return value and its type, or the
exception class (with its args for KeyError and a bare Exception), or the
calls made to the error service.

HYPOTHESIS_PROFILE=ci runs the same number of examples derandomized;
"thorough" runs ten times as many.
"""


import pytest
from hypothesis import given
from hypothesis import strategies as st
from support import property_settings

import oracles.text_scanner_oracle as oracle
from oracles.services import ErrorRecorder, ServiceCalled

native = pytest.importorskip("lib_py_parse.utils.text_scanner")

DIFF = property_settings(200, 2000)


class _SymbolTable:
    def __repr__(self):
        return "ST"


ST = _SymbolTable()


@pytest.fixture(scope="module", autouse=True)
def recording_services():
    saved = {mod: (mod.exceptions, mod.constants) for mod in (native, oracle)}
    native.exceptions = ErrorRecorder()
    oracle.exceptions = ErrorRecorder()
    oracle.constants = native.constants
    yield
    for mod, (exceptions, constants) in saved.items():
        mod.exceptions = exceptions
        mod.constants = constants


def outcome(mod, fn, args):
    mod.exceptions.calls.clear()
    try:
        result = getattr(mod, fn)(*args)
    except ServiceCalled:
        return ("report", list(mod.exceptions.calls))
    except Exception as exc:  # noqa: BLE001 - the class is what is compared
        detail = exc.args if type(exc) in (KeyError, Exception) else None
        return ("raise", type(exc), detail)
    return ("ok", type(result), result)


def same(fn, *args):
    expected = outcome(oracle, fn, args)
    assert outcome(native, fn, args) == expected


# --------------------------------------------------------------------------- strategies

CHARS = "()[]{}'\"\\,: \t\n\r\f#ab\u00a0\u2003\u03bb"
FRAGMENTS = [
    "'''", '"""', "\\'", '\\"', "\\\\", "'", '"', "(", ")", "[", "]", "{", "}",
    ",", ", ", ":", "a", "int", "vec[", "    ", "\t", "\n", "\r\n", "#", "\u00a0", "\u2003", "\u03bb",
]
raw_texts = st.one_of(
    st.text(alphabet=CHARS, max_size=24),
    st.lists(st.sampled_from(FRAGMENTS), max_size=10).map("".join),
)

# Mostly well-nested groups and literals with noise inside, so that scans often succeed.
_WRAPPERS = [
    ("(", ")"), ("[", "]"), ("{", "}"), ("'", "'"), ('"', '"'),
    ("'''", "'''"), ('"""', '"""'), ("f'{", "}'"), ("\n    ", "\n"),
]
_QUIET = "ab,: \t\n#\u00a0\u03bb"
_quiet_text = st.text(alphabet=_QUIET, max_size=3)
_text_atoms = st.one_of(_quiet_text, _quiet_text, st.sampled_from(FRAGMENTS))
_nested_texts = st.recursive(
    _text_atoms,
    lambda inner: st.tuples(st.sampled_from(_WRAPPERS), st.lists(inner, max_size=4)).map(
        lambda t: t[0][0] + "".join(t[1]) + t[0][1]
    ),
    max_leaves=12,
)
texts = st.one_of(raw_texts, st.lists(_nested_texts, max_size=4).map("".join))

def _commas(parts):
    return ", ".join(parts)


_types = st.recursive(
    st.sampled_from(["int", "str", " dbl", "a b", "ce_x", "\tint", ""]),
    lambda inner: st.tuples(
        st.sampled_from(["vec", "hmap", "tupl", "fxn", "", "t("]), st.lists(inner, max_size=3)
    ).map(lambda t: t[0] + "[" + _commas(t[1]) + "]"),
    max_leaves=8,
)
type_lists = st.one_of(texts, st.lists(_types, max_size=4).map(_commas))
fxn_types = st.one_of(
    st.tuples(st.lists(_types, max_size=3), _types).map(
        lambda t: "fxn[[" + _commas(t[0]) + "], " + t[1] + "]"
    ),
    st.tuples(
        st.sampled_from(["fxn[", "fxn [", "abc[", "", "fxn"]),
        texts,
        st.sampled_from(["]", ")", "", " ]"]),
    ).map("".join),
)

LINE_CHARS = "ab \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\u2028\u2029"

UNHASHABLE = ["("]
TOKENS = ["(", ")", "[", "t[", "]", "{", "s{", "}", ",", "a", "b"]
_token_atoms = st.sampled_from(TOKENS * 5 + [0, UNHASHABLE])
_TOKEN_GROUPS = [("(", ")"), ("[", "]"), ("t[", "]"), ("{", "}"), ("s{", "}")]
_nested_tokens = st.recursive(
    st.sampled_from(["a", "b", ",", ",", ",", "a", ")", "]", "}", "(", "s{"]).map(lambda t: [t]),
    lambda inner: st.tuples(st.sampled_from(_TOKEN_GROUPS), st.lists(inner, max_size=4)).map(
        lambda t: [t[0][0]] + [tok for part in t[1] for tok in part] + [t[0][1]]
    ),
    max_leaves=10,
)
token_lists = st.one_of(
    st.lists(_token_atoms, max_size=12),
    st.lists(_nested_tokens, max_size=4).map(lambda parts: [tok for part in parts for tok in part]),
)
targets = st.sampled_from(TOKENS)


@st.composite
def with_position(draw, items, aim="", offset=0):
    """A text or list and a position: mostly at (offset 0) or just after (offset 1)
    an item in `aim` (one is put in when there is none), otherwise anywhere from
    a little before the start (negative) to a little past the end."""
    seq = draw(items)
    if aim and draw(st.sampled_from([True, True, True, False])):
        if not any(isinstance(item, str) and item in aim for item in seq):
            at = draw(st.integers(0, len(seq)))
            item = draw(st.sampled_from(list(aim)))
            seq = seq[:at] + (item if isinstance(seq, str) else [item]) + seq[at:]
        aimed = [i + offset for i, item in enumerate(seq) if isinstance(item, str) and item in aim]
        return seq, draw(st.sampled_from(aimed))
    return seq, draw(st.integers(-len(seq) - 2, len(seq) + 2))


OPENERS = "([{"
QUOTES = "'\""


# --------------------------------------------------------------------------- brackets and types


@DIFF
@given(with_position(texts, OPENERS, 1))
def test_get_char_closure(case):
    same("get_char_closure", *case)


@DIFF
@given(type_lists)
def test_read_delimited_types(type_str):
    same("read_delimited_types", type_str)


@DIFF
@given(with_position(type_lists, "[,", 0))
def test_split_arg_typle(case):
    same("split_arg_typle", *case)


@DIFF
@given(fxn_types)
def test_parse_fxn_type(function_type):
    same("parse_fxn_type", function_type, ST)


# --------------------------------------------------------------------------- string literals


@DIFF
@given(with_position(texts, QUOTES))
def test_is_escaped_quote(case):
    same("is_escaped_quote", *case)


@DIFF
@given(with_position(texts, QUOTES), st.sampled_from(["'", '"', "a"]))
def test_get_unescaped_quote(case, quote):
    same("get_unescaped_quote", *case, quote)


@DIFF
@given(with_position(texts, QUOTES, 3), st.sampled_from(["'''", '"""']))
def test_close_triple_quote(case, trq):
    same("close_triple_quote", *case, trq)


@DIFF
@given(with_position(texts, QUOTES))
def test_get_quote_closure(case):
    same("get_quote_closure", *case)


@DIFF
@given(with_position(texts, "{", 1))
def test_get_fmt_str_expr_closure(case):
    same("get_fmt_str_expr_closure", *case, ST)


# --------------------------------------------------------------------------- string-aware brackets


@DIFF
@given(with_position(texts, OPENERS, 1))
def test_get_cleared_char_closure(case):
    same("get_cleared_char_closure", *case)


@DIFF
@given(with_position(texts), st.sampled_from([",", ":", "(", ")", "'", '"', "a", ", ", "\\"]))
def test_read_next_cleared_char(case, target_char):
    same("read_next_cleared_char", *case, target_char)


# --------------------------------------------------------------------------- source lines


@DIFF
@given(with_position(texts, "\n", 1))
def test_parse_current_scope(case):
    same("parse_current_scope", *case)


@DIFF
@given(with_position(texts, "\n"), st.integers(-1, 3))
def test_read_init_token(case, scope):
    same("read_init_token", *case, scope)


@DIFF
@given(st.sampled_from(["", "  ", "\t", "> "]), st.text(alphabet=LINE_CHARS, max_size=16))
def test_indent_multiline_str(indent_str, multiline_str):
    same("indent_multiline_str", indent_str, multiline_str)


# --------------------------------------------------------------------------- token lists


@DIFF
@given(token_lists, targets)
def test_select_token_index(tokens, target):
    same("select_token_index", tokens, target)


@DIFF
@given(with_position(token_lists, ["(", "[", "{"]), st.sampled_from([[], ["("], ["["], ["{"]]))
def test_get_token_stream_closure(case, last):
    tokens, i_start = case
    # The bracket kind is the last token's: end on an opener most of the time.
    same("get_token_stream_closure", tokens + last, i_start)


@DIFF
@given(with_position(token_lists, ["(", "[", "t[", "{", "s{"]))
def test_get_expr_aware_closure(case):
    same("get_expr_aware_closure", *case, ST)


@DIFF
@given(with_position(token_lists), targets)
def test_find_all_expr_aware(case, target):
    same("find_all_expr_aware", *case, ST, target)


@DIFF
@given(token_lists, targets)
def test_split_expr_aware(tokens, target):
    same("split_expr_aware", tokens, ST, target)


# --------------------------------------------------------------------------- hostile input (native)

DEEP = 100_000


@pytest.mark.parametrize(
    "fn, args, closed_result",
    [
        ("get_expr_aware_closure", (["["] * DEEP, 0, ST), None),
        ("get_expr_aware_closure", (["t["] * DEEP + ["]"] * DEEP, 0, ST), 2 * DEEP),
        ("get_expr_aware_closure", (["(", "t[", "{", "s{"] * (DEEP // 4), 0, ST), None),
        ("find_all_expr_aware", (["a", "("] + ["("] * DEEP, 0, ST, "a"), None),
        ("split_expr_aware", (["{"] * DEEP + ["}"] * DEEP, ST, ","), [["{"] * DEEP + ["}"] * DEEP]),
    ],
)
def test_deep_token_nesting_raises_instead_of_crashing(fn, args, closed_result):
    try:
        result = getattr(native, fn)(*args)
    except (RecursionError, ServiceCalled):
        pass
    else:
        assert closed_result is not None and result == closed_result
    assert native.get_expr_aware_closure(["(", "[", "]", ")"], 0, ST) == 4


def _fresh(token):
    # A token object of its own where the host allows (one-character texts are shared),
    # so dropping it from the list frees it.
    return "".join([token, "x"])[:-1]


class Meddler:
    """A token whose comparison mutates the list it sits in, a few times."""

    def __init__(self, victim, action, budget):
        self.victim = victim
        self.action = action
        self.budget = budget

    def __eq__(self, other):
        if self.budget["left"] > 0:
            self.budget["left"] -= 1
            self.action(self)
        return False

    def __hash__(self):
        return hash("(")  # collides with an opener, so map lookups compare too


MEDDLING = {
    "clear": lambda m: m.victim.clear(),
    "append": lambda m: m.victim.append(Meddler(m.victim, m.action, m.budget)),
    "append_opener": lambda m: m.victim.append(_fresh("t[")),
    "replace": lambda m: m.victim.__setitem__(slice(None), [_fresh("s{") for _ in range(4)]),
    "pop": lambda m: m.victim and m.victim.pop(),
}


def _victim(action):
    victim = []
    budget = {"left": 20}
    for token in ["(", None, "t[", None, "a", ",", None, ")", "]", None, "s{", "}", "("]:
        victim.append(_fresh(token) if token else Meddler(victim, action, budget))
    return victim


@pytest.mark.parametrize("action", sorted(MEDDLING))
@pytest.mark.parametrize(
    "fn, args",
    [
        ("select_token_index", (",",)),
        ("get_token_stream_closure", (0,)),
        ("get_expr_aware_closure", (0, ST)),
        ("find_all_expr_aware", (0, ST, ",")),
        ("split_expr_aware", (ST, ",")),
    ],
)
def test_items_that_mutate_their_list_do_not_crash(fn, args, action):
    victim = _victim(MEDDLING[action])
    try:
        getattr(native, fn)(victim, *args)
    except Exception:  # noqa: BLE001 - any host exception is fine, only a crash is not
        pass
