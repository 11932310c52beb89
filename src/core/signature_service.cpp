#include "core/signature_service.hpp"

#include <vector>

#include "core/signature_reader.hpp"
#include "core/type_text.hpp"

#include "host/error_service.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"

namespace zrv::core::signature_service {

using host::Text;

namespace reader = core::signature_reader;

namespace {

// ---- the module state -------------------------------------------------------------

host::Module self{kModuleName};
host::Key signature_reader{"signature_reader"};
host::Key arrow{"->"};
host::Key underscore{"_"};
host::Callee full_fn{kModuleName, "resolve_func_type_from_arguments"};
host::Callee args_only_fn{kModuleName, "resolve_args_only_func_type"};
host::Callee read_fxn_params_fn{reader::kModuleName, "read_fxn_params"};
host::Callee fmt_type_fn{reader::kModuleName, "fmt_type_module_space_aware_module_L0_skeleton"};

// ---- the header split -------------------------------------------------------------

// `[x.strip() for x in arguments.split("->")]`.
std::vector<nb::object> split_header(nb::handle arguments) {
    std::vector<nb::object> pieces;
    if (PyUnicode_Check(arguments.ptr())) {
        Text text(arguments);
        Py_ssize_t begin = 0;
        for (;;) {
            Py_ssize_t at = text.find(arrow.handle(), begin);
            Py_ssize_t end = at < 0 ? text.size() : at;
            pieces.push_back(host::strip(Text(text.slice(begin, end))));
            if (at < 0) break;
            begin = at + 2;
        }
        return pieces;
    }
    // Not a str: split and strip through the value's own methods.
    nb::object parts = host::steal(PyObject_CallMethod(arguments.ptr(), "split", "O", arrow.ptr()));
    nb::object iter = host::steal(PyObject_GetIter(parts.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object piece = nb::steal(raw);
        pieces.push_back(host::steal(PyObject_CallMethod(piece.ptr(), "strip", nullptr)));
    }
    if (PyErr_Occurred()) host::raise_pending();
    return pieces;
}

[[noreturn]] void bad_header(const char* first, const char* second, const char* form,
                             nb::handle arguments) {
    host::raise_user_error(
        self, host::text_list({host::ascii(first), host::ascii(second), host::ascii(form),
                               host::concat({"input: ", arguments})}));
}

// signature_reader.read_fxn_params(text), unpacked.
host::Pair read_params(nb::handle text) {
    return host::dispatch(read_fxn_params_fn, self.attr(signature_reader, read_fxn_params_fn),
                          reader::read_fxn_params, text);
}

// signature_reader.fmt_type_module_space_aware_module_L0_skeleton(type, ...).
nb::object rewrite(nb::handle type, nb::handle current_module, nb::handle module_L0_skeleton) {
    return host::dispatch(fmt_type_fn, self.attr(signature_reader, fmt_type_fn),
                          reader::fmt_type_module_space_aware_module_L0_skeleton, type,
                          current_module, module_L0_skeleton);
}

// A new list of every type of `types`, rewritten in order.
nb::object rewrite_all(nb::handle types, nb::handle current_module, nb::handle module_L0_skeleton) {
    return host::map_items(
        types, [&](nb::handle type) { return rewrite(type, current_module, module_L0_skeleton); });
}

bool is_name_char(host::cp_t c) { return Py_UNICODE_ISALNUM(c) || c == '_'; }

// ---- the native road ------------------------------------------------------------------

// Whether reading a header through `reader_fn` (the full or the parameters-only
// reader) runs our own functions only, so that it runs no host code but the
// outline's lookups (see signature_reader's native road).
bool native_header(host::Callee& reader_fn) {
    PyObject* ns = self.dict();
    return reader_fn.native_in(ns) &&
           host::natives_in(ns, signature_reader, read_fxn_params_fn, fmt_type_fn) &&
           reader::native_params();
}

// The _msa readers' results on the native road: the header is cut and every
// type rewritten on the text in place, and only the final values are built.
// False when the road must be left; the caller then takes the host road.
bool read_header_native(nb::handle arguments, nb::handle module_L0_skeleton,
                        nb::handle current_module, bool args_only, MsaParts& out) {
    std::string_view text;
    if (!reader::latin1_view(arguments, text) || !native_header(args_only ? args_only_fn : full_fn))
        return false;
    const size_t at = text.find("->");
    std::string_view params, ret;
    if (args_only) {
        if (at != std::string_view::npos) return false;
        params = reader::strip_view(text);
    } else {
        if (at == std::string_view::npos || text.find("->", at + 2) != std::string_view::npos)
            return false;
        params = reader::strip_view(text.substr(0, at));
        ret = reader::strip_view(text.substr(at + 2));
    }
    host::ShortList<std::pair<std::string_view, std::string_view>> declarations;
    if (!reader::read_params_view(params, declarations)) return false;

    // Only texts are made until every type is read: making a list may start
    // the host's garbage collector, whose finalizers are host code.
    reader::TypeRewriter rewriter(current_module, module_L0_skeleton);
    std::string buffer;
    host::ShortList<nb::object> abs_types;
    for (size_t i = 0; i < declarations.size(); ++i) {
        buffer.clear();
        if (!rewriter.nested(declarations[i].second, buffer)) return false;
        abs_types.push_back(reader::latin1_str(buffer));
    }
    if (!args_only) {
        buffer.clear();
        if (!rewriter.nested(ret, buffer)) return false;
        out.return_type = reader::latin1_str(buffer);
    }
    const auto n = static_cast<Py_ssize_t>(declarations.size());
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

void bind(nb::handle module) { self.bind(module); }

// ---- function headers -----------------------------------------------------------------

nb::object resolve_func_type_from_arguments(nb::handle arguments) {
    std::vector<nb::object> pieces = split_header(arguments);
    if (pieces.size() != 2)
        bad_header("invalid fxn statement", "fxn statement must be formatted as:",
                   "fxn ({arguments}) -> {return_type}:", arguments);
    auto [fparam_ids, arg_types_zorva] = read_params(pieces[0]);
    return nb::make_tuple(fparam_ids, arg_types_zorva, pieces[1]);
}

nb::object resolve_args_only_func_type(nb::handle arguments) {
    std::vector<nb::object> pieces = split_header(arguments);
    if (pieces.size() != 1)
        bad_header("invalid fxn argument declaration", "arguments must be formatted as:",
                   "({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})",
                   arguments);
    auto [fparam_ids, arg_types_zorva] = read_params(pieces[0]);
    return nb::make_tuple(fparam_ids, arg_types_zorva);
}

namespace {

// The _msa readers on the host road: each callee looked up and called as the
// host would, and every value built on the way.
nb::object full_msa_host_road(nb::handle arguments, nb::handle module_L0_skeleton,
                              nb::handle current_module) {
    nb::object header = host::call_late(self, full_fn, resolve_func_type_from_arguments, arguments);
    auto parts = host::unpack<3>(header);
    nb::object arg_types = rewrite_all(parts[1], current_module, module_L0_skeleton);
    nb::object return_type = rewrite(parts[2], current_module, module_L0_skeleton);
    return nb::make_tuple(parts[0], arg_types, return_type);
}

nb::object args_only_msa_host_road(nb::handle arguments, nb::handle module_L0_skeleton,
                                   nb::handle current_module) {
    nb::object header = host::call_late(self, args_only_fn, resolve_args_only_func_type, arguments);
    auto [fparam_ids, arg_types_zorva] = host::unpack<2>(header);
    return nb::make_tuple(fparam_ids,
                          rewrite_all(arg_types_zorva, current_module, module_L0_skeleton));
}

}  // namespace

MsaParts func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                       nb::handle current_module) {
    MsaParts parts;
    if (read_header_native(arguments, module_L0_skeleton, current_module, false, parts))
        return parts;
    auto [ids, types, ret] =
        host::unpack<3>(full_msa_host_road(arguments, module_L0_skeleton, current_module));
    return {ids, types, ret};
}

MsaParts args_only_func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                 nb::handle current_module) {
    MsaParts parts;
    if (read_header_native(arguments, module_L0_skeleton, current_module, true, parts))
        return parts;
    auto [ids, types] =
        host::unpack<2>(args_only_msa_host_road(arguments, module_L0_skeleton, current_module));
    return {ids, types, {}};
}

nb::object resolve_func_type_from_arguments_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                                nb::handle current_module) {
    MsaParts native;
    if (read_header_native(arguments, module_L0_skeleton, current_module, false, native))
        return nb::make_tuple(native.fparam_ids, native.arg_types, native.return_type);
    return full_msa_host_road(arguments, module_L0_skeleton, current_module);
}

nb::object resolve_args_only_func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                           nb::handle current_module) {
    MsaParts native;
    if (read_header_native(arguments, module_L0_skeleton, current_module, true, native))
        return nb::make_tuple(native.fparam_ids, native.arg_types);
    return args_only_msa_host_road(arguments, module_L0_skeleton, current_module);
}

// ---- variable names ---------------------------------------------------------------------

bool is_valid_var_name(nb::handle var_name) {
    if (PyUnicode_Check(var_name.ptr())) {
        Text name(var_name);
        for (Py_ssize_t i = 0; i < name.size(); ++i)
            if (!is_name_char(name.cp(i))) return false;
        return true;
    }
    // Not a str: each item answers for itself, as the host's loop would ask it.
    nb::object iter = host::steal(PyObject_GetIter(var_name.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object c = nb::steal(raw);
        nb::object alnum = host::steal(PyObject_CallMethod(c.ptr(), "isalnum", nullptr));
        if (host::check(PyObject_IsTrue(alnum.ptr())) == 1) continue;
        nb::object same = host::steal(PyObject_RichCompare(c.ptr(), underscore.ptr(), Py_EQ));
        if (host::check(PyObject_IsTrue(same.ptr())) != 1) return false;
    }
    if (PyErr_Occurred()) host::raise_pending();
    return true;
}

}  // namespace zrv::core::signature_service
