#include "core/text_scanner.hpp"

#include <array>
#include <vector>

#include "core/frontend_constants.hpp"
#include "host/calls.hpp"
#include "host/compare.hpp"
#include "host/error_service.hpp"
#include "host/host_code.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/objects.hpp"
#include "host/recursion.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"

namespace zrv::core::text_scanner {

using host::cp_t;
using host::int_obj;

namespace {

// ---- the module namespace and its callees ---------------------------------

host::Module ns{kModuleName};
host::Key g_exceptions{"exceptions"};
host::Key g_constants{"constants"};
host::Callee c_parse_current_scope{kModuleName, "parse_current_scope"};
host::Callee c_get_char_closure{kModuleName, "get_char_closure"};
host::Callee c_is_escaped_quote{kModuleName, "is_escaped_quote"};
host::Callee c_get_unescaped_quote{kModuleName, "get_unescaped_quote"};
host::Callee c_close_triple_quote{kModuleName, "close_triple_quote"};
host::Callee c_get_quote_closure{kModuleName, "get_quote_closure"};
host::Callee c_get_cleared_char_closure{kModuleName, "get_cleared_char_closure"};
host::Callee c_get_expr_aware_closure{kModuleName, "get_expr_aware_closure"};
host::Callee c_find_all_expr_aware{kModuleName, "find_all_expr_aware"};
host::Callee c_read_delimited_types{kModuleName, "read_delimited_types"};

// Service functions, found as attributes of the module's `constants` and
// `exceptions` bindings.
host::Callee c_select_bracket_map{"lib_py_parse.utils.constants", "select_bracket_map"};
namespace key {
host::Key raise_exception_msg{"raise_exception_msg"};
host::Key raise_exception_ST{"raise_exception_ST"};
host::Key replace{"replace"};
host::Key splitlines{"splitlines"};
host::Key space{" "};
host::Key empty{""};
}  // namespace key

// ---- the error service -----------------------------------------------------

[[noreturn]] void raise_msg(nb::handle s, nb::handle index, nb::handle message) {
    nb::object fn = ns.attr(g_exceptions, key::raise_exception_msg);
    host::call_error_service(fn.ptr(), {s.ptr(), index.ptr(), message.ptr()});
}

[[noreturn]] void raise_st(nb::handle symbol_table, nb::handle message) {
    nb::object fn = ns.attr(g_exceptions, key::raise_exception_ST);
    host::call_error_service(fn.ptr(), {symbol_table.ptr(), message.ptr()});
}

// The caller's position object if it has one, else a new int.
nb::object position_obj(Py_ssize_t index, nb::handle index_obj) {
    return index_obj ? nb::borrow(index_obj) : int_obj(index);
}

// "Unclosed: <open>" about the group opened just before `index`.
[[noreturn]] void raise_unclosed(const Text& s, Py_ssize_t index, nb::handle index_obj, cp_t open) {
    raise_msg(s.object(), position_obj(index, index_obj),
              host::concat({"Unclosed: ", host::char_str(open)}));
}

// ---- the bracket map ---------------------------------------------------------

// The constants service's bracket map for the length of one call. While the
// service is our own unpatched function, its fixed map is used without
// building the dict; otherwise the host map it returns is consulted.
class BracketMap {
public:
    static BracketMap fetch() {
        return host::call_late(
            ns, g_constants, c_select_bracket_map,
            host::roads([] { return BracketMap(nb::object()); },
                        [](nb::handle fn) { return BracketMap(host::call(fn.ptr(), {})); }));
    }

    // t_mapper[opener] for a one-character opener, as a code point to compare
    // characters with (kNoChar when the value is no one-character text).
    cp_t close_of(cp_t open) const {
        if (!map_) {
            if (char c = closer_of(open)) return static_cast<unsigned char>(c);
            host::raise_with(PyExc_KeyError, host::char_str(open).ptr());
        }
        nb::object value = map_[host::char_str(open)];
        return host::single_char(value);
    }

    // t_mapper[token] for any token, as the host value.
    nb::object close_of(nb::handle token) const {
        nb::object map = map_ ? map_ : native_dict();
        return map[token];
    }

    // `c in t_mapper` for one character.
    bool contains(cp_t c) {
        if (!map_) return closer_of(c) != 0;
        if (!keys_scanned_) scan_keys();
        if (plain_keys_) {
            for (cp_t k : keys_)
                if (k == c) return true;
            return false;
        }
        return host::contains(map_, host::char_str(c));
    }

private:
    explicit BracketMap(nb::object map) : map_(std::move(map)) {}

    static nb::dict native_dict() {
        nb::dict d;
        for (const BracketPair& p : kBrackets) d[host::char_str(p.open)] = host::char_str(p.close);
        return d;
    }

    // A plain dict whose keys are all exact str answers membership of a
    // character without calling back into the host: only its one-character
    // keys can equal a character.
    void scan_keys() {
        keys_scanned_ = true;
        if (!PyDict_CheckExact(map_.ptr()) || PyDict_GET_SIZE(map_.ptr()) > 16) return;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(map_.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return;
            if (PyUnicode_GET_LENGTH(key) == 1) keys_.push_back(PyUnicode_READ_CHAR(key, 0));
        }
        plain_keys_ = true;
    }

    nb::object map_;
    bool keys_scanned_ = false;
    bool plain_keys_ = false;
    std::vector<cp_t> keys_;
};

// ---- late-bound calls between the module's functions ---------------------------

Py_ssize_t call_get_char_closure(const Text& s, Py_ssize_t index) {
    return host::call_late(
        ns, c_get_char_closure,
        [](const Text& t, Py_ssize_t i) { return get_char_closure(t, i); }, s, index);
}

bool call_is_escaped_quote(const Text& s, Py_ssize_t i) {
    return host::call_late(ns, c_is_escaped_quote, is_escaped_quote, s, i);
}

Py_ssize_t call_get_quote_closure(const Text& s, Py_ssize_t i) {
    return host::call_late(ns, c_get_quote_closure, get_quote_closure, s, i);
}

Py_ssize_t call_get_cleared_char_closure(const Text& s, Py_ssize_t i) {
    return host::call_late(
        ns, c_get_cleared_char_closure,
        [](const Text& t, Py_ssize_t at) { return get_cleared_char_closure(t, at); }, s, i);
}

// The length of the run of backslashes right before position `i` (i >= 0).
Py_ssize_t backslashes_before(const Text& s, Py_ssize_t i) {
    Py_ssize_t run = 0;
    while (run < i && s.at(i - run - 1) == '\\') ++run;
    return run;
}

bool is_quote(cp_t c) { return c == '\'' || c == '"'; }

// ---- token lists ---------------------------------------------------------------

// The fixed map of typed groups that the token-list scanners step over:
// "t[" and "[" close with "]", "(" with ")", "{" and "s{" with "}".
struct TypedGroup {
    std::string_view open;
    char close;
};
constexpr std::array<TypedGroup, 5> kTypedGroups{
    {{"t[", ']'}, {"[", ']'}, {"(", ')'}, {"{", '}'}, {"s{", '}'}}};
// opener_kind() below decodes the openers by hand in this order.
static_assert(kTypedGroups[0].open == "t[" && kTypedGroups[1].open == "[" &&
              kTypedGroups[2].open == "(" && kTypedGroups[3].open == "{" &&
              kTypedGroups[4].open == "s{");

// The map as a host dict, for tokens that are not exact str: only the host's
// own hashing and equality can tell whether such a token is a key. Built
// once and kept for the process lifetime, like the closer texts.
PyObject* typed_group_dict() {
    static PyObject* dict = nullptr;
    if (!dict) {
        nb::dict d;
        for (const TypedGroup& g : kTypedGroups)
            d[nb::str(g.open.data(), g.open.size())] =
                host::char_str(static_cast<unsigned char>(g.close));
        dict = d.release().ptr();
    }
    return dict;
}

// The opener `token` is, as an index into kTypedGroups, or -1 (`token in mapper`).
int opener_kind(PyObject* token) {
    if (PyUnicode_CheckExact(token)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(token);
        if (n == 0 || n > 2) return -1;
        const int kind = PyUnicode_KIND(token);
        const void* data = PyUnicode_DATA(token);
        cp_t c0 = PyUnicode_READ(kind, data, 0);
        if (n == 1) {
            switch (c0) {
                case '[': return 1;
                case '(': return 2;
                case '{': return 3;
                default: return -1;
            }
        }
        if (c0 != 't' && c0 != 's') return -1;
        cp_t c1 = PyUnicode_READ(kind, data, 1);
        if (c0 == 't' && c1 == '[') return 0;
        if (c0 == 's' && c1 == '{') return 4;
        return -1;
    }
    // The token's own __hash__ and __eq__ answer here.
    PyObject* closer =
        host::or_park([&] { return PyDict_GetItemWithError(typed_group_dict(), token); });
    if (!closer) {
        if (PyErr_Occurred()) host::raise_pending();
        return -1;
    }
    // A foreign key equal to one of ours: find which by its closer.
    cp_t c = PyUnicode_READ_CHAR(closer, 0);
    for (size_t k = 0; k < kTypedGroups.size(); ++k)
        if (static_cast<unsigned char>(kTypedGroups[k].close) == c) return static_cast<int>(k);
    return -1;
}

// `token == closer` for one of the map's one-character closers.
bool is_closer(PyObject* token, char closer) {
    if (PyUnicode_CheckExact(token))
        return PyUnicode_GET_LENGTH(token) == 1 &&
               PyUnicode_READ_CHAR(token, 0) == static_cast<unsigned char>(closer);
    static PyObject* texts[128] = {};
    PyObject*& text = texts[static_cast<unsigned char>(closer)];
    if (!text) text = host::char_str(static_cast<unsigned char>(closer)).release().ptr();
    return host::equals(token, text);
}

// `a == b` where `a` is a list item: two exact str compare without any host
// code, and an identical exact str is equal to itself.
bool token_equals(PyObject* a, PyObject* b) {
    if (a == b && PyUnicode_CheckExact(a)) return true;
    return host::equals(a, b);
}

// One scan over a token list. The module's get_expr_aware_closure is looked
// up before every nested call, as the host does; but once it was found to be
// our own function, and no host code has run since, the binding cannot have
// changed, so the lookup is known to find it again and is skipped. Every
// branch that may run host code (comparing tokens that are not exact str)
// counts it. Between the check and the call the scan allocates nothing but
// on failure, so the verdict holds across it on every release.
struct TokenScan {
    TokenScan(const Seq& tok_, nb::handle symbol_table_) : tok(tok_), symbol_table(symbol_table_) {}

    const Seq& tok;
    nb::handle symbol_table;
    host::HostCode host_code;
    host::HostCode::Stamp get_expr_aware_closure_native = host::HostCode::kNever;  // when checked
};

// The body of get_expr_aware_closure on a plain position. `index_obj` is
// the caller's position object when it has one (shown in the error message).
Py_ssize_t expr_aware_closure(TokenScan& scan, Py_ssize_t index, nb::handle index_obj);

// Whether a nested get_expr_aware_closure call may go straight to our own
// body: the module's binding is our own function. Otherwise `found` is
// what the lookup found, to be called.
bool get_expr_aware_closure_ours(TokenScan& scan, PyObject*& found) {
    if (scan.host_code.still(scan.get_expr_aware_closure_native)) return true;
    found = ns.lookup(c_get_expr_aware_closure);
    if (!c_get_expr_aware_closure.is_native(found)) return false;
    scan.get_expr_aware_closure_native = scan.host_code.now();
    return true;
}

// The nested `get_expr_aware_closure(tok, i, symbol_table)` of the host.
Py_ssize_t call_get_expr_aware_closure(TokenScan& scan, Py_ssize_t i) {
    PyObject* found = nullptr;
    if (get_expr_aware_closure_ours(scan, found)) return expr_aware_closure(scan, i, {});
    scan.host_code.may_have_run();
    return host::to_position(
        host::call(found, {scan.tok.object().ptr(), int_obj(i).ptr(), scan.symbol_table.ptr()}));
}

Py_ssize_t expr_aware_closure(TokenScan& scan, Py_ssize_t index, nb::handle index_obj) {
    host::RecursionGuard guard(" in get_expr_aware_closure");
    const Seq& tok = scan.tok;
    // The assertion and mapper[token] each read the token; one read of an
    // exact str serves both, as no host code can run between them.
    int kind;
    if (PyObject* text = tok.peek_text(index)) {
        kind = opener_kind(text);
        host::host_assert(kind >= 0);
        if (kind < 0) host::raise_with(PyExc_KeyError, text);
    } else {
        scan.host_code.may_have_run();
        if (!host::assertions_disabled()) host::host_assert(opener_kind(tok.at(index).ptr()) >= 0);
        nb::object opener = tok.at(index);
        kind = opener_kind(opener.ptr());
        if (kind < 0) host::raise_with(PyExc_KeyError, opener.ptr());
    }
    const char closer = kTypedGroups[static_cast<size_t>(kind)].close;

    Py_ssize_t i1 = index + 1;
    while (i1 < tok.size()) {
        bool closes, opens;
        if (PyObject* text = tok.peek_text(i1)) {
            closes = is_closer(text, closer);
            opens = !closes && opener_kind(text) >= 0;
        } else {
            scan.host_code.may_have_run();
            closes = is_closer(tok.at(i1).ptr(), closer);
            opens = !closes && opener_kind(tok.at(i1).ptr()) >= 0;
        }
        if (closes) return i1 + 1;
        if (opens)
            i1 = call_get_expr_aware_closure(scan, i1);
        else
            ++i1;
    }
    nb::str listed(tok.object());
    nb::str at(position_obj(index, index_obj));
    raise_st(scan.symbol_table,
             host::concat({"could not resolve expr_aware_closure: ", listed, " ", at}));
}

// The top-level positions of `target` from `index` on, each handed to `emit`
// with a flag telling whether it is still the caller's start position.
template <typename Emit>
void scan_top_level(const Seq& tok, Py_ssize_t index, nb::handle symbol_table, nb::handle target,
                    Emit&& emit) {
    TokenScan scan{tok, symbol_table};
    const bool target_is_text = PyUnicode_CheckExact(target.ptr());
    Py_ssize_t i1 = index;
    bool moved = false;
    while (i1 < tok.size()) {
        // The host reads the item twice; with no host code between the two
        // reads, one read of an exact str serves both.
        PyObject* text = target_is_text ? tok.peek_text(i1) : nullptr;
        if (!text) scan.host_code.may_have_run();
        if (text ? host::text_equals(text, target.ptr())
                 : token_equals(tok.at(i1).ptr(), target.ptr()))
            emit(i1, moved);
        if (opener_kind(text ? text : tok.at(i1).ptr()) >= 0)
            i1 = call_get_expr_aware_closure(scan, i1);
        else
            ++i1;
        moved = true;
    }
}

}  // namespace


// ---- line reading ------------------------------------------------------------------

nb::object indent_multiline_str(nb::handle indent_str, nb::handle multiline_str) {
    nb::list out;
    nb::object lines = host::call_method(multiline_str.ptr(), key::splitlines);
    host::for_each(lines, [&](nb::handle line) {
        // f"{indent_str}{line}": both formatted, then joined as str (no `+`).
        nb::object a = host::format(indent_str);
        nb::object b = host::format(line);
        out.append(host::steal(PyUnicode_Concat(a.ptr(), b.ptr())));
    });
    return host::join("\n", out);
}

ScopeStart scope_start(const Text& s, Py_ssize_t index) {
    cp_t first = s.at(index);
    if (!host::is_space(first)) return {0, index};
    Py_ssize_t unit;
    if (first == '\t')
        unit = 1;
    else if (first == ' ')
        unit = 4;
    else
        host::raise_with(PyExc_KeyError, host::char_str(first).ptr());
    Py_ssize_t count = 0;
    for (; index < s.size() && host::is_space(s.wrap(index)); ++index) ++count;
    return {count / unit, index};
}

nb::object parse_current_scope(const Text& s, const Pos& scope_start_index) {
    ScopeStart r = scope_start(s, scope_start_index.value());
    // An unindented line answers with the caller's own position object.
    if (r.start == scope_start_index.value())
        return nb::make_tuple(int_obj(0), scope_start_index.unchanged());
    return nb::make_tuple(int_obj(r.depth), int_obj(r.start));
}

// `scope > depth` as the host compares them.
static bool deeper(nb::handle scope, Py_ssize_t depth) {
    if (PyLong_CheckExact(scope.ptr())) {
        const host::IntValue v = host::read_int(scope.ptr());
        return v.fits() ? v.value > depth : v.overflow > 0;
    }
    return scope > nb::int_(depth);
}

static InitToken token(InitToken::Kind kind, Py_ssize_t pos, bool at_line_begin = false) {
    InitToken t;
    t.kind = kind;
    t.pos = pos;
    t.at_line_begin = at_line_begin;
    return t;
}

InitToken init_token(const Text& s, const Pos& start, nb::handle scope) {
    const Py_ssize_t n = s.size();
    Py_ssize_t index = start.value();
    while (index < n) {
        cp_t c = s.at(index);
        if (c != '\r' && c != '\n') break;
        ++index;
    }
    const Py_ssize_t line_begin = index;
    if (index == n) return token(InitToken::End, index, true);

    PyObject* fn = ns.lookup(c_parse_current_scope);
    bool is_deeper;
    if (c_parse_current_scope.is_native(fn)) {
        ScopeStart r = scope_start(s, index);
        index = r.start;
        // An unindented line: the answer's position object is the line start's.
        if (index == n) return token(InitToken::End, index, index == line_begin);
        if (s.at(index) == '#') return token(InitToken::Comment, index + 1);
        is_deeper = deeper(scope, r.depth);
    } else {
        nb::object begin_obj =
            line_begin == start.value() ? start.unchanged() : int_obj(line_begin);
        auto [current_scope, index_obj] =
            host::unpack<2>(host::call(fn, {s.object().ptr(), begin_obj.ptr()}));
        index = host::to_position(index_obj);
        if (index == n) {
            InitToken t = token(InitToken::End, index);
            t.scanner_pos = index_obj;
            return t;
        }
        if (s.at(index) == '#') return token(InitToken::Comment, index + 1);
        is_deeper = scope > current_scope;
    }
    if (is_deeper) return token(InitToken::Dedent, line_begin, true);

    Py_ssize_t token_start = index;
    for (; index < n; ++index) {
        cp_t c = s.wrap(index);
        if (host::is_space(c) || c == ':') break;
    }
    InitToken word = token(InitToken::Word, index);
    word.begin = token_start;
    word.end = index;
    return word;
}

nb::object read_init_token(const Text& s, const Pos& start, nb::handle scope) {
    InitToken t = init_token(s, start, scope);
    nb::object pos = t.scanner_pos                                    ? t.scanner_pos
                     : t.at_line_begin && t.pos == start.value()      ? start.unchanged()
                                                                      : int_obj(t.pos);
    switch (t.kind) {
        case InitToken::Word: return nb::make_tuple(s.slice(t.begin, t.end), pos);
        case InitToken::End: return nb::make_tuple(nb::str("EOF"), pos);
        case InitToken::Comment: return nb::make_tuple(nb::str("#"), pos);
        case InitToken::Dedent: break;
    }
    return nb::make_tuple(nb::str("EOS"), pos);
}

// ---- string literals -----------------------------------------------------------------

Py_ssize_t get_fmt_str_expr_closure(const Text& s, const Pos& open_index, nb::handle symbol_table) {
    if (!host::assertions_disabled()) host::host_assert(s.at(open_index.value() - 1) == '{');
    Py_ssize_t depth = 1;
    Py_ssize_t index = open_index.value();
    while (depth > 0 && index < s.size()) {
        cp_t c = s.at(index);
        if (c == '}') --depth;
        if (c == '{') ++depth;
        if (is_quote(c))
            index = call_get_quote_closure(s, index);
        else
            ++index;
    }
    if (depth > 0) {
        raise_st(symbol_table, host::concat({"str literal cannot be parsed: ", s.object()}));
    }
    return index;
}

bool is_escaped_quote(const Text& s, Py_ssize_t index) {
    Py_ssize_t run = 0;
    while (index > run && s.at(index - run - 1) == '\\') ++run;
    return run % 2 == 1;
}

Py_ssize_t get_unescaped_quote(const Text& s, const Pos& index, nb::handle quote) {
    if (!host::assertions_disabled())
        host::host_assert(s.at(index.value()) == host::single_char(quote));
    Py_ssize_t i1 = index.value();
    for (;;) {
        i1 = s.find(quote, i1 + 1);
        if (i1 == -1) raise_msg(s.object(), index.unchanged(), nb::str("unclosed quote"));
        if (backslashes_before(s, i1) % 2 == 0) return i1;
    }
}

Py_ssize_t close_triple_quote(const Text& s, Py_ssize_t index, nb::handle trq) {
    Py_ssize_t i1 = index - 1;
    for (;;) {
        i1 = s.find(trq, i1 + 1);
        if (i1 == -1) host::raise(PyExc_Exception, "unclosed triple quote");
        if (backslashes_before(s, i1) % 2 == 0) return i1;
    }
}

Py_ssize_t get_quote_closure(const Text& s, Py_ssize_t index) {
    // Three single or three double quotes open a triple-quoted literal.
    for (std::string_view trq : {std::string_view("'''"), std::string_view("\"\"\"")}) {
        if (!s.slice_equals(index, index + 3, trq)) continue;
        nb::str trq_obj(trq.data(), trq.size());
        auto ours = [&] { return close_triple_quote(s, index + 3, trq_obj); };
        auto patched = [&](nb::handle fn) {
            nb::object at = int_obj(index + 3);
            return host::to_position(
                host::call(fn.ptr(), {s.object().ptr(), at.ptr(), trq_obj.ptr()}));
        };
        return host::call_late(ns, c_close_triple_quote, host::roads(ours, patched)) + 3;
    }
    nb::object quote = host::char_str(s.at(index));
    auto ours = [&] { return get_unescaped_quote(s, Pos(int_obj(index)), quote); };
    auto patched = [&](nb::handle fn) {
        nb::object at = int_obj(index);
        return host::to_position(host::call(fn.ptr(), {s.object().ptr(), at.ptr(), quote.ptr()}));
    };
    return host::call_late(ns, c_get_unescaped_quote, host::roads(ours, patched)) + 1;
}

// ---- brackets on text ----------------------------------------------------------------------

Py_ssize_t get_char_closure(const Text& s, Py_ssize_t index, nb::handle index_obj) {
    BracketMap t_mapper = BracketMap::fetch();
    const cp_t open = s.at(index - 1);
    const cp_t close = t_mapper.close_of(open);
    const Py_ssize_t n = s.size();
    // Reading the opener proved index - 1 >= -n, so every position below wraps.
    Py_ssize_t depth = 1, i = index;
    for (; i < n && depth > 0; ++i) {
        cp_t c = s.wrap(i);
        if (c == open) ++depth;
        if (c == close) --depth;
    }
    if (depth > 0) raise_unclosed(s, index, index_obj, open);
    return i;
}

Py_ssize_t get_cleared_char_closure(const Text& s, Py_ssize_t index, nb::handle index_obj) {
    BracketMap t_mapper = BracketMap::fetch();
    const cp_t open = s.at(index - 1);
    const cp_t close = t_mapper.close_of(open);
    Py_ssize_t depth = 1, i = index;
    while (i < s.size() && depth > 0) {
        cp_t c = s.at(i);
        if (is_quote(c) && !call_is_escaped_quote(s, i)) {
            i = call_get_quote_closure(s, i);
            continue;
        }
        if (c == open) ++depth;
        if (c == close) --depth;
        ++i;
    }
    if (depth > 0) raise_unclosed(s, index, index_obj, open);
    return i;
}

nb::object read_next_cleared_char(const Text& s, const Pos& start, nb::handle target_char) {
    BracketMap t_mapper = BracketMap::fetch();
    const cp_t target = host::single_char(target_char);
    Py_ssize_t index = start.value();
    bool moved = false;
    while (index < s.size()) {
        cp_t c = s.at(index);
        if (c == target) break;
        moved = true;
        if (t_mapper.contains(c))
            index = call_get_cleared_char_closure(s, index + 1);
        else if (is_quote(c) && !call_is_escaped_quote(s, index))
            index = call_get_quote_closure(s, index);
        else
            ++index;
    }
    if (index == s.size()) return int_obj(-1);
    return moved ? int_obj(index) : start.unchanged();
}

// ---- token lists -----------------------------------------------------------------------------

Py_ssize_t select_token_index(const Seq& tok, nb::handle target_token) {
    const Py_ssize_t n = tok.size();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (host::equals(tok.at(i).ptr(), target_token.ptr())) return i;
    return -1;
}

Py_ssize_t get_token_stream_closure(const Seq& tok, Py_ssize_t i_start) {
    BracketMap t_mapper = BracketMap::fetch();
    nb::object open = tok.at(-1);
    nb::object close = t_mapper.close_of(open);
    const Py_ssize_t n = tok.size();
    Py_ssize_t balance = 0;
    for (Py_ssize_t i = i_start; i < n; ++i) {
        if (host::equals(tok.at(i).ptr(), close.ptr())) --balance;
        if (host::equals(tok.at(i).ptr(), open.ptr())) ++balance;
        if (balance == 0) return i;
    }
    return -1;
}

Py_ssize_t get_expr_aware_closure(const Seq& tok, const Pos& index, nb::handle symbol_table) {
    TokenScan scan{tok, symbol_table};
    return expr_aware_closure(scan, index.value(), index.unchanged());
}

nb::object find_all_expr_aware(const Seq& tok, const Pos& index, nb::handle symbol_table,
                               nb::handle target_token) {
    nb::list result;
    scan_top_level(tok, index.value(), symbol_table, target_token, [&](Py_ssize_t at, bool moved) {
        result.append(moved ? int_obj(at) : index.unchanged());
    });
    return result;
}

nb::object split_expr_aware(const Seq& tok, nb::handle symbol_table, nb::handle target_token) {
    auto ours = [&] {
        // The positions are only cut at, so they need not become a host list;
        // the cuts wait until the scan is over, as they would behind the list.
        // The pieces fill a list made at its final size (split_expr_aware's
        // benchmark line).
        std::vector<Py_ssize_t> cuts;
        scan_top_level(tok, 0, symbol_table, target_token,
                       [&](Py_ssize_t at, bool) { cuts.push_back(at); });
        nb::object result = host::steal(PyList_New(static_cast<Py_ssize_t>(cuts.size()) + 1));
        Py_ssize_t last = -1;
        for (size_t k = 0; k <= cuts.size(); ++k) {
            Py_ssize_t end = k < cuts.size() ? cuts[k] : PY_SSIZE_T_MAX;
            PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(k),
                            tok.slice(last + 1, end).release().ptr());
            if (k < cuts.size()) last = cuts[k];
        }
        return result;
    };
    auto patched = [&](nb::handle fn) {
        nb::object indices = host::call(fn.ptr(), {tok.object().ptr(), int_obj(0).ptr(),
                                                   symbol_table.ptr(), target_token.ptr()});
        nb::list result;
        Py_ssize_t last = -1;
        host::for_each(indices, [&](nb::handle found) {
            const Py_ssize_t at = host::to_position(found);
            result.append(tok.slice(last + 1, at));
            last = at;
        });
        result.append(tok.slice(last + 1, PY_SSIZE_T_MAX));
        return nb::object(std::move(result));
    };
    return host::call_late(ns, c_find_all_expr_aware, host::roads(ours, patched));
}

// ---- type lists ------------------------------------------------------------------------------

nb::object split_arg_typle(const Text& s, const Pos& index) {
    nb::list result;
    Py_ssize_t i = index.value(), piece = index.value();
    while (i < s.size()) {
        cp_t c = s.at(i);
        if (c == '[') {
            // One past the closure: the character after the group is not looked at.
            i = call_get_char_closure(s, i + 1) + 1;
            continue;
        }
        if (c == ',') {
            result.append(s.slice(piece, i));
            piece = i;
        }
        ++i;
    }
    if (piece < s.size()) result.append(s.slice(piece, PY_SSIZE_T_MAX));
    return result;
}

nb::object read_delimited_types(const Text& s) {
    nb::list result;
    const Py_ssize_t n = s.size();
    Py_ssize_t index = 0, item = 0;
    while (index < n) {
        cp_t c = s.at(index);
        if (c == ',') {
            result.append(s.slice(item, index));
            ++index;
            while (index < n && host::is_space(s.at(index))) ++index;
            item = index;
        } else if (c == '[') {
            index = call_get_char_closure(s, index + 1);
        } else {
            ++index;
        }
    }
    if (index > item) result.append(s.slice(item, index));
    return result;
}

nb::object parse_fxn_type(nb::handle function_type, nb::handle symbol_table) {
    // A str subclass may have its own `replace`: only an exact str is read in place.
    nb::object ws_removed =
        PyUnicode_CheckExact(function_type.ptr())
            ? host::replace(function_type, key::space, key::empty)
            : host::call_method(function_type.ptr(), key::replace, {key::space, key::empty});
    Text whole(ws_removed, "function_type");
    nb::object interior_obj = whole.slice(4, -1);
    Text interior(interior_obj);
    if (interior.size() == 0) {
        raise_st(symbol_table,
                 host::text_list({nb::str("invalid type declaration"),
                                  host::concat({"empty fxn not allowed: ", ws_removed})}));
    }
    Py_ssize_t closure = call_get_char_closure(interior, 1);
    nb::object args_text = interior.slice(1, closure - 1);
    nb::object arg_types =
        host::call_late(ns, c_read_delimited_types, read_delimited_types_of, args_text);
    return nb::make_tuple(arg_types, interior.slice(closure + 1, PY_SSIZE_T_MAX));
}

// ---- for other modules ------------------------------------------------------------------

PyObject* namespace_dict() { return ns.dict(); }

bool read_delimited_types_runs_no_host_code() {
    PyObject* own = ns.dict();
    return c_get_char_closure.native_in(own) &&
           host::natives_in(own, g_constants, c_select_bracket_map);
}

void bind(nb::handle module) { ns.bind(module); }

}  // namespace zrv::core::text_scanner
