/*
 * Implements signature_reader's functions: cutting a parenthesised parameter list into names and
 * types, and rewriting a type text into its absolute form, where a bare or aliased class name gets
 * a "module|" prefix. Calls between these functions and into text_scanner, kind_relator and the
 * constants are resolved through the module's globals at call time with host::call_late, so a
 * rebound name is honoured. The rewriter first tries the fast road: when the *_fast_applies check
 * finds every callee native, TypeRewriter builds the text from Latin-1 bytes in a per-thread
 * buffer. If that check fails, or the rewriter returns false, the ordinary road redoes the whole
 * rewriting on host objects. A TypeRewriter lives for one rewriting, caching the current module's
 * characters and the alias map it borrows from the outline.
 */
#include "core/signature_reader.hpp"

#include <cstdint>
#include <cstring>

#include "core/bracket_text.hpp"
#include "core/frontend_constants.hpp"
#include "core/kind_relator.hpp"
#include "core/text_scanner.hpp"
#include "core/type_text.hpp"
#include "host/error_service.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/recursion.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"

namespace zrv::core::signature_reader {

using host::Text;

namespace scanner = core::text_scanner;
using host::concat;
using host::Pair;
using type_text::TypeConstants;

namespace {

// ---- the module state -------------------------------------------------------------

host::Module ns{kModuleName};
// Globals of signature_reader through which its calls into text_scanner and kind_relator are
// looked up at each call.
host::Key g_text_scanner{"text_scanner"};
host::Key g_kind_relator{"kind_relator"};
// Late-bound names of this module's own functions, looked up in ns, so recursion and parsing reach
// whatever those names hold at the time.
host::Callee c_extract_id_var_tuple{kModuleName, "extract_id_var_tuple"};
host::Callee c_fmt_type_module_space_aware_module_L0_skeleton{
    kModuleName, "fmt_type_module_space_aware_module_L0_skeleton"};
// Callees in other modules, reached through the module globals above rather than imported
// directly.
host::Callee c_get_char_closure{scanner::kModuleName, "get_char_closure"};
host::Callee c_resolve_map_type_L0_skeleton{core::kind_relator::kModuleName,
                                            "resolve_map_type_L0_skeleton"};
host::Callee c_read_tuple_types_zorva_L0_skeleton{core::kind_relator::kModuleName,
                                                  "read_tuple_types_zorva_L0_skeleton"};
host::Callee c_read_args_ret_from_fxn_zorva_type{core::kind_relator::kModuleName,
                                                 "read_args_ret_from_fxn_zorva_type"};
// The constants module's sites; TypeConstants::fetch reads them through ns for the primitive and
// ext-prefix tests.
TypeConstants::Sites constants{"lib_py_parse.utils.constants"};
// For the fast road: kind_relator's own namespace, where its bodies find
// text_scanner (text_scanner's own callees are checked by text_scanner).
host::Module kind_relator_ns{core::kind_relator::kModuleName};
// Checked only in kind_relator's namespace by the fast-road guard, because kind_relator is the
// caller that reaches read_delimited_types.
host::Callee c_read_delimited_types{scanner::kModuleName, "read_delimited_types"};
namespace key {
host::Key space{" "};
host::Key nothing{""};
host::Key imports{"imports"};
host::Key alias_map{"alias_map"};
host::Key split{"split"};
host::Key strip{"strip"};
host::Key colon{":"};
}  // namespace key
// The text given to every recursion guard on both roads, so that a too deeply nested type fails
// with the same report either way.
constexpr const char* kWhere = " in fmt_type_module_space_aware_module_L0_skeleton";

// Given the index just past a '[', returns the index at which the parameter scan resumes, so that
// commas inside brackets are skipped.
Py_ssize_t get_char_closure(nb::handle s, Py_ssize_t index) {
    return host::call_late(ns, g_text_scanner, c_get_char_closure, scanner::get_char_closure_at, s,
                           index);
}

// ---- late-bound calls between the module's functions -----------------------------

Pair extract_parts(nb::handle S2);

// Goes through the late-bound name, so a replacement of extract_id_var_tuple sees every
// declaration.
Pair call_extract(nb::handle declaration) {
    return host::call_late(ns, c_extract_id_var_tuple, extract_parts, declaration);
}

// Each nested part is rewritten through the late-bound name rather than by a direct call, so a
// replaced rewriter also handles inner types.
nb::object rewrite(nb::handle part, nb::handle current_module, nb::handle module_L0_skeleton) {
    return host::call_late(ns, c_fmt_type_module_space_aware_module_L0_skeleton,
                           fmt_type_module_space_aware_module_L0_skeleton, part, current_module,
                           module_L0_skeleton);
}

// Each item of `items`, rewritten in order, joined with ", ".
nb::object rewrite_all(nb::handle items, nb::handle current_module, nb::handle module_L0_skeleton) {
    // The rewritten items are joined with ", ", so "int,Foo" becomes "int, m|Foo" when m is the
    // current module and Foo is no primitive.
    return host::join(", ", host::map_items(items, [&](nb::handle item) {
                          return rewrite(item, current_module, module_L0_skeleton);
                      }));
}

nb::object rewrite_map(const char* opener, nb::handle s1, nb::handle current_module,
                       nb::handle module_L0_skeleton) {
    // kind_relator splits the whole map text into key and value types; the opener passed in
    // ("hmap[" or "smap[") is kept, and both halves are rewritten.
    auto [key_type, value_type] =
        host::call_late(ns, g_kind_relator, c_resolve_map_type_L0_skeleton,
                        core::kind_relator::resolve_map_type_L0_skeleton, s1, module_L0_skeleton);
    nb::object key = rewrite(key_type, current_module, module_L0_skeleton);
    nb::object value = rewrite(value_type, current_module, module_L0_skeleton);
    return concat({opener, key, ", ", value, "]"});
}

// The four lines of a malformed declaration.
[[noreturn]] void bad_declaration(nb::handle S2) {
    // The report is a list of four texts; the last echoes the offending input, whatever its type.
    nb::object lines = host::text_list(
        {host::ascii("invalid fxn argument declaration"),
         host::ascii("arguments must be formatted as:"),
         host::ascii("({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})"),
         concat({"input: ", S2})});
    // Raised through the error service found in ns; this function never returns.
    host::raise_user_error(ns, lines);
}

}  // namespace

// All the module state above looks its names up through ns, so the module must be bound before any
// body here runs.
void bind(nb::handle module) {
    ns.bind(module);
}

// ---- parameter lists ---------------------------------------------------------------

namespace {

// The two stripped parts of a declaration, or the error report.
Pair extract_parts(nb::handle S2) {
    // A value that is not a str is split on ":" and stripped through its own methods, and it must
    // yield exactly two pieces.
    if (!nb::isinstance<nb::str>(S2)) {
        // Not a str: split and strip through the value's own methods.
        nb::object pieces = host::call_method(S2.ptr(), key::split, {key::colon});
        nb::list stripped;
        host::for_each(pieces, [&](nb::handle piece) {
            stripped.append(host::call_method(piece.ptr(), key::strip));
        });
        if (stripped.size() != 2) bad_declaration(S2);
        // The two stripped pieces become the returned pair.
        return host::from_host<Pair>(stripped);
    }
    Text s(S2, "S2");
    // A str needs exactly one colon: "x: int" gives ("x", "int"), while "a:b:c" or "ab" raises the
    // declaration error.
    const Py_ssize_t colon = PyUnicode_FindChar(S2.ptr(), ':', 0, s.size(), 1);
    if (colon < 0 || PyUnicode_FindChar(S2.ptr(), ':', colon + 1, s.size(), 1) >= 0)
        bad_declaration(S2);
    nb::object name = s.slice(0, colon), type = s.slice(colon + 1, s.size());
    return {host::strip(Text(name)), host::strip(Text(type))};
}

}  // namespace

nb::object extract_id_var_tuple(nb::handle S2) {
    auto [name, type] = extract_parts(S2);
    return host::text_list({name, type});
}

// The outer parentheses are dropped without being checked; "()" gives two empty lists.
Pair read_fxn_params(nb::handle arg_str) {
    Text whole(arg_str, "arg_str");
    nb::object interior_obj = whole.slice(1, -1);
    Text interior(interior_obj);
    nb::list fparam_ids;
    nb::list arg_types_zorva;
    if (interior.size() == 0) return {fparam_ids, arg_types_zorva};

    auto read_declaration = [&](Py_ssize_t begin, Py_ssize_t end) {
        auto [name, type] = call_extract(interior.slice(begin, end));
        fparam_ids.append(name);
        arg_types_zorva.append(type);
    };
    // i1 marks where the current declaration begins; index walks the interior.
    Py_ssize_t i1 = 0, index = 0;
    while (index < interior.size()) {
        const host::cp_t c = interior.at(index);
        if (c == '[') {
            // A '[' jumps to its closure, so "(a: int, b: hmap[int,Foo])" cuts only at the comma
            // after int.
            index = get_char_closure(interior_obj, index + 1);
            continue;
        }
        if (c == ',') {
            read_declaration(i1, index);
            i1 = index + 1;
        }
        ++index;
    }
    // The last declaration runs to the end (the slice end is clamped); after a trailing comma i1
    // equals index, so "(a: int,)" yields one declaration.
    if (i1 < index) read_declaration(i1, PY_SSIZE_T_MAX);
    return {fparam_ids, arg_types_zorva};
}

// ---- absolute type text ---------------------------------------------------------------

nb::object fmt_type_module_space_aware_module_L0_skeleton(nb::handle input_zorva_type,
                                                          nb::handle current_module,
                                                          nb::handle module_L0_skeleton) {
    std::string_view text;
    // Only an exact str of the one-byte kind can take the fast road; when it declines, out is
    // unused and the ordinary road runs.
    if (latin1_view(input_zorva_type, text)) {
        nb::object out;
        if (fmt_type_module_space_aware_module_L0_skeleton_fast(text, current_module,
                                                                module_L0_skeleton, out))
            return out;
    }
    // The ordinary road: one guard level for this call, then every nested part enters again
    // through rewrite.
    host::RecursionGuard guard(kWhere);
    // All spaces are removed first, so "vec[ Foo ]" is read as "vec[Foo]".
    nb::object s1_obj = host::replace(input_zorva_type, key::space, key::nothing);
    Text s1(s1_obj, "input_zorva_type");
    TypeConstants type_constants = TypeConstants::fetch(ns, constants);

    if (type_constants.is_primitive(s1)) return s1_obj;
    if (type_constants.has_ext_prefix(s1)) return s1_obj;
    // slice(4, -1) drops the "vec[" opener and the final character, assumed to be the closing
    // bracket.
    if (s1.slice_equals(0, 4, "vec[")) {
        nb::object item = rewrite(s1.slice(4, -1), current_module, module_L0_skeleton);
        return concat({"vec[", item, "]"});
    }
    if (s1.slice_equals(0, 5, "hmap["))
        return rewrite_map("hmap[", s1_obj, current_module, module_L0_skeleton);
    if (s1.slice_equals(0, 5, "smap["))
        return rewrite_map("smap[", s1_obj, current_module, module_L0_skeleton);
    if (s1.slice_equals(0, 5, "tupl[")) {
        nb::object members = host::call_late(
            ns, g_kind_relator, c_read_tuple_types_zorva_L0_skeleton,
            core::kind_relator::read_tuple_types_zorva_L0_skeleton, s1_obj, module_L0_skeleton);
        return concat({"tupl[", rewrite_all(members, current_module, module_L0_skeleton), "]"});
    }
    if (s1.slice_equals(0, 4, "fxn[")) {
        auto [arg_types, return_type] =
            host::call_late(ns, g_kind_relator, c_read_args_ret_from_fxn_zorva_type,
                            core::kind_relator::read_args_ret_from_fxn_zorva_type, s1_obj);
        nb::object params = rewrite_all(arg_types, current_module, module_L0_skeleton);
        nb::object ret = rewrite(return_type, current_module, module_L0_skeleton);
        // A function type is rebuilt as "fxn[[arg, ...], ret]", with each argument and the return
        // type rewritten.
        return concat({"fxn[[", params, "], ", ret, "]"});
    }
    const Py_ssize_t n = s1.size();
    // A name that already holds a '|' is taken as absolute and returned unchanged.
    if (PyUnicode_FindChar(s1_obj.ptr(), '|', 0, n, 1) >= 0) return s1_obj;
    const Py_ssize_t dot = PyUnicode_FindChar(s1_obj.ptr(), '.', 0, n, 1);
    // A bare name belongs to the current module: with current_module "m", "Foo" becomes "m|Foo".
    if (dot < 0) return concat({current_module, "|", s1_obj});
    if (PyUnicode_FindChar(s1_obj.ptr(), '.', dot + 1, n, 1) >= 0) {
        // More than two pieces: the assertion fails, or without assertions the unpacking.
        host::host_assert(false);
        host::raise_too_many_values(2);
    }
    nb::object module_alias = s1.slice(0, dot), class_name = s1.slice(dot + 1, n);
    // "u.Foo" with alias_map {"u": "pkg"} becomes "pkg|Foo"; a missing key raises through the
    // subscript.
    nb::object module = module_L0_skeleton[key::imports][key::alias_map][module_alias];
    return concat({module, "|", class_name});
}

// ---- the fast road --------------------------------------------------------------------

namespace {

using bracket_text::interior;
using bracket_text::npos;
using bracket_text::sub;

bool is_space(char c) {
    return host::is_space(static_cast<unsigned char>(c));
}

// d[key] for a plain dict and an interned key, borrowed (null when missing).
PyObject* plain_item(PyObject* d, PyObject* key) {
    // Only a plain str-keyed dict is read; PyDict_GetItem returns a borrowed reference and never
    // raises.
    if (!kind_relator::str_keyed(d)) return nullptr;
    return PyDict_GetItem(d, key);
}

}  // namespace

// Every binding the rewriting can reach must still hold our native body, and text_scanner must
// promise to run no host code. The names are read at each call, so a later patch makes the
// rewriting leave the road.
bool fmt_type_module_space_aware_module_L0_skeleton_fast_applies() {
    PyObject* own = ns.dict();
    return c_fmt_type_module_space_aware_module_L0_skeleton.native_in(own) &&
           host::natives_in(own, constants.g_constants, constants.c_select_item_prefix,
                            constants.c_select_primitives) &&
           host::natives_in(own, g_kind_relator, c_resolve_map_type_L0_skeleton,
                            c_read_tuple_types_zorva_L0_skeleton,
                            c_read_args_ret_from_fxn_zorva_type) &&
           host::natives_in(kind_relator_ns.dict(), g_text_scanner, c_read_delimited_types,
                            c_get_char_closure) &&
           scanner::read_delimited_types_runs_no_host_code();
}

// Adds the parameter reader's own callees to the rewriter's conditions.
bool read_fxn_params_fast_applies() {
    PyObject* own = ns.dict();
    return c_extract_id_var_tuple.native_in(own) &&
           host::natives_in(own, g_text_scanner, c_get_char_closure) &&
           fmt_type_module_space_aware_module_L0_skeleton_fast_applies();
}

bool latin1_view(nb::handle text, std::string_view& out) {
    PyObject* s = text.ptr();
    // A subclass or a wider kind is refused; in the one-byte kind each character is one byte, so
    // the data is viewed in place.
    if (!PyUnicode_CheckExact(s) || PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND) return false;
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(s)), PyUnicode_GET_LENGTH(s));
    return true;
}

// OR-ing all bytes together shows whether any has its high bit set; an all-ASCII text is copied
// straight into a new ASCII str.
nb::object latin1_str(std::string_view text) {
    // ASCII unless some byte has its high bit set; eight bytes at a time.
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        bits |= word;
    }
    for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
    // The mask keeps the top bit of each byte; tail bytes land in the lowest byte, which the mask
    // also covers.
    const bool ascii = (bits & 0x8080808080808080ull) == 0;
    const auto n = static_cast<Py_ssize_t>(text.size());
    if (!ascii) return host::steal(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, text.data(), n));
    nb::object out = host::steal(PyUnicode_New(n, 127));
    std::memcpy(PyUnicode_DATA(out.ptr()), text.data(), text.size());
    return out;
}

// Trims the host's whitespace from both ends; an all-space text gives an empty view.
std::string_view strip_view(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool fmt_type_module_space_aware_module_L0_skeleton_fast(std::string_view type,
                                                         nb::handle current_module,
                                                         nb::handle module_L0_skeleton,
                                                         nb::object& out) {
    // The guard is checked at every call, not cached.
    if (!fmt_type_module_space_aware_module_L0_skeleton_fast_applies()) return false;
    // The text is built in one buffer per thread: nothing on the road runs
    // host code, so nothing can come back in while it is in use.
    static thread_local std::string buffer;
    // The buffer may hold a partial text from a rewriting that left the road, so it is cleared
    // first.
    buffer.clear();
    // false means the road was left; the caller then redoes the whole rewriting on the ordinary
    // road.
    if (!TypeRewriter(current_module, module_L0_skeleton).nested(type, buffer)) return false;
    out = latin1_str(buffer);
    return true;
}

bool TypeRewriter::nested(std::string_view type, std::string& out) {
    // One guard level per nested call, matching the ordinary road's count.
    host::RecursionGuard guard(kWhere);
    return rewrite_at(type, out);
}

// Items are cut at top-level commas; an unreadable list leaves the road, and each item goes one
// level down through part.
bool TypeRewriter::rewrite_all(std::string_view types, std::string& out) {
    host::ShortList<std::string_view> items;
    if (!bracket_text::delimited(types, items)) return false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        if (!part(items[i], out)) return false;
    }
    return true;
}

bool TypeRewriter::rewrite_at(std::string_view type, std::string& out) {
    // Every space goes first. Only a type as written has any: the parts of a
    // space-free text have none, and go to rewrite_spaceless directly.
    if (type.find(' ') == std::string_view::npos) return rewrite_spaceless(type, out);
    // spaceless_ is filled once per rewriter; the nested views point into it, and nothing refills
    // it while they are in use.
    spaceless_.clear();
    for (char c : type)
        if (c != ' ') spaceless_ += c;
    return rewrite_spaceless(spaceless_, out);
}

bool TypeRewriter::part(std::string_view type, std::string& out) {
    host::RecursionGuard guard(kWhere);
    return rewrite_spaceless(type, out);
}

bool TypeRewriter::rewrite_spaceless(std::string_view s1, std::string& out) {
    // A primitive name, or a text beginning with the ext prefix, is copied unchanged.
    for (std::string_view name : kPrimitives)
        if (s1 == name) return out += s1, true;
    if (s1.substr(0, 3) == kExtPrefix) return out += s1, true;
    if (s1.starts_with("vec[")) {
        out += "vec[";
        if (!part(interior(s1, 4), out)) return false;
        return out += ']', true;
    }
    if (s1.starts_with("hmap[") || s1.starts_with("smap[")) {
        host::ShortList<std::string_view> parts;
        // A map must have exactly two top-level parts; any other count leaves the road, and the
        // ordinary road reports it.
        if (!bracket_text::delimited(interior(s1, 5), parts) || parts.size() != 2) return false;
        out += s1.substr(0, 5);
        if (!part(parts[0], out)) return false;
        out += ", ";
        if (!part(parts[1], out)) return false;
        return out += ']', true;
    }
    if (s1.starts_with("tupl[")) {
        std::string_view members = interior(s1, 5);
        // An empty "tupl[]" leaves the road, and the ordinary road then decides what it gives.
        if (members.empty()) return false;
        out += "tupl[";
        if (!rewrite_all(members, out)) return false;
        return out += ']', true;
    }
    if (s1.starts_with("fxn[")) {
        std::string_view inner = interior(s1, 4);
        // For inner "[int,Foo],Bar", the argument list is the text inside the first brackets and
        // the return type the text after them; an unclosed bracket leaves the road.
        const size_t close = bracket_text::closure(inner, 1);
        if (inner.empty() || close == npos) return false;
        out += "fxn[[";
        if (!rewrite_all(sub(inner, 1, close - 1), out)) return false;
        out += "], ";
        if (!part(sub(inner, close + 1, inner.size()), out)) return false;
        return out += ']', true;
    }
    // A name: unchanged when it has a "|" anywhere; then by its dots.
    size_t dot = std::string_view::npos, dots = 0;
    for (size_t i = 0; i < s1.size(); ++i) {
        if (s1[i] == '|') return out += s1, true;
        if (s1[i] == '.' && dots++ == 0) dot = i;
    }
    if (dots == 0) {
        std::string_view module;
        // When the current module is no one-byte exact str, the road is left.
        if (!current(module)) return false;
        out += module;
        out += '|';
        return out += s1, true;
    }
    // A name with two or more dots leaves the road; the ordinary road raises for it.
    if (dots > 1) return false;
    std::string_view module;
    if (!module_of(s1.substr(0, dot), module)) return false;
    out += module;
    out += '|';
    return out += s1.substr(dot + 1), true;
}

bool TypeRewriter::current(std::string_view& module) {
    // The current module is read once per rewriter; the state remembers whether the read
    // succeeded.
    if (current_state_ == 0) current_state_ = latin1_view(current_module_, current_) ? 1 : -1;
    module = current_;
    return current_state_ > 0;
}

bool TypeRewriter::module_of(std::string_view alias, std::string_view& module) {
    // The alias map is found once per rewriter and kept borrowed; nothing on the road runs host
    // code, so the outline cannot change under it.
    if (!alias_map_read_) {
        alias_map_read_ = true;
        PyObject* import_info = plain_item(module_L0_skeleton_.ptr(), key::imports);
        alias_map_ = import_info ? plain_item(import_info, key::alias_map) : nullptr;
        // A map that is not a plain str-keyed dict leaves alias_map_ null, and every dotted name
        // then leaves the road.
        if (alias_map_ && !kind_relator::str_keyed(alias_map_)) alias_map_ = nullptr;
    }
    if (!alias_map_) return false;
    PyObject* value = nullptr;
    // A map of up to 32 entries is scanned by comparing characters, without building a key str.
    if (PyDict_GET_SIZE(alias_map_) <= kScannedAliases) {
        // A small map is searched in place: its keys are exact str, so a key
        // equals the alias exactly when its characters do (a text of a wider
        // kind never equals one of one-byte characters).
        Py_ssize_t pos = 0;
        PyObject *key, *found;
        std::string_view name;
        while (!value && PyDict_Next(alias_map_, &pos, &key, &found))
            if (latin1_view(key, name) && name == alias) value = found;
    } else {
        // A larger map is looked up by a new key str; a lookup error is cleared and treated as
        // missing, which leaves the road.
        nb::object key = latin1_str(alias);
        // A key of the map's own with an equal hash compares by its __eq__.
        value = host::or_park([&] { return PyDict_GetItemWithError(alias_map_, key.ptr()); });
        if (!value) PyErr_Clear();
    }
    // The module found must itself be a one-byte exact str, or the road is left.
    return value && latin1_view(value, module);
}

bool read_fxn_params_fast(std::string_view arg_str,
                          host::ShortList<std::pair<std::string_view, std::string_view>>& out) {
    // The returned views point into arg_str, so it must outlive out; the outer characters are
    // dropped as read_fxn_params drops them.
    const std::string_view inner = interior(arg_str, 1);
    auto declaration = [&](size_t begin, size_t end) {
        std::string_view d = sub(inner, begin, end);
        const size_t colon = d.find(':');
        if (colon == std::string_view::npos || d.find(':', colon + 1) != std::string_view::npos)
            return false;
        out.push_back({strip_view(d.substr(0, colon)), strip_view(d.substr(colon + 1))});
        return true;
    };
    size_t i1 = 0, index = 0;
    while (index < inner.size()) {
        const char c = inner[index];
        if (c == '[') {
            // An unclosed '[' yields npos and leaves the road.
            index = bracket_text::closure(inner, index + 1);
            if (index == npos) return false;
            continue;
        }
        if (c == ',') {
            if (!declaration(i1, index)) return false;
            i1 = index + 1;
        }
        ++index;
    }
    // A trailing declaration is read only when text follows the last comma, as read_fxn_params
    // does.
    if (i1 < index && !declaration(i1, inner.size())) return false;
    return true;
}

}  // namespace zrv::core::signature_reader
