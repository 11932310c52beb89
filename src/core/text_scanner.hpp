// The bodies of text_scanner's functions.
//
// They run inside the text_scanner module's namespace wherever they are
// called from: every call between them, and every call into the error and
// constants services, is resolved through that module's globals at call time.
// Other modules that find one of these functions still unpatched behind their
// own late-bound name call the body here directly, through host::call_late.
#pragma once

#include "host/ints.hpp"
#include "host/seq.hpp"
#include "host/text.hpp"

namespace zrv::core::text_scanner {

namespace nb = nanobind;
using host::Pos;
using host::Seq;
using host::Text;

inline constexpr const char* kModuleName = "lib_py_parse.utils.text_scanner";

// Attaches the bodies to text_scanner's namespace. The module's own init
// calls `bind`; any other image that runs them binds it at its own init
// (host/bound_at_init.hpp).
void bind(nb::handle module);

// Line reading.
nb::object indent_multiline_str(nb::handle indent_str, nb::handle multiline_str);
nb::object parse_current_scope(const Text& source_code, const Pos& scope_start_index);
nb::object read_init_token(const Text& source_code, const Pos& index, nb::handle scope);

// The same two readings as plain values, for a caller that reads them and
// builds nothing from them (the parser); each raises what its function would.
// parse_current_scope's (depth, position past the indentation):
struct ScopeStart {
    Py_ssize_t depth;
    Py_ssize_t start;
};
ScopeStart scope_start(const Text& source_code, Py_ssize_t index);
// read_init_token's (token, position), the token as its kind and span.
struct InitToken {
    enum Kind { Word, End, Comment, Dedent } kind = Word;  // a word, "EOF", "#", "EOS"
    Py_ssize_t begin = 0, end = 0;                  // a word's span
    Py_ssize_t pos = 0;
    // The answer's position is the line start's object (the caller's own
    // when it is `index` itself) rather than a new int...
    bool at_line_begin = false;
    // ... or the very object a patched parse_current_scope answered.
    nb::object scanner_pos;
};
InitToken init_token(const Text& source_code, const Pos& index, nb::handle scope);

// String literals.
Py_ssize_t get_fmt_str_expr_closure(const Text& target_substr, const Pos& open_index,
                                    nb::handle symbol_table);
bool is_escaped_quote(const Text& s, Py_ssize_t index);
Py_ssize_t get_unescaped_quote(const Text& s, const Pos& index, nb::handle quote);
Py_ssize_t close_triple_quote(const Text& s, Py_ssize_t index, nb::handle trq);
Py_ssize_t get_quote_closure(const Text& s, Py_ssize_t index);

// Brackets on text.
// `index_obj` is the caller's own position object, reported as given on error
// (null when the position was computed, in which case an int is made).
Py_ssize_t get_char_closure(const Text& s, Py_ssize_t index, nb::handle index_obj = {});
Py_ssize_t get_cleared_char_closure(const Text& s, Py_ssize_t index, nb::handle index_obj = {});
nb::object read_next_cleared_char(const Text& s, const Pos& index, nb::handle target_char);

// Token lists.
Py_ssize_t select_token_index(const Seq& tok_stream, nb::handle target_token);
Py_ssize_t get_token_stream_closure(const Seq& tok_stream, Py_ssize_t i_start);
Py_ssize_t get_expr_aware_closure(const Seq& tok_stream, const Pos& index, nb::handle symbol_table);
nb::object find_all_expr_aware(const Seq& tok_stream, const Pos& index, nb::handle symbol_table,
                               nb::handle target_token);
nb::object split_expr_aware(const Seq& tok_stream, nb::handle symbol_table,
                            nb::handle target_token);

// Type lists.
nb::object split_arg_typle(const Text& s, const Pos& index);
nb::object read_delimited_types(const Text& type_str);
nb::object parse_fxn_type(nb::handle function_type, nb::handle symbol_table);

// The two bodies other modules reach, taking host values as a late-bound
// caller passes them.
inline Py_ssize_t get_char_closure_at(nb::handle s, Py_ssize_t index) {
    return get_char_closure(Text(s, "s"), index);
}
inline nb::object read_delimited_types_of(nb::handle type_str) {
    return read_delimited_types(Text(type_str, "type_str"));
}

// Whether a call of text_scanner's own read_delimited_types can run no host
// code: the callees it reaches through text_scanner's namespace
// (get_char_closure and the constants service's bracket map) are our own
// unpatched functions. Only then does the same text always split the same
// way, so that a caller may keep one split for many values.
bool read_delimited_types_runs_no_host_code();

// text_scanner's own namespace dict, where those callees are looked up.
PyObject* namespace_dict();

}  // namespace zrv::core::text_scanner
