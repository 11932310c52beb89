/*
 * Reads function headers of the form "(params) -> return_type" into parameter names and parameter
 * types, with the return type when the header has one. A header with the wrong number of arrows
 * raises a user error. The plain readers split the header on "->", strip each piece and pass the
 * parameter text to signature_reader's read_fxn_params. The _msa readers also rewrite every type
 * through signature_reader's module-space-aware formatter. They first try a fast road that works
 * on a latin-1 view of the text and builds host values only at the end, and fall back to
 * late-bound calls when that road does not apply.
 */
#include "core/signature_service.hpp"

#include <vector>

#include "core/signature_reader.hpp"
#include "core/type_text.hpp"

#include "host/compare.hpp"
#include "host/error_service.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/objects.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"

namespace zrv::core::signature_service {

using host::Text;

namespace reader = core::signature_reader;

namespace {

// ---- the module state -------------------------------------------------------------

host::Module ns{kModuleName};
// The module's signature_reader global, through which read_fxn_params and the type formatter are
// found at each call.
host::Key g_signature_reader{"signature_reader"};
// Callees for the module's own header readers, so read_msa honours whatever the namespace binds
// them to.
host::Callee c_resolve_func_type_from_arguments{kModuleName, "resolve_func_type_from_arguments"};
host::Callee c_resolve_args_only_func_type{kModuleName, "resolve_args_only_func_type"};
host::Callee c_read_fxn_params{reader::kModuleName, "read_fxn_params"};
host::Callee c_fmt_type_module_space_aware_module_L0_skeleton{
    reader::kModuleName, "fmt_type_module_space_aware_module_L0_skeleton"};
namespace key {
// The two-character header separator, which is why a search resumes two past each match.
host::Key arrow{"->"};
host::Key underscore{"_"};
host::Key split{"split"};
host::Key strip{"strip"};
host::Key isalnum{"isalnum"};
}  // namespace key

// ---- the header split -------------------------------------------------------------

// `[x.strip() for x in arguments.split("->")]`.
std::vector<nb::object> split_header(nb::handle arguments) {
    // For a str there is always one more piece than arrows: "a -> b" gives "a" and "b", "a" gives
    // just "a", and an empty text gives one empty piece.
    std::vector<nb::object> pieces;
    if (nb::isinstance<nb::str>(arguments)) {
        Text text(arguments);
        Py_ssize_t begin = 0;
        for (;;) {
            // Each search starts after the previous arrow, so "a->->b" gives the three pieces "a",
            // "" and "b".
            Py_ssize_t at = text.find(key::arrow.handle(), begin);
            Py_ssize_t end = at < 0 ? text.size() : at;
            pieces.push_back(host::strip(Text(text.slice(begin, end))));
            if (at < 0) break;
            begin = at + 2;
        }
        return pieces;
    }
    // Not a str: split and strip through the value's own methods.
    nb::object parts = host::call_method(arguments.ptr(), key::split, {key::arrow});
    host::for_each(parts, [&](nb::handle piece) {
        pieces.push_back(host::call_method(piece.ptr(), key::strip));
    });
    return pieces;
}

// Raises through the error service with a four-line list: the two headline texts, the expected
// form, and "input: " followed by the header. It never returns.
[[noreturn]] void bad_header(const char* first, const char* second, const char* form,
                             nb::handle arguments) {
    host::raise_user_error(
        ns, host::text_list({host::ascii(first), host::ascii(second), host::ascii(form),
                             host::concat({"input: ", arguments})}));
}

// signature_reader.read_fxn_params(text), unpacked.
host::Pair read_params(nb::handle text) {
    // The result is unpacked as a pair of parameter names and parameter types.
    return host::call_late(ns, g_signature_reader, c_read_fxn_params, reader::read_fxn_params,
                           text);
}

// signature_reader.fmt_type_module_space_aware_module_L0_skeleton(type, ...).
nb::object rewrite(nb::handle type, nb::handle current_module, nb::handle module_L0_skeleton) {
    return host::call_late(ns, g_signature_reader, c_fmt_type_module_space_aware_module_L0_skeleton,
                           reader::fmt_type_module_space_aware_module_L0_skeleton, type,
                           current_module, module_L0_skeleton);
}

// A new list of every type of `types`, rewritten in order.
nb::object rewrite_all(nb::handle types, nb::handle current_module, nb::handle module_L0_skeleton) {
    // Each item is rewritten by its own late-bound call.
    return host::map_items(
        types, [&](nb::handle type) { return rewrite(type, current_module, module_L0_skeleton); });
}

// Mirrors the host's `c.isalnum() or c == "_"` for a single code point.
bool is_name_char(host::cp_t c) {
    return Py_UNICODE_ISALNUM(c) || c == '_';
}

// ---- the fast road --------------------------------------------------------------------

// Whether reading a header through `c_reader` (the full or the
// parameters-only reader) runs our own functions only, so that it runs no
// host code but the outline's lookups (see signature_reader's fast road).
bool read_msa_fast_applies(host::Callee& c_reader) {
    PyObject* own = ns.dict();
    // All three must hold: the chosen header reader is still this module's function,
    // signature_reader's read_fxn_params and formatter are still native, and the reader's own fast
    // check passes.
    return c_reader.native_in(own) &&
           host::natives_in(own, g_signature_reader, c_read_fxn_params,
                            c_fmt_type_module_space_aware_module_L0_skeleton) &&
           reader::read_fxn_params_fast_applies();
}

// The _msa readers' results on the fast road: the header is cut and every
// type rewritten on the text in place, and only the final values are built.
// False when the road must be left; the caller then takes the ordinary road
// (read_msa).
bool read_msa_fast(nb::handle arguments, nb::handle module_L0_skeleton, nb::handle current_module,
                   bool args_only, MsaParts& out) {
    std::string_view text;
    // A value with no latin-1 view, for example a non-str, leaves the road before any lookup.
    if (!reader::latin1_view(arguments, text) ||
        !read_msa_fast_applies(args_only ? c_resolve_args_only_func_type
                                         : c_resolve_func_type_from_arguments))
        return false;
    const size_t at = text.find("->");
    std::string_view params, ret;
    if (args_only) {
        // An arrow in a parameters-only header leaves the road, so the ordinary road raises the
        // user error.
        if (at != std::string_view::npos) return false;
        params = reader::strip_view(text);
    } else {
        // Exactly one arrow is allowed: "(a: T) -> U -> V" leaves the road, as does a header with
        // no arrow.
        if (at == std::string_view::npos || text.find("->", at + 2) != std::string_view::npos)
            return false;
        params = reader::strip_view(text.substr(0, at));
        ret = reader::strip_view(text.substr(at + 2));
    }
    host::ShortList<std::pair<std::string_view, std::string_view>> declarations;
    // Fills (name, type) view pairs; returning false here builds nothing.
    if (!reader::read_fxn_params_fast(params, declarations)) return false;

    // Only texts are made until every type is read: making a list may start
    // the host's garbage collector, whose finalizers are host code.
    reader::TypeRewriter rewriter(current_module, module_L0_skeleton);
    std::string buffer;
    host::ShortList<nb::object> abs_types;
    for (size_t i = 0; i < declarations.size(); ++i) {
        buffer.clear();
        // The buffer is reused, so it is cleared before each type. A type the rewriter cannot
        // handle leaves the road, and the texts made so far are dropped.
        if (!rewriter.nested(declarations[i].second, buffer)) return false;
        abs_types.push_back(reader::latin1_str(buffer));
    }
    if (!args_only) {
        buffer.clear();
        if (!rewriter.nested(ret, buffer)) return false;
        // The return type is written only after every parameter type has been rewritten, so a
        // false return leaves out untouched.
        out.return_type = reader::latin1_str(buffer);
    }
    const auto n = static_cast<Py_ssize_t>(declarations.size());
    // PyList_SET_ITEM steals a reference. The kept texts are therefore inc_ref'd, while each fresh
    // name text is released into its slot.
    out.arg_types = host::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.arg_types.ptr(), i, abs_types[i].inc_ref().ptr());
    out.fparam_ids = host::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.fparam_ids.ptr(), i,
                        reader::latin1_str(declarations[i].first).release().ptr());
    return true;
}

}  // namespace

void bind(nb::handle module) {
    // Every late-bound call resolves its callee through the namespace attached here.
    ns.bind(module);
}

// ---- function headers -----------------------------------------------------------------

nb::object resolve_func_type_from_arguments(nb::handle arguments) {
    std::vector<nb::object> pieces = split_header(arguments);
    // A header with no arrow, or with more than one, raises.
    if (pieces.size() != 2)
        bad_header("invalid fxn statement", "fxn statement must be formatted as:",
                   "fxn ({arguments}) -> {return_type}:", arguments);
    auto [fparam_ids, arg_types_zorva] = read_params(pieces[0]);
    // The return-type piece is returned as stripped text and is not read any further.
    return nb::make_tuple(fparam_ids, arg_types_zorva, pieces[1]);
}

nb::object resolve_args_only_func_type(nb::handle arguments) {
    std::vector<nb::object> pieces = split_header(arguments);
    // Any arrow at all in a parameters-only header raises.
    if (pieces.size() != 1)
        bad_header("invalid fxn argument declaration", "arguments must be formatted as:",
                   "({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})",
                   arguments);
    auto [fparam_ids, arg_types_zorva] = read_params(pieces[0]);
    return nb::make_tuple(fparam_ids, arg_types_zorva);
}

namespace {

// The _msa readers on the ordinary road: each callee looked up and called as
// the host would, and every value built on the way.
nb::object read_msa(nb::handle arguments, nb::handle module_L0_skeleton, nb::handle current_module,
                    bool args_only) {
    if (args_only) {
        // The late-bound call lets a rebinding of resolve_args_only_func_type in the namespace
        // take over.
        nb::object header = host::call_late(ns, c_resolve_args_only_func_type,
                                            resolve_args_only_func_type, arguments);
        // The header tuple must hold exactly two items.
        auto [fparam_ids, arg_types_zorva] = host::unpack<2>(header);
        return nb::make_tuple(fparam_ids,
                              rewrite_all(arg_types_zorva, current_module, module_L0_skeleton));
    }
    nb::object header = host::call_late(ns, c_resolve_func_type_from_arguments,
                                        resolve_func_type_from_arguments, arguments);
    auto [fparam_ids, arg_types_zorva, return_type] = host::unpack<3>(header);
    // Parameter types are rewritten first and the return type after them, keeping the host's order
    // of calls.
    nb::object arg_types = rewrite_all(arg_types_zorva, current_module, module_L0_skeleton);
    return nb::make_tuple(fparam_ids, arg_types,
                          rewrite(return_type, current_module, module_L0_skeleton));
}

}  // namespace

MsaParts func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                       nb::handle current_module) {
    MsaParts parts;
    // The fast road fills parts directly and builds no tuple.
    if (read_msa_fast(arguments, module_L0_skeleton, current_module, false, parts)) return parts;
    auto [ids, types, ret] =
        host::unpack<3>(read_msa(arguments, module_L0_skeleton, current_module, false));
    // The ordinary road's tuple is taken apart into the same three parts.
    return {ids, types, ret};
}

MsaParts args_only_func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                 nb::handle current_module) {
    MsaParts parts;
    if (read_msa_fast(arguments, module_L0_skeleton, current_module, true, parts)) return parts;
    auto [ids, types] =
        host::unpack<2>(read_msa(arguments, module_L0_skeleton, current_module, true));
    // return_type stays null for the parameters-only reader.
    return {ids, types, {}};
}

nb::object resolve_func_type_from_arguments_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                                nb::handle current_module) {
    MsaParts fast;
    // The fast parts are packed into the tuple the ordinary road would return.
    if (read_msa_fast(arguments, module_L0_skeleton, current_module, false, fast))
        return nb::make_tuple(fast.fparam_ids, fast.arg_types, fast.return_type);
    return read_msa(arguments, module_L0_skeleton, current_module, false);
}

nb::object resolve_args_only_func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                           nb::handle current_module) {
    MsaParts fast;
    if (read_msa_fast(arguments, module_L0_skeleton, current_module, true, fast))
        return nb::make_tuple(fast.fparam_ids, fast.arg_types);
    return read_msa(arguments, module_L0_skeleton, current_module, true);
}

// ---- variable names ---------------------------------------------------------------------

bool is_valid_var_name(nb::handle var_name) {
    // For a str every code point is checked in place; an empty name is valid.
    if (nb::isinstance<nb::str>(var_name)) {
        Text name(var_name);
        for (Py_ssize_t i = 0; i < name.size(); ++i)
            if (!is_name_char(name.cp(i))) return false;
        return true;
    }
    // Not a str: each item answers for itself, as the host's loop would ask it.
    nb::object chars = host::iter(var_name);
    // Each item's own isalnum answers first, and only a failing item is compared with "_". An
    // empty iterable is valid.
    while (nb::object c = host::next(chars)) {
        if (host::truth(host::call_method(c.ptr(), key::isalnum))) continue;
        if (!host::equals(c.ptr(), key::underscore)) return false;
    }
    return true;
}

}  // namespace zrv::core::signature_service
