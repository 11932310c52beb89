// text_scanner: stateless scanners over source text and token lists.
//
// The module binds the front-end's error and constants services as
// `exceptions` and `constants`; every function finds its callees (its sibling
// functions and those services) through this module's namespace at call time,
// so patching any of them is seen by every caller. The bodies live in
// core/text_scanner.cpp, where other modules' fast paths reach them too.
#include "core/text_scanner.hpp"
#include "host/bind.hpp"
#include "host/ints.hpp"
#include "host/late_binding.hpp"
#include "host/seq.hpp"
#include "host/text.hpp"
#include "text_scanner_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
namespace scan = zrv::core::text_scanner;
using host::Pos;
using host::Seq;
using host::Text;
using host::arg;

namespace {

// Both handles go to the core unconverted, and its result comes back as is, so this wrapper does
// no conversion of its own.
nb::object indent_multiline_str(nb::handle indent_str, nb::handle multiline_str) {
    return scan::indent_multiline_str(indent_str, multiline_str);
}

// The text is wrapped as Text under its own parameter name, open_index becomes a Pos, symbol_table
// is passed through untouched, and host::int_obj turns the integer the core returns into a host
// int.
nb::object get_fmt_str_expr_closure(nb::handle target_substr, nb::handle open_index,
                                    nb::handle symbol_table) {
    return host::int_obj(scan::get_fmt_str_expr_closure(Text(target_substr, "target_substr"),
                                                        Pos(open_index), symbol_table));
}

// Unlike most wrappers here, the core gets both the converted position and the original index
// handle, so it sees the number and the raw argument together.
nb::object get_char_closure(nb::handle s, nb::handle index) {
    Pos pos(index);
    return host::int_obj(scan::get_char_closure(Text(s, "s"), pos.value(), index));
}

// Here the Pos itself is passed, not its value, while quote stays an unconverted handle.
nb::object get_unescaped_quote(nb::handle s, nb::handle index, nb::handle quote) {
    return host::int_obj(scan::get_unescaped_quote(Text(s, "s"), Pos(index), quote));
}

nb::object close_triple_quote(nb::handle s, nb::handle index, nb::handle trq) {
    return host::int_obj(scan::close_triple_quote(Text(s, "s"), Pos(index).value(), trq));
}

nb::object get_quote_closure(nb::handle s, nb::handle index) {
    return host::int_obj(scan::get_quote_closure(Text(s, "s"), Pos(index).value()));
}

// The core's C++ bool is returned as is, and the binding turns it into a host bool, so no int_obj
// boxing is needed.
bool is_escaped_quote(nb::handle s, nb::handle index) {
    return scan::is_escaped_quote(Text(s, "s"), Pos(index).value());
}

nb::object get_cleared_char_closure(nb::handle s, nb::handle index) {
    Pos pos(index);
    return host::int_obj(scan::get_cleared_char_closure(Text(s, "s"), pos.value(), index));
}

// The core already builds a host object here, so it is returned without int_obj, unlike the
// closure finders above.
nb::object read_next_cleared_char(nb::handle s, nb::handle index, nb::handle target_char) {
    return scan::read_next_cleared_char(Text(s, "s"), Pos(index), target_char);
}

// Source text and start index are converted the same way as for the character scanners, and the
// core's object is returned unchanged.
nb::object parse_current_scope(nb::handle source_code, nb::handle scope_start_index) {
    return scan::parse_current_scope(Text(source_code, "source_code"), Pos(scope_start_index));
}

nb::object read_init_token(nb::handle source_code, nb::handle index, nb::handle scope) {
    return scan::read_init_token(Text(source_code, "source_code"), Pos(index), scope);
}

// Token streams are wrapped as Seq rather than Text, and the position the core selects comes back
// as a host int.
nb::object select_token_index(nb::handle tok_stream, nb::handle target_token) {
    return host::int_obj(scan::select_token_index(Seq(tok_stream), target_token));
}

nb::object get_token_stream_closure(nb::handle tok_stream, nb::handle i_start) {
    return host::int_obj(scan::get_token_stream_closure(Seq(tok_stream), Pos(i_start).value()));
}

nb::object get_expr_aware_closure(nb::handle tok_stream, nb::handle index,
                                  nb::handle symbol_table) {
    return host::int_obj(scan::get_expr_aware_closure(Seq(tok_stream), Pos(index), symbol_table));
}

nb::object find_all_expr_aware(nb::handle tok_stream, nb::handle index, nb::handle symbol_table,
                               nb::handle target_token) {
    return scan::find_all_expr_aware(Seq(tok_stream), Pos(index), symbol_table, target_token);
}

// This one takes no start index, so the core gets the whole Seq together with the symbol table and
// target token.
nb::object split_expr_aware(nb::handle tok_stream, nb::handle symbol_table,
                            nb::handle target_token) {
    return scan::split_expr_aware(Seq(tok_stream), symbol_table, target_token);
}

nb::object split_arg_typle(nb::handle s, nb::handle index) {
    return scan::split_arg_typle(Text(s, "s"), Pos(index));
}

nb::object read_delimited_types(nb::handle type_str) {
    return scan::read_delimited_types(Text(type_str, "type_str"));
}

// function_type is handed on as a raw handle, unlike the other type and source texts, which are
// wrapped as Text first.
nb::object parse_fxn_type(nb::handle function_type, nb::handle symbol_table) {
    return scan::parse_fxn_type(function_type, symbol_table);
}

}  // namespace

// The two services are set as module attributes before scan::bind(m) runs, so both are already in
// the namespace it is given.
ZRV_MODULE(text_scanner, m) {
    m.attr("exceptions") = host::import("lib_py_parse.utils.exceptions");
    m.attr("constants") = host::import("lib_py_parse.utils.constants");
    scan::bind(m);

    m.doc() = doc::module;
    // Each arg name repeats the wrapper's parameter name, so keyword calls use these names, and
    // each function's doc text comes from text_scanner_doc.hpp.
    host::def(m, doc::indent_multiline_str, &indent_multiline_str, arg("indent_str"),
              arg("multiline_str"));
    host::def(m, doc::get_fmt_str_expr_closure, &get_fmt_str_expr_closure, arg("target_substr"),
              arg("open_index"), arg("symbol_table"));
    host::def(m, doc::get_char_closure, &get_char_closure, arg("s"), arg("index"));
    host::def(m, doc::get_unescaped_quote, &get_unescaped_quote, arg("s"), arg("index"),
              arg("quote"));
    host::def(m, doc::close_triple_quote, &close_triple_quote, arg("s"), arg("index"), arg("trq"));
    host::def(m, doc::get_quote_closure, &get_quote_closure, arg("s"), arg("index"));
    host::def(m, doc::is_escaped_quote, &is_escaped_quote, arg("s"), arg("index"));
    host::def(m, doc::get_cleared_char_closure, &get_cleared_char_closure, arg("s"), arg("index"));
    host::def(m, doc::read_next_cleared_char, &read_next_cleared_char, arg("s"), arg("index"),
              arg("target_char"));
    host::def(m, doc::parse_current_scope, &parse_current_scope, arg("source_code"),
              arg("scope_start_index"));
    host::def(m, doc::read_init_token, &read_init_token, arg("source_code"), arg("index"),
              arg("scope"));
    host::def(m, doc::select_token_index, &select_token_index, arg("tok_stream"),
              arg("target_token"));
    host::def(m, doc::get_token_stream_closure, &get_token_stream_closure, arg("tok_stream"),
              arg("i_start"));
    host::def(m, doc::get_expr_aware_closure, &get_expr_aware_closure, arg("tok_stream"),
              arg("index"), arg("symbol_table"));
    host::def(m, doc::find_all_expr_aware, &find_all_expr_aware, arg("tok_stream"), arg("index"),
              arg("symbol_table"), arg("target_token"));
    host::def(m, doc::split_expr_aware, &split_expr_aware, arg("tok_stream"), arg("symbol_table"),
              arg("target_token"));
    host::def(m, doc::split_arg_typle, &split_arg_typle, arg("s"), arg("index"));
    host::def(m, doc::read_delimited_types, &read_delimited_types, arg("type_str"));
    // The last binding gives function_type and symbol_table as keyword names, matching
    // parse_fxn_type's parameters above.
    host::def(m, doc::parse_fxn_type, &parse_fxn_type, arg("function_type"), arg("symbol_table"));
}
