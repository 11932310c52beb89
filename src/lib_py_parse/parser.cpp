// parser: reads zorva source text into statement records.
//
// `read_scope(code, index, scope)` reads the statements of the block that
// starts at `index` with indentation depth `scope` and returns them with the
// position where the block ends (the start of the first line indented less
// than `scope`, or the length of the text). Called as read_scope(code, 0, 0)
// it reads a whole module.
//
// A statement is one line. Its kind is told by its first word, read with
// text_scanner's `read_init_token`; indentation depth comes from
// `parse_current_scope`; string literals are stepped over with text_scanner's
// quote scanners and brackets are matched around them, so a ':' or '#' inside
// a literal or bracket never ends a header or starts a comment. A string
// literal or bracket must close on the line where it opens. While
// read_init_token and parse_current_scope are the scanner's own unpatched
// functions, a line is read here in one pass over the text's storage, with
// the readings they would give (see read_next_line_fast_applies).
//
// Every record is a plain dict of str and list values:
//   include, import, instruction   {type, expression}
//   instruction opening a block    {type, expression, statements}
//   fxn (top level or class body)  {type, expression, name, arguments, statements}
//   class                          {type, expression, name, inherits, statements}
// `expression` is the line from its first word on, verbatim but for a
// trailing comment and the line end. Inside a class only `fxn` blocks may
// stand; every statement of a function body (and of `__members__`) is an
// "instruction".
//
// Text that cannot be read raises ParseError naming the line and what was
// expected there; a failure of a text_scanner call on the text is reported
// the same way, with the scanner's exception as its cause.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_scanner.hpp"
#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/compare.hpp"
#include "host/exceptions.hpp"
#include "host/host_code.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/recursion.hpp"
#include "host/short_list.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"
#include "parser_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
namespace scan = zrv::core::text_scanner;
using host::cp_t;
using host::int_obj;
using host::Pos;
using host::Text;

namespace {

constexpr const char* kModuleName = "lib_py_parse.parser";
constexpr const char* kScanner = scan::kModuleName;

// ---- module state (held by the module) ----------------------------------------

host::Module ns{kModuleName};
host::Key g_text_scanner{"text_scanner"};
host::Ref parse_error;
host::Ref scanner_module;  // the scanner module, as imported at load

host::Callee c_read_init_token{kScanner, "read_init_token"};
host::Callee c_parse_current_scope{kScanner, "parse_current_scope"};
host::Callee c_get_quote_closure{kScanner, "get_quote_closure"};
host::Callee c_is_escaped_quote{kScanner, "is_escaped_quote"};

// Record keys and kinds.
namespace key {
host::Key type{"type"};
host::Key expression{"expression"};
host::Key name{"name"};
host::Key arguments{"arguments"};
host::Key inherits{"inherits"};
host::Key statements{"statements"};
host::Key include{"include"};
host::Key import{"import"};
host::Key cls{"class"};
host::Key fxn{"fxn"};
host::Key instruction{"instruction"};
host::Key hash{"#"};
host::Key eos{"EOS"};
host::Key eof{"EOF"};
host::Key members{"__members__"};
}  // namespace key

// ---- calls into text_scanner --------------------------------------------------------

// A position that a scanner handed back must lie in [lo, hi]; anything else
// would make the reader loop or read outside the text.
Py_ssize_t checked(Py_ssize_t pos, Py_ssize_t lo, Py_ssize_t hi, const char* fn) {
    if (pos < lo || pos > hi)
        PyErr_Format(PyExc_RuntimeError,
                     "text_scanner.%s returned the position %zd, outside %zd..%zd", fn, pos, lo,
                     hi);
    if (PyErr_Occurred()) host::raise_pending();
    return pos;
}

// ---- characters -------------------------------------------------------------------

bool is_line_end(cp_t c) { return c == '\n' || c == '\r'; }
bool is_blank(cp_t c) { return host::is_space(c) && !is_line_end(c); }
bool is_name_char(cp_t c) {
    if (c < 128)
        return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return Py_UNICODE_ISALNUM(c);
}
bool is_quote(cp_t c) { return c == '"' || c == '\''; }
bool is_opener(cp_t c) { return c == '(' || c == '[' || c == '{'; }
bool is_closer(cp_t c) { return c == ')' || c == ']' || c == '}'; }
cp_t closer_of(cp_t c) { return c == '(' ? ')' : c == '[' ? ']' : '}'; }

// The characters a line's scan stops at: a comment, a quote, a bracket or a
// line end. All others are passed over.
constexpr std::array<bool, 128> kScanStops = [] {
    std::array<bool, 128> stops{};
    for (char c : std::string_view("#'\"()[]{}\n\r")) stops[static_cast<unsigned char>(c)] = true;
    return stops;
}();
bool stops_scan(cp_t c) { return c < 128 && kScanStops[c]; }

// ---- the reader ------------------------------------------------------------------------

enum class Grammar { Module, ClassBody, Body };

// Thrown when blocks nest deeper than the recursion guard allows.
struct TooDeep {
    Py_ssize_t at;
};

using host::ShortList;

// A position not found yet.
constexpr Py_ssize_t kUnknown = -1;

// One statement line. Positions index the whole text.
struct Line {
    Py_ssize_t begin;      // the line's first character (its indentation)
    Py_ssize_t start;      // the statement's first character
    Py_ssize_t end;        // the line end, or the length of the text
    Py_ssize_t code_end;   // where a trailing comment starts, else `end`
    Py_ssize_t last;       // the last non-blank character before `code_end`
    Py_ssize_t token_end;  // the first word ends here (at `code_end` at the latest)
    // The first word as a patched scanner answered it; null when the word
    // was read here (it is then the text from `start` to `token_end`).
    nb::object token;
    // Bracket groups outside string literals and other groups: the opener's
    // position and the position just past its closer.
    struct Group {
        Py_ssize_t open, past;
    };
    ShortList<Group, 4> groups;

    Py_ssize_t group_end(Py_ssize_t open) const {
        for (size_t k = 0; k < groups.size(); ++k)
            if (groups[k].open == open) return groups[k].past;
        return -1;
    }
};

// What the reader found at the start of a line.
enum class Step {
    Statement,  // a statement line, read into a Line
    Comment,    // a comment line; the Line's `end` is its end
    Dedent,     // a line indented less than the block: the block ends
    Hosted,     // not read: the scanners must be called through the host
};

class Reader {
public:
    explicit Reader(const Text& code)
        : code_(code),
          n_(code.size()),
          kind_(PyUnicode_KIND(code.object().ptr())),
          data_(PyUnicode_DATA(code.object().ptr())) {}

    // The items of the block at depth `scope` from `index`; `index` is left
    // where the block ends.
    nb::object block(Py_ssize_t& index, Py_ssize_t scope, Grammar grammar, nb::handle class_name);

    [[noreturn]] void too_deep(const TooDeep& e) const { failf(e.at, "blocks nested too deeply"); }

private:
    // Runs `f` on the text's characters as an array of its storage kind.
    template <typename F>
    decltype(auto) by_kind(F&& f) const {
        if (kind_ == PyUnicode_1BYTE_KIND) return f(static_cast<const Py_UCS1*>(data_));
        if (kind_ == PyUnicode_2BYTE_KIND) return f(static_cast<const Py_UCS2*>(data_));
        return f(static_cast<const Py_UCS4*>(data_));
    }

    // ---- failures
    Py_ssize_t line_number(Py_ssize_t at) const;
    Py_ssize_t line_begin_of(Py_ssize_t at) const;
    [[noreturn]] void fail(Py_ssize_t at, nb::handle what) const;
    template <typename... Args>
    [[noreturn]] void failf(Py_ssize_t at, const char* format, Args... args) const {
        nb::object what = host::steal(PyUnicode_FromFormat(format, args...));
        fail(at, what);
    }
    // Runs a scanner call; an ordinary exception from it becomes a ParseError
    // at `at` whose message `describe()` gives.
    template <typename Call, typename Describe>
    auto guarded(Py_ssize_t at, Call&& call, Describe&& describe) const {
        try {
            return call();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Deep blocks leave the scanner no room either; that is reported
            // once the reader has unwound.
            if (e.matches(PyExc_RecursionError)) throw TooDeep{at};
            e.restore();
            fail(at, describe());
        }
    }

    // ---- calls into text_scanner: only a failure of the call itself is
    // taken for text it cannot read, not one of finding or answering it.
    // The first word of the line at `index` and the position after it; the
    // word is null when a patched scanner answered with something that is
    // not a pair holding a str (`answer` then holds what it answered).
    struct Token {
        nb::object word;
        Py_ssize_t pos = 0;
        nb::object answer;
    };
    Token read_init_token(Py_ssize_t index, nb::handle scope) const;
    // The indentation depth and the position past it; a patched scanner's
    // depth is kept as it answered, for the caller to read in its turn.
    struct Scope {
        Py_ssize_t depth = 0;
        Py_ssize_t start = 0;
        nb::object depth_obj;
    };
    Scope parse_current_scope(Py_ssize_t index) const;
    template <typename Body, typename Describe>
    auto quote_scan(host::Callee& callee, Body body, const Text& line, Py_ssize_t rel,
                    Py_ssize_t at, Describe describe) const;
    bool is_escaped_quote(const Text& line, Py_ssize_t rel, Py_ssize_t at) const;
    Py_ssize_t get_quote_closure(const Text& line, Py_ssize_t rel, Py_ssize_t at) const;
    bool read_next_line_fast_applies() const;

    // ---- lines
    Py_ssize_t skip_blank_lines(Py_ssize_t index) const;
    Py_ssize_t line_end(Py_ssize_t index) const {
        return by_kind([&](auto d) { return line_end(d, index); });
    }
    template <typename Ch>
    Py_ssize_t line_end(const Ch* d, Py_ssize_t index) const {
        while (index < n_ && !is_line_end(d[index])) ++index;
        return index;
    }
    Py_ssize_t skip_blanks(Py_ssize_t index, Py_ssize_t limit) const {
        return by_kind([&](auto d) { return skip_blanks(d, index, limit); });
    }
    template <typename Ch>
    static Py_ssize_t skip_blanks(const Ch* d, Py_ssize_t index, Py_ssize_t limit) {
        while (index < limit && is_blank(d[index])) ++index;
        return index;
    }
    nb::object slice(Py_ssize_t begin, Py_ssize_t end) const { return code_.slice(begin, end); }
    template <typename Ch>
    Step read_next_line_fast(const Ch* d, Py_ssize_t begin, Py_ssize_t scope, Line& line) const;
    Step read_next_line(Py_ssize_t begin, nb::handle scope_obj, Py_ssize_t scope, Line& line) const;
    void read_line(Line& line, Py_ssize_t begin, Py_ssize_t scope) const;
    void check_indentation(Py_ssize_t begin, Py_ssize_t start) const;
    template <typename Ch>
    void scan_code(const Ch* d, Line& line) const;
    bool opens_block(const Line& line) const {
        return line.last < line.code_end && code_.cp(line.last) == ':';
    }
    bool starts_with(const Line& line, nb::handle word) const;
    bool token_is(const Line& line, std::string_view word) const {
        return code_.slice_equals(line.start, line.token_end, word);
    }

    // ---- statements
    nb::object statement(Py_ssize_t& index, const Line& line, Py_ssize_t scope, Grammar grammar,
                         nb::handle class_name);
    nb::dict simple(const Line& line, host::Key& kind) const;
    nb::object header_item(const Line& line, host::Key& kind, nb::handle name, host::Key& detail,
                           nb::handle value, nb::handle body) const;
    nb::object class_item(Py_ssize_t& index, const Line& line, Py_ssize_t scope);
    nb::object fxn_item(Py_ssize_t& index, const Line& line, Py_ssize_t scope, bool in_class);
    nb::object instruction(Py_ssize_t& index, const Line& line, Py_ssize_t scope);
    std::pair<Py_ssize_t, Py_ssize_t> header_name(const Line& line, const char* keyword) const;
    void require_colon(const Line& line, const char* what) const;

    const Text& code_;
    const Py_ssize_t n_;
    const int kind_;
    const void* const data_;
    mutable host::HostCode host_code_;  // moved where a scanner call may have run host code
    // When read_init_token and parse_current_scope were last found our own.
    mutable host::HostCode::Stamp scanners_native_ = host::HostCode::kNever;
};

// ---- failures ----------------------------------------------------------------------------

Py_ssize_t Reader::line_number(Py_ssize_t at) const {
    Py_ssize_t number = 1;
    for (Py_ssize_t i = 0; i < at && i < n_; ++i) {
        cp_t c = code_.cp(i);
        if (c == '\n' || (c == '\r' && !(i + 1 < n_ && code_.cp(i + 1) == '\n'))) ++number;
    }
    return number;
}

Py_ssize_t Reader::line_begin_of(Py_ssize_t at) const {
    while (at > 0 && !is_line_end(code_.cp(at - 1))) --at;
    return at;
}

// Raises ParseError("line N: <what>: <the line>"). An exception already set
// (a scanner's failure) becomes its cause.
void Reader::fail(Py_ssize_t at, nb::handle what) const {
    nb::object cause = nb::steal(host::fetch_exception());

    at = std::min(std::max<Py_ssize_t>(at, 0), n_);
    const Py_ssize_t begin = line_begin_of(at);
    // Long lines are cut: the message is for finding the line, not reprinting it.
    const Py_ssize_t end = std::min(line_end(begin), begin + 200);
    nb::object shown = slice(begin, end);
    nb::str message = nb::str("line {}: {}: {!r}").format(line_number(at), what, shown);
    nb::object error = host::call(parse_error.live(), {message.ptr()});
    if (cause) {
        error.attr("__context__") = cause;
        error.attr("__cause__") = cause;
    }
    PyErr_SetObject(parse_error, error.ptr());
    host::raise_pending();
}

// ---- calls into text_scanner ---------------------------------------------------------

nb::object bad_indentation() { return nb::str("bad indentation: expected spaces or tabs"); }

// While the scanner function is our own, its readings are taken as plain
// values: the pairs and ints it would answer are read at once and never kept.
Reader::Token Reader::read_init_token(Py_ssize_t index, nb::handle scope) const {
    auto native = [&] {
        scan::InitToken t = guarded(
            index, [&] { return scan::init_token(code_, Pos(int_obj(index)), scope); },
            bad_indentation);
        Token token;
        token.pos = t.pos;
        switch (t.kind) {
            case scan::InitToken::Word: token.word = slice(t.begin, t.end); break;
            case scan::InitToken::End: token.word = nb::borrow(key::eof.ptr()); break;
            case scan::InitToken::Comment: token.word = nb::borrow(key::hash.ptr()); break;
            case scan::InitToken::Dedent: token.word = nb::borrow(key::eos.ptr()); break;
        }
        return token;
    };
    auto ordinary = [&](nb::handle fn) {
        nb::object at = int_obj(index);
        Token token;
        token.answer = guarded(
            index,
            [&] { return host::call(fn.ptr(), {code_.object().ptr(), at.ptr(), scope.ptr()}); },
            bad_indentation);
        return token;
    };
    return host::call_late(ns, g_text_scanner, c_read_init_token, host::roads(native, ordinary));
}

Reader::Scope Reader::parse_current_scope(Py_ssize_t index) const {
    auto native = [&] {
        scan::ScopeStart r =
            guarded(index, [&] { return scan::scope_start(code_, index); }, bad_indentation);
        return Scope{r.depth, r.start, {}};
    };
    auto ordinary = [&](nb::handle fn) {
        nb::object at = int_obj(index);
        nb::object answer = guarded(
            index, [&] { return host::call(fn.ptr(), {code_.object().ptr(), at.ptr()}); },
            bad_indentation);
        auto [depth_obj, start_obj] = host::unpack<2>(answer);
        return Scope{0, host::to_position(start_obj), depth_obj};
    };
    return host::call_late(ns, g_text_scanner, c_parse_current_scope,
                           host::roads(native, ordinary));
}

// `text_scanner.<callee>(line, rel)` for a quote at `at`: our own body runs
// directly, anything else is called through the host and its answer taken as
// `body` would give it. A failure of the call is reported as `describe()` says.
template <typename Body, typename Describe>
auto Reader::quote_scan(host::Callee& callee, Body body, const Text& line, Py_ssize_t rel,
                        Py_ssize_t at, Describe describe) const {
    using Answer = decltype(body(line, rel));
    auto native = [&] { return guarded(at, [&] { return body(line, rel); }, describe); };
    auto ordinary = [&](nb::handle fn) {
        nb::object r = guarded(
            at, [&] { return host::call(fn.ptr(), {line.object().ptr(), int_obj(rel).ptr()}); },
            describe);
        return host::from_host<Answer>(r);
    };
    return host::call_late(ns, g_text_scanner, callee, host::roads(native, ordinary));
}

bool Reader::is_escaped_quote(const Text& line, Py_ssize_t rel, Py_ssize_t at) const {
    return quote_scan(c_is_escaped_quote, scan::is_escaped_quote, line, rel, at,
                      [] { return nb::str("could not tell whether a quote is escaped"); });
}

Py_ssize_t Reader::get_quote_closure(const Text& line, Py_ssize_t rel, Py_ssize_t at) const {
    return quote_scan(c_get_quote_closure, scan::get_quote_closure, line, rel, at, [&] {
        return host::concat({"unclosed string literal: expected a closing ",
                             host::char_str(line.cp(rel)), " before the end of the line"});
    });
}

// Whether reading a line would call nothing but our own scanner functions:
// the parser's `text_scanner` is the scanner module itself, and the
// read_init_token and parse_current_scope found in it (where the reader and
// read_init_token's own body look them up) are unpatched. These lookups are
// the ones the calls make, and none of them runs host code. Then read_next_line_fast
// may read the line in one pass, with exactly the readings they give.
//
// A verdict that they are ours stands until host code may have run, for
// only host code can rebind them. Building records allocates, which before
// 3.12 may run a finalizer: there every line looks again (cheaply: the
// namespace lookups are remembered while the dicts keep their version tags).
bool Reader::read_next_line_fast_applies() const {
    if (host_code_.still_past_allocations(scanners_native_)) return true;
    PyObject* module = ns.find(g_text_scanner);
    if (module != scanner_module || PyModule_GetDict(module) != scan::namespace_dict())
        return false;
    PyObject* dict = scan::namespace_dict();
    const bool native = c_read_init_token.native_in(dict) && c_parse_current_scope.native_in(dict);
    scanners_native_ = native ? host_code_.now() : host::HostCode::kNever;
    return native;
}

// ---- lines ---------------------------------------------------------------------------------

// The start of the next line that holds more than whitespace, or the length
// of the text. Whitespace-only lines are passed over here, so that the
// indentation reader never runs on into the line after them.
Py_ssize_t Reader::skip_blank_lines(Py_ssize_t index) const {
    return by_kind([&](auto d) {
        for (;;) {
            Py_ssize_t i = skip_blanks(d, index, n_);
            if (i == n_) return n_;
            if (!is_line_end(d[i])) return index;
            index = i + 1;
        }
    });
}

// An indentation is tabs only, or spaces in fours.
void Reader::check_indentation(Py_ssize_t begin, Py_ssize_t start) const {
    if (begin == start) return;
    const cp_t first = code_.cp(begin);
    for (Py_ssize_t i = begin; i < start; ++i) {
        cp_t c = code_.cp(i);
        if (c != ' ' && c != '\t')
            failf(start, "bad indentation: expected spaces or tabs, found %R",
                  host::char_str(c).ptr());
        if (c != first)
            failf(start, "bad indentation: expected tabs only or spaces only, found both");
    }
    if (first == ' ' && (start - begin) % 4 != 0)
        failf(start, "bad indentation: expected a multiple of 4 spaces, found %zd", start - begin);
}

// The line at `begin` as read_init_token and parse_current_scope, both our
// own, read it, in one pass: scope_start's indentation and depth,
// init_token's comment, dedent or first word, then read_line's checks and
// scan. A line that either scanner or read_line would fail on is left to
// read_next_line, which reads it again through them and fails as they do;
// nothing observable has happened by then. `begin` starts a line that holds
// more than whitespace (skip_blank_lines).
template <typename Ch>
Step Reader::read_next_line_fast(const Ch* d, Py_ssize_t begin, Py_ssize_t scope,
                                 Line& line) const {
    Py_ssize_t start = begin;
    Py_ssize_t depth = 0;
    const cp_t first = d[begin];
    if (host::is_space(first)) {
        // Only a tab or a space may start an indentation (scope_start).
        if (first != ' ' && first != '\t') return Step::Hosted;
        bool uniform = true;
        while (host::is_space(d[start])) {
            uniform &= d[start] == first;
            ++start;
        }
        const Py_ssize_t width = start - begin;
        depth = first == '\t' ? width : width / 4;
        if (d[start] == '#') {
            line.end = line_end(d, start + 1);
            return Step::Comment;
        }
        if (scope > depth) return Step::Dedent;
        // read_line refuses the indentation, or a line indented too deeply.
        if (!uniform || (first == ' ' && width % 4 != 0) || depth != scope) return Step::Hosted;
    } else if (first == '#') {
        line.end = line_end(d, start + 1);
        return Step::Comment;
    } else if (scope > 0) {
        return Step::Dedent;
    }
    Py_ssize_t word_end = start;
    while (word_end < n_ && !host::is_space(d[word_end]) && d[word_end] != ':') ++word_end;
    line.begin = begin;
    line.start = start;
    line.end = kUnknown;
    scan_code(d, line);
    line.token_end = std::min(word_end, line.code_end);
    return Step::Statement;
}

// The line at `begin` read through the scanner functions as the parser's
// `text_scanner` binding finds them now.
Step Reader::read_next_line(Py_ssize_t begin, nb::handle scope_obj, Py_ssize_t scope,
                            Line& line) const {
    host_code_.may_have_run();
    Token read = read_init_token(begin, scope_obj);
    if (read.answer) {
        auto [word, pos_obj] = host::unpack<2>(read.answer);
        if (!PyUnicode_Check(word.ptr()))
            host::raise(PyExc_TypeError,
                        "text_scanner.read_init_token returned a token that is not str");
        read.word = word;
        read.pos = host::to_position(pos_obj);
    }
    nb::object token = std::move(read.word);
    const Py_ssize_t pos = read.pos;
    if (host::text_equals(token.ptr(), key::eos) && pos == begin) return Step::Dedent;
    if (host::text_equals(token.ptr(), key::hash)) {
        // A comment line, at any indentation.
        line.end = line_end(checked(pos, begin, n_, "read_init_token"));
        return Step::Comment;
    }
    read_line(line, begin, scope);
    if (!starts_with(line, token))
        host::raise(PyExc_RuntimeError,
                    "text_scanner.read_init_token returned a token that does not begin the line");
    // A comment may follow the first word with no blank between them.
    line.token_end = line.start + Text(token).size();
    if (line.token_end > line.code_end) {
        line.token_end = line.code_end;
        token = slice(line.start, line.code_end);
    }
    line.token = std::move(token);
    return Step::Statement;
}

void Reader::read_line(Line& line, Py_ssize_t begin, Py_ssize_t scope) const {
    line.begin = begin;
    Scope found = parse_current_scope(begin);
    line.start = checked(found.start, begin, n_, "parse_current_scope");
    line.end = line_end(begin);
    if (line.start > line.end) checked(line.start, begin, line.end, "parse_current_scope");
    check_indentation(begin, line.start);
    const Py_ssize_t depth = found.depth_obj ? host::to_position(found.depth_obj) : found.depth;
    if (depth > scope)
        failf(line.start, "unexpected indentation: expected depth %zd, found depth %zd", scope,
              depth);
    by_kind([&](auto d) { scan_code(d, line); });
}

// Finds the code part of the line (up to a '#' outside string literals and
// brackets) and its top-level bracket groups, checking that every bracket is
// closed by its own kind. String literals are stepped over by the scanner,
// which reads the line on its own: a literal must close on its line. The
// line's end is found on the way when it is not known yet (kUnknown).
template <typename Ch>
void Reader::scan_code(const Ch* d, Line& line) const {
    auto end_from = [&](Py_ssize_t i) {
        if (line.end == kUnknown) line.end = line_end(d, i);
        return line.end;
    };
    nb::object line_obj;
    std::optional<Text> line_text;
    auto text_of_line = [&]() -> const Text& {
        if (!line_text) {
            line_obj = slice(line.start, line.end);
            line_text.emplace(line_obj);
        }
        return *line_text;
    };
    const Py_ssize_t limit = line.end == kUnknown ? n_ : line.end;
    ShortList<Py_ssize_t, 8> open;  // positions of the brackets not yet closed
    line.code_end = kUnknown;
    Py_ssize_t i = line.start;
    for (;; ++i) {
        while (i < limit && !stops_scan(d[i])) ++i;
        if (i == limit) break;
        const cp_t c = d[i];
        if (is_line_end(c)) break;
        if (c == '#' && open.empty()) {
            line.code_end = i;
            break;
        }
        if (is_quote(c)) {
            host_code_.may_have_run();
            const Py_ssize_t rel = i - line.start;
            const Py_ssize_t len = end_from(i) - line.start;
            const Text& t = text_of_line();
            if (!is_escaped_quote(t, rel, i)) {
                Py_ssize_t past = get_quote_closure(t, rel, i);
                i = line.start + checked(past, rel + 1, len, "get_quote_closure") - 1;
            }
        } else if (is_opener(c)) {
            open.push_back(i);
        } else if (is_closer(c)) {
            if (open.empty()) failf(i, "unmatched '%c'", static_cast<int>(c));
            const cp_t opener = d[open.back()];
            if (closer_of(opener) != c)
                failf(open.back(), "unclosed '%c': expected '%c' before '%c'",
                      static_cast<int>(opener), static_cast<int>(closer_of(opener)),
                      static_cast<int>(c));
            if (open.size() == 1) line.groups.push_back({open.back(), i + 1});
            open.pop_back();
        }
    }
    end_from(i);
    if (line.code_end == kUnknown) line.code_end = line.end;
    if (!open.empty()) {
        const cp_t opener = d[open.back()];
        failf(open.back(), "unclosed '%c': expected '%c' before the end of the line",
              static_cast<int>(opener), static_cast<int>(closer_of(opener)));
    }
    line.last = line.code_end;
    for (Py_ssize_t k = line.code_end; k > line.start; --k)
        if (!host::is_space(d[k - 1])) {
            line.last = k - 1;
            break;
        }
}

bool Reader::starts_with(const Line& line, nb::handle word) const {
    const Text w(word);
    if (line.end - line.start < w.size()) return false;
    for (Py_ssize_t k = 0; k < w.size(); ++k)
        if (code_.cp(line.start + k) != w.cp(k)) return false;
    return true;
}

// ---- blocks ------------------------------------------------------------------------------

nb::object Reader::block(Py_ssize_t& index, Py_ssize_t scope, Grammar grammar,
                         nb::handle class_name) {
    if (!host::RecursionGuard::enter(" in read_scope")) {
        // Reported once the reader has unwound: the report itself needs room.
        PyErr_Clear();
        throw TooDeep{index};
    }
    struct Leave {
        ~Leave() { host::RecursionGuard::leave(); }
    } leave;

    nb::list items;
    nb::object scope_obj;  // made when a patched scanner is to be called
    for (;;) {
        index = skip_blank_lines(index);
        if (index == n_) return items;
        Line line;  // each step sets what it reports
        Step step = Step::Hosted;
        if (read_next_line_fast_applies())
            step = by_kind([&](auto d) { return read_next_line_fast(d, index, scope, line); });
        if (step == Step::Hosted) {
            if (!scope_obj) scope_obj = int_obj(scope);
            step = read_next_line(index, scope_obj, scope, line);
        }
        if (step == Step::Dedent) return items;
        if (step == Step::Comment) {
            index = line.end;
            continue;
        }
        items.append(statement(index, line, scope, grammar, class_name));
    }
}

nb::object Reader::statement(Py_ssize_t& index, const Line& line, Py_ssize_t scope,
                             Grammar grammar, nb::handle class_name) {
    index = line.end;
    switch (grammar) {
        case Grammar::Module:
            if (token_is(line, "class")) return class_item(index, line, scope);
            if (token_is(line, "fxn")) return fxn_item(index, line, scope, false);
            for (host::Key* kind : {&key::include, &key::import}) {
                if (!token_is(line, kind->text())) continue;
                if (opens_block(line))
                    failf(line.last,
                          "unexpected ':' at the end of an %U statement, which opens no block",
                          kind->ptr());
                return simple(line, *kind);
            }
            if (opens_block(line)) {
                nb::object token = line.token ? line.token : slice(line.start, line.token_end);
                failf(line.start, "unknown statement %R: expected include, import, class or fxn",
                      token.ptr());
            }
            return simple(line, key::instruction);
        case Grammar::ClassBody:
            if (!token_is(line, "fxn"))
                failf(line.start, "expected a fxn declaration in the body of class %R",
                      class_name.ptr());
            return fxn_item(index, line, scope, true);
        case Grammar::Body:
            return instruction(index, line, scope);
    }
    return {};
}

// ---- statements ----------------------------------------------------------------------

nb::dict Reader::simple(const Line& line, host::Key& kind) const {
    nb::dict item;
    item[key::type] = kind.handle();
    item[key::expression] = slice(line.start, line.code_end);
    return item;
}

// A class or fxn record: the header's {type, expression}, then its name, the
// `detail` the header gives (inherits or arguments) and its statements.
nb::object Reader::header_item(const Line& line, host::Key& kind, nb::handle name,
                               host::Key& detail, nb::handle value, nb::handle body) const {
    nb::dict item = simple(line, kind);
    item[key::name] = name;
    item[detail.handle()] = value;
    item[key::statements] = body;
    return item;
}

void Reader::require_colon(const Line& line, const char* what) const {
    if (!opens_block(line)) failf(line.last, "expected ':' at the end of the %s header", what);
}

// The name after the keyword: [begin, end) of a non-empty run of letters,
// digits and '_'.
std::pair<Py_ssize_t, Py_ssize_t> Reader::header_name(const Line& line, const char* keyword) const {
    Py_ssize_t after_keyword = line.start + static_cast<Py_ssize_t>(std::strlen(keyword));
    Py_ssize_t begin = skip_blanks(after_keyword, line.last);
    Py_ssize_t end = begin;
    // The keyword ends at a blank or ':'; without a blank there is no name.
    while (begin > after_keyword && end < line.last && is_name_char(code_.cp(end))) ++end;
    if (end == begin) failf(begin, "expected a name after '%s'", keyword);
    return {begin, end};
}

nb::object Reader::class_item(Py_ssize_t& index, const Line& line, Py_ssize_t scope) {
    require_colon(line, "class");
    auto [name_begin, name_end] = header_name(line, "class");
    nb::object inherits;
    Py_ssize_t at = skip_blanks(name_end, line.last);
    if (at < line.last) {
        if (code_.cp(at) != '(')
            failf(at, "expected '(' and a base class, or ':', after the class name");
        Py_ssize_t past = line.group_end(at);
        if (past < 0) failf(at, "expected '(' and a base class, or ':', after the class name");
        Py_ssize_t colon = skip_blanks(past, line.last);
        if (colon != line.last) failf(colon, "expected ':' after the base class");
        inherits = slice(at + 1, past - 1);
    } else {
        inherits = nb::str("");
    }
    nb::object name = slice(name_begin, name_end);
    nb::object body = block(index, scope + 1, Grammar::ClassBody, name);
    return header_item(line, key::cls, name, key::inherits, inherits, body);
}

// A function or method header: "fxn", the name, the parameter list in
// parentheses, optionally "->" and a return type, and ':'. A class's
// `__members__` block may leave out the parameter list.
nb::object Reader::fxn_item(Py_ssize_t& index, const Line& line, Py_ssize_t scope, bool in_class) {
    require_colon(line, "fxn");
    auto [name_begin, name_end] = header_name(line, "fxn");
    nb::object name = slice(name_begin, name_end);
    Py_ssize_t at = skip_blanks(name_end, line.last);
    const bool bare_members =
        in_class && at == line.last && host::text_equals(name.ptr(), key::members);
    if (!bare_members) {
        if (at == line.last || code_.cp(at) != '(')
            failf(at, "expected '(' and the parameter list after the function name");
        Py_ssize_t past = line.group_end(at);
        if (past < 0) failf(at, "expected '(' and the parameter list after the function name");
        Py_ssize_t rest = skip_blanks(past, line.last);
        if (rest != line.last) {
            if (!(code_.cp(rest) == '-' && rest + 1 < line.last && code_.cp(rest + 1) == '>'))
                failf(rest, "expected '->' and the return type, or ':', after the parameter list");
            if (skip_blanks(rest + 2, line.last) == line.last)
                failf(rest, "expected the return type after '->'");
        }
    }
    nb::object arguments = slice(name_end, line.last);
    nb::object body = block(index, scope + 1, Grammar::Body, {});
    return header_item(line, key::fxn, name, key::arguments, arguments, body);
}

// A statement of a body. One that ends in ':' opens a nested block, kept
// under its `statements`.
nb::object Reader::instruction(Py_ssize_t& index, const Line& line, Py_ssize_t scope) {
    nb::dict item = simple(line, key::instruction);
    if (opens_block(line))
        item[key::statements] = block(index, scope + 1, Grammar::Body, {});
    return item;
}

// ---- the module's function ------------------------------------------------------------------

nb::object read_scope(nb::handle code, nb::handle index, nb::handle scope) {
    Text text_(code, "code");
    Pos start(index);
    Pos depth(scope);
    if (start.value() < 0 || start.value() > text_.size())
        host::raise(PyExc_IndexError, "read_scope index out of range");
    if (depth.value() < 0) host::raise(PyExc_ValueError, "read_scope scope must not be negative");
    Reader reader(text_);
    Py_ssize_t at = start.value();
    nb::object items;
    try {
        items = reader.block(at, depth.value(), Grammar::Module, {});
    } catch (const TooDeep& e) {
        reader.too_deep(e);
    }
    return nb::make_tuple(items, int_obj(at));
}

}  // namespace

ZRV_MODULE(parser, m) {
    scanner_module.reset(host::import(kScanner));
    m.attr("text_scanner") = nb::handle(scanner_module);
    ns.bind(m);

    m.doc() = doc::module;
    parse_error.reset(host::check(PyErr_NewExceptionWithDoc(
        "lib_py_parse.parser.ParseError", doc::ParseError::doc, PyExc_Exception, nullptr)));
    m.attr("ParseError") = nb::handle(parse_error);
    host::def(m, doc::read_scope, &read_scope, host::arg("code"), host::arg("index"),
              host::arg("scope"));
}
