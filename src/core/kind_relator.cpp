#include "core/kind_relator.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/bracket_text.hpp"
#include "core/frontend_constants.hpp"
#include "core/text_scanner.hpp"
#include "core/type_text.hpp"
#include "host/compare.hpp"
#include "host/error_service.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/recursion.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"

namespace zrv::core::kind_relator {

using host::concat;
using host::format;
using host::Text;
using type_text::TypeConstants;

namespace scanner = core::text_scanner;

namespace {

// ---- the module state -------------------------------------------------------------

host::Module ns{kModuleName};
host::Key g_text_scanner{"text_scanner"};
host::Callee c_reduce_rel_type{kModuleName, "reduce_rel_type"};
host::Callee c_compute_relative_type{kModuleName, "compute_relative_type"};
host::Callee c_resolve_map_type_L0_skeleton{kModuleName, "resolve_map_type_L0_skeleton"};
host::Callee c_read_tuple_types_zorva_L0_skeleton{kModuleName,
                                                  "read_tuple_types_zorva_L0_skeleton"};
host::Callee c_read_args_ret_from_fxn_zorva_type{kModuleName, "read_args_ret_from_fxn_zorva_type"};
host::Callee c_read_delimited_types{scanner::kModuleName, "read_delimited_types"};
host::Callee c_get_char_closure{scanner::kModuleName, "get_char_closure"};
TypeConstants::Sites constants{"lib_zrv_parse.utils.constants"};
namespace key {
host::Key space{" "};
host::Key nothing{""};
}  // namespace key

nb::object read_delimited_types(nb::handle type_str) {
    return host::call_late(ns, g_text_scanner, c_read_delimited_types,
                           scanner::read_delimited_types_of, type_str);
}

Py_ssize_t get_char_closure(nb::handle s, Py_ssize_t index) {
    return host::call_late(ns, g_text_scanner, c_get_char_closure, scanner::get_char_closure_at, s,
                           index);
}

// ["invalid type declaration", detail + text], reported through the error service.
[[noreturn]] void empty_type(const char* detail, nb::handle text) {
    host::raise_user_error(ns, host::text_list({host::ascii("invalid type declaration"),
                                                host::concat({detail, text})}));
}

// A container type rewritten on the text itself, and when that may be done
// (see below).
bool compute_relative_type_fast_applies(nb::handle abs_type, nb::handle current_module,
                                        nb::handle reverse_imports_map, std::u32string& s1,
                                        PyObject*& imports);
Pair compute_relative_type_fast(const std::u32string& s1, nb::handle current_module,
                                PyObject* imports);

// ---- late-bound calls between the module's functions -----------------------------

Pair call_compute(nb::handle abs_type, nb::handle current_module, nb::handle reverse_imports_map) {
    return host::call_late(ns, c_compute_relative_type, compute_relative_type, abs_type,
                           current_module, reverse_imports_map);
}

nb::object call_reduce(const Pair& pair, nb::handle current_module,
                       nb::handle reverse_imports_map) {
    return host::call_late(ns, c_reduce_rel_type, reduce_rel_type, nb::handle(pair.first),
                           current_module, nb::handle(pair.second), reverse_imports_map);
}

// One part of a constructor, rewritten as `current_module` writes it: the
// ordinary road of rewrite_fast.
nb::object rewrite(nb::handle part, nb::handle current_module, nb::handle reverse_imports_map) {
    Pair pair = call_compute(part, current_module, reverse_imports_map);
    return call_reduce(pair, current_module, reverse_imports_map);
}

// Each item of `items`, rewritten in order, joined with ", ".
nb::object rewrite_all(nb::handle items, nb::handle current_module,
                       nb::handle reverse_imports_map) {
    return host::join(", ", host::map_items(items, [&](nb::handle item) {
                          return rewrite(item, current_module, reverse_imports_map);
                      }));
}

// The two parts of a map type, each computed, then each reduced.
nb::object rewrite_map(const char* opener, const Text& s1, nb::handle current_module,
                       nb::handle reverse_imports_map) {
    Pair parts = host::call_late(ns, c_resolve_map_type_L0_skeleton, resolve_map_type_L0_skeleton,
                                 s1.object(), reverse_imports_map);
    Pair key = call_compute(parts.first, current_module, reverse_imports_map);
    Pair value = call_compute(parts.second, current_module, reverse_imports_map);
    nb::object key_text = call_reduce(key, current_module, reverse_imports_map);
    nb::object value_text = call_reduce(value, current_module, reverse_imports_map);
    return host::concat({opener, key_text, ", ", value_text, "]"});
}

}  // namespace

void bind(nb::handle module) {
    ns.bind(module);
}

bool rewrite_fast_applies() {
    PyObject* own = ns.dict();
    for (host::Callee* callee :
         {&c_compute_relative_type, &c_reduce_rel_type, &c_resolve_map_type_L0_skeleton,
          &c_read_tuple_types_zorva_L0_skeleton, &c_read_args_ret_from_fxn_zorva_type})
        if (!callee->native_in(own)) return false;
    return host::natives_in(own, g_text_scanner, c_read_delimited_types, c_get_char_closure) &&
           host::natives_in(own, constants.g_constants, constants.c_select_item_prefix,
                            constants.c_select_primitives) &&
           scanner::read_delimited_types_runs_no_host_code();
}

// ---- relative type text --------------------------------------------------------------

nb::object reduce_rel_type(nb::handle target_module, nb::handle current_module, nb::handle rel_type,
                           nb::handle reverse_imports_map) {
    if (!host::not_equal(target_module, current_module)) return nb::borrow(rel_type);
    nb::object imports = reverse_imports_map[current_module];
    nb::object import_alias = imports[target_module];
    nb::object alias_text = format(import_alias);
    nb::object type_text = format(rel_type);
    return concat({alias_text, ".", type_text});
}

Pair compute_relative_type(nb::handle abs_type, nb::handle current_module,
                           nb::handle reverse_imports_map) {
    host::RecursionGuard guard(" in compute_relative_type");
    std::u32string spaceless;
    PyObject* imports = nullptr;
    if (compute_relative_type_fast_applies(abs_type, current_module, reverse_imports_map, spaceless,
                                           imports))
        if (Pair fast = compute_relative_type_fast(spaceless, current_module, imports); fast.first)
            return fast;
    nb::object s1_obj = host::replace(abs_type, key::space, key::nothing);
    Text s1(s1_obj, "abs_type");
    TypeConstants type_constants = TypeConstants::fetch(ns, constants);
    nb::object current = nb::borrow(current_module);

    if (type_constants.is_primitive(s1)) return {current, s1_obj};
    if (type_constants.has_ext_prefix(s1)) return {current, s1_obj};
    if (s1.slice_equals(0, 4, "vec[")) {
        nb::object item_type = s1.slice(4, -1);
        nb::object item = rewrite(item_type, current_module, reverse_imports_map);
        return {current, concat({"vec[", item, "]"})};
    }
    if (s1.slice_equals(0, 5, "hmap["))
        return {current, rewrite_map("hmap[", s1, current_module, reverse_imports_map)};
    if (s1.slice_equals(0, 5, "smap["))
        return {current, rewrite_map("smap[", s1, current_module, reverse_imports_map)};
    if (s1.slice_equals(0, 5, "tupl[")) {
        nb::object members =
            host::call_late(ns, c_read_tuple_types_zorva_L0_skeleton,
                            read_tuple_types_zorva_L0_skeleton, s1_obj.ptr(), reverse_imports_map);
        nb::object joined = rewrite_all(members, current_module, reverse_imports_map);
        return {current, concat({"tupl[", joined, "]"})};
    }
    if (s1.slice_equals(0, 4, "fxn[")) {
        Pair parts = host::call_late(ns, c_read_args_ret_from_fxn_zorva_type,
                                     read_args_ret_from_fxn_zorva_type, s1_obj.ptr());
        nb::object params = rewrite_all(parts.first, current_module, reverse_imports_map);
        nb::object ret = rewrite(parts.second, current_module, reverse_imports_map);
        return {current, concat({"fxn[[", params, "], ", ret, "]"})};
    }
    const Py_ssize_t bar = PyUnicode_FindChar(s1_obj.ptr(), '|', 0, s1.size(), 1);
    if (bar >= 0) {
        const Py_ssize_t second = PyUnicode_FindChar(s1_obj.ptr(), '|', bar + 1, s1.size(), 1);
        if (second >= 0) host::raise_too_many_values(2);  // three pieces or more
        return {s1.slice(0, bar), s1.slice(bar + 1, s1.size())};
    }
    if (PyUnicode_FindChar(s1_obj.ptr(), '.', 0, s1.size(), 1) < 0) return {current, s1_obj};
    nb::object message = concat({"could not parse type: ", abs_type});
    host::raise_with(PyExc_Exception, message.ptr());
}

// ---- constructor readers ----------------------------------------------------------------

Pair resolve_map_type_L0_skeleton(nb::handle zorva_map_type, nb::handle) {
    Text as_passed(zorva_map_type, "zorva_map_type");
    host::host_assert(as_passed.slice_equals(0, 5, "hmap[") ||
                      as_passed.slice_equals(0, 5, "smap["));
    nb::object s1_obj = host::replace(zorva_map_type, key::space, key::nothing);
    Text s1(s1_obj);
    nb::object parts = read_delimited_types(s1.slice(5, -1));
    if (!host::assertions_disabled()) host::host_assert(host::len(parts) == 2);
    return host::from_host<Pair>(parts);
}

nb::object read_tuple_types_zorva_L0_skeleton(nb::handle ws_removed_zorva_tuple_type, nb::handle) {
    nb::object s1_obj = host::replace(ws_removed_zorva_tuple_type, key::space, key::nothing);
    Text s1(s1_obj, "ws_removed_zorva_tuple_type");
    nb::object interior = s1.slice(5, -1);
    if (host::len(interior) == 0) empty_type("empty tuple not allowed: ", s1_obj);
    return read_delimited_types(interior);
}

Pair read_args_ret_from_fxn_zorva_type(nb::handle ws_removed_zorva_fxn_type) {
    Text whole(ws_removed_zorva_fxn_type, "ws_removed_zorva_fxn_type");
    nb::object interior_obj = whole.slice(4, -1);
    Text interior(interior_obj);
    if (interior.size() == 0) empty_type("empty fxn not allowed: ", ws_removed_zorva_fxn_type);
    Py_ssize_t closure = get_char_closure(interior_obj, 1);
    nb::object arg_types = read_delimited_types(interior.slice(1, closure - 1));
    return {arg_types, interior.slice(closure + 1, PY_SSIZE_T_MAX)};
}

}  // namespace zrv::core::kind_relator

// ---- the same rewrite on the text itself ----------------------------------------------

namespace zrv::core::kind_relator {

namespace {

using Chars = std::u32string_view;

// What rewriting one text refers to: the module that writes it and the
// aliases under which that module imports others.
struct Writer {
    PyObject* module;   // an exact str
    PyObject* imports;  // dotted name -> alias, or null
};

// Whether the str `s` holds the code points of `t`.
bool same_text(PyObject* s, Chars t) {
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(s)) != t.size()) return false;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (size_t i = 0; i < t.size(); ++i)
        if (PyUnicode_READ(kind, data, i) != t[i]) return false;
    return true;
}

std::u32string code_points(PyObject* s, bool drop_spaces) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::u32string out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!(drop_spaces && c == ' ')) out.push_back(c);
    }
    return out;
}

bool starts_with(Chars t, std::string_view ascii) {
    if (t.size() < ascii.size()) return false;
    for (size_t i = 0; i < ascii.size(); ++i)
        if (t[i] != static_cast<unsigned char>(ascii[i])) return false;
    return true;
}

bool equals(Chars t, std::string_view ascii) {
    return t.size() == ascii.size() && starts_with(t, ascii);
}

void append(std::u32string& out, std::string_view ascii) {
    for (char c : ascii) out.push_back(static_cast<unsigned char>(c));
}

using bracket_text::interior;
using bracket_text::npos;

// The alias `writer` imports the module `dotted` under, or null.
PyObject* alias_of(const Writer& writer, Chars dotted) {
    if (!writer.imports) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *name, *alias;
    while (PyDict_Next(writer.imports, &pos, &name, &alias))
        if (same_text(name, dotted)) return alias;
    return nullptr;
}

bool rewrite_into(Chars t, const Writer& writer, std::u32string& out);

// Each part rewritten, joined with ", ".
bool rewrite_list(const std::vector<Chars>& parts, const Writer& writer, std::u32string& out) {
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) append(out, ", ");
        if (!rewrite_into(parts[i], writer, out)) return false;
    }
    return true;
}

// compute_relative_type, then reduce_rel_type, of the space-free text `t`.
bool rewrite_level(Chars t, const Writer& writer, std::u32string& out) {
    bool primitive = false;
    for (std::string_view name : kPrimitives) primitive = primitive || equals(t, name);
    if (primitive || starts_with(t, kExtPrefix)) {
        out.append(t);
        return true;
    }
    if (starts_with(t, "vec[")) {
        append(out, "vec[");
        if (!rewrite_into(interior(t, 4), writer, out)) return false;
        out.push_back(']');
        return true;
    }
    if (starts_with(t, "hmap[") || starts_with(t, "smap[")) {
        std::vector<Chars> parts;
        if (!bracket_text::delimited(interior(t, 5), parts) || parts.size() != 2) return false;
        out.append(t.substr(0, 5));
        if (!rewrite_list(parts, writer, out)) return false;
        out.push_back(']');
        return true;
    }
    if (starts_with(t, "tupl[")) {
        std::vector<Chars> parts;
        const Chars members = interior(t, 5);
        if (members.empty() || !bracket_text::delimited(members, parts)) return false;
        append(out, "tupl[");
        if (!rewrite_list(parts, writer, out)) return false;
        out.push_back(']');
        return true;
    }
    if (starts_with(t, "fxn[")) {
        const Chars inner = interior(t, 4);
        if (inner.empty()) return false;
        const size_t closure = bracket_text::closure(inner, 1);
        std::vector<Chars> params;
        if (closure == npos || !bracket_text::delimited(inner.substr(1, closure - 2), params))
            return false;
        append(out, "fxn[[");
        if (!rewrite_list(params, writer, out)) return false;
        append(out, "], ");
        if (!rewrite_into(closure + 1 < inner.size() ? inner.substr(closure + 1) : Chars(), writer,
                          out))
            return false;
        out.push_back(']');
        return true;
    }
    const size_t bar = t.find(U'|');
    if (bar != Chars::npos) {
        if (t.find(U'|', bar + 1) != Chars::npos) return false;
        const Chars module = t.substr(0, bar), name = t.substr(bar + 1);
        if (!same_text(writer.module, module)) {
            PyObject* alias = alias_of(writer, module);
            if (!alias) return false;
            out.append(code_points(alias, false));
            out.push_back('.');
        }
        out.append(name);
        return true;
    }
    if (t.find(U'.') != Chars::npos) return false;
    out.append(t);
    return true;
}

// One level, entered as the host's path enters it. False where the text
// fails; with RecursionError set where the level could not be entered: the
// host's path, which enters one level per part just the same, would raise it
// at the same depth.
bool rewrite_into(Chars t, const Writer& writer, std::u32string& out) {
    if (!host::RecursionGuard::enter(" in compute_relative_type")) return false;
    const bool done = rewrite_level(t, writer, out);
    host::RecursionGuard::leave();
    return done;
}

// The largest map whose keys compute_relative_type_fast_applies checks, on
// every call, before the fast road relies on them: a text that fails is tried
// again by every level of the ordinary rewrite that follows. Larger ones are
// rewritten the ordinary way. A text is tried at any length: the ordinary
// level copies its parts anyway, so trying one again costs no more than the
// level itself.
constexpr Py_ssize_t kPlainMapLimit = 64;

// Whether compute_relative_type_fast may rewrite a container type (vec,
// hmap, smap, tupl, fxn): a call that can run no host code, with exact strs,
// a small plain map, and every callee our own (rewrite_fast_applies). `s1` is
// then the text without its spaces and `imports` current_module's entry of
// the map (null when it has none).
bool compute_relative_type_fast_applies(nb::handle abs_type, nb::handle current_module,
                                        nb::handle reverse_imports_map, std::u32string& s1,
                                        PyObject*& imports) {
    PyObject* text = abs_type.ptr();
    PyObject* module = current_module.ptr();
    PyObject* rim = reverse_imports_map.ptr();
    if (!PyUnicode_CheckExact(text)) return false;
    // A text with one bracket at most is rewritten about as fast the ordinary
    // way as the checks below take.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t first = PyUnicode_FindChar(text, '[', 0, n, 1);
    if (first < 0 || PyUnicode_FindChar(text, '[', first + 1, n, 1) < 0) return false;
    if (!PyUnicode_CheckExact(module) || !PyDict_CheckExact(rim) ||
        PyDict_GET_SIZE(rim) > kPlainMapLimit)
        return false;
    s1 = code_points(text, true);
    if (!starts_with(s1, "vec[") && !starts_with(s1, "hmap[") && !starts_with(s1, "smap[") &&
        !starts_with(s1, "tupl[") && !starts_with(s1, "fxn["))
        return false;
    return str_keyed(rim) && plain_imports(rim, module, imports) &&
           !(imports && PyDict_GET_SIZE(imports) > kPlainMapLimit) && rewrite_fast_applies();
}

// compute_relative_type of the space-free container type `s1`, where
// compute_relative_type_fast_applies: its parts are rewritten on the text
// itself, and only the result is built as a host str: what the ordinary
// rewrite builds, level by level, without its lookups, which would find the
// same functions, and without a copy of each level's text. A null pair where
// the text fails (the ordinary road then raises as it does); RecursionError
// where it nests too deep.
Pair compute_relative_type_fast(const std::u32string& s1, nb::handle current_module,
                                PyObject* imports) {
    std::u32string out;
    out.reserve(s1.size() + 16);
    if (!rewrite_level(s1, Writer{current_module.ptr(), imports}, out)) {
        if (PyErr_Occurred()) host::raise_pending();
        return {};
    }
    return {nb::borrow(current_module),
            host::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                  static_cast<Py_ssize_t>(out.size())))};
}

}  // namespace

bool str_keyed(PyObject* o) {
    if (!o || !PyDict_CheckExact(o)) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(o, &pos, &name, &value))
        if (!PyUnicode_CheckExact(name)) return false;
    return true;
}

bool plain_imports(PyObject* rim, PyObject* module, PyObject*& imports) {
    imports = PyDict_GetItem(rim, module);
    if (!imports) return true;
    if (!str_keyed(imports)) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *alias;
    while (PyDict_Next(imports, &pos, &name, &alias))
        if (!PyUnicode_CheckExact(alias)) return false;
    return true;
}

nb::object rewrite_fast(PyObject* abs_type, PyObject* current_module, PyObject* imports) {
    const std::u32string text = code_points(abs_type, true);
    std::u32string out;
    out.reserve(text.size() + 16);
    if (!rewrite_into(text, Writer{current_module, imports}, out)) {
        PyErr_Clear();  // too deep: the host's path raises it
        return nb::object();
    }
    // An unchanged text comes back as the very str given, as the host's path does.
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(abs_type)) == text.size() && out == text)
        return nb::borrow(abs_type);
    return host::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                 static_cast<Py_ssize_t>(out.size())));
}

}  // namespace zrv::core::kind_relator
