#include "core/signature_service.hpp"

#include <vector>

#include "core/signature_reader.hpp"
#include "core/type_text.hpp"

namespace zrv::core::service {

using host::Text;

namespace {

// ---- the module namespace and its callees -------------------------------------

host::Namespace g_ns;

host::Callee c_signature_reader{kModuleName, "signature_reader"};
host::Callee c_exceptions{kModuleName, "exceptions"};
host::Callee c_full{kModuleName, "resolve_func_type_from_arguments"};
host::Callee c_args_only{kModuleName, "resolve_args_only_func_type"};
host::Callee c_full_msa{kModuleName, "resolve_func_type_from_arguments_msa"};
host::Callee c_args_only_msa{kModuleName, "resolve_args_only_func_type_msa"};
host::Callee c_is_valid_var_name{kModuleName, "is_valid_var_name"};

host::Namespace& ns() {
    if (!g_ns.attached()) g_ns.attach(kModuleName);
    return g_ns;
}

PyObject* lookup(host::Callee& callee) { return ns().lookup(callee); }

// signature_reader.<name>, found now.
nb::object reader_fn(PyObject* name) { return module_attr(lookup(c_signature_reader), name); }

// ---- the header split -------------------------------------------------------------

// `[x.strip() for x in arguments.split("->")]`.
std::vector<nb::object> split_header(nb::handle arguments) {
    static PyObject* arrow = host::intern("->");
    std::vector<nb::object> pieces;
    if (PyUnicode_Check(arguments.ptr())) {
        Text text(arguments);
        Py_ssize_t begin = 0;
        for (;;) {
            Py_ssize_t at = text.find(arrow, begin);
            Py_ssize_t end = at < 0 ? text.size() : at;
            pieces.push_back(strip(Text(text.slice(begin, end))));
            if (at < 0) break;
            begin = at + 2;
        }
        return pieces;
    }
    // Not a str: split and strip through the value's own methods.
    nb::object parts = host::steal(PyObject_CallMethod(arguments.ptr(), "split", "O", arrow));
    nb::object iter = host::steal(PyObject_GetIter(parts.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object piece = nb::steal(raw);
        pieces.push_back(host::steal(PyObject_CallMethod(piece.ptr(), "strip", nullptr)));
    }
    if (PyErr_Occurred()) host::raise_pending();
    return pieces;
}

[[noreturn]] void bad_header(const char* first, const char* second, const char* form, nb::handle arguments) {
    nb::object lines = text_list({ascii(first), ascii(second), ascii(form), concat({"input: ", arguments})});
    raise_user_error(ns(), c_exceptions.key(), lines);
}

// signature_reader.read_fxn_params(text), unpacked.
std::pair<nb::object, nb::object> read_params(nb::handle text) {
    nb::object fn = reader_fn(signature::name_read_fxn_params());
    return signature::dispatch_read_fxn_params(fn.ptr(), text);
}

// signature_reader.fmt_type_module_space_aware_module_L0_skeleton(type, ...).
nb::object rewrite(nb::handle type, nb::handle current_module, nb::handle module_L0_skeleton) {
    nb::object fn = reader_fn(signature::name_fmt_type());
    return signature::dispatch_fmt_type(fn.ptr(), type, current_module, module_L0_skeleton);
}

// A new list of every type of `types`, rewritten in order.
nb::object rewrite_all(nb::handle types, nb::handle current_module, nb::handle module_L0_skeleton) {
    nb::object out = host::steal(PyList_New(0));
    nb::object iter = host::steal(PyObject_GetIter(types.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object type = nb::steal(raw);
        append(out, rewrite(type, current_module, module_L0_skeleton));
    }
    if (PyErr_Occurred()) host::raise_pending();
    return out;
}

bool is_name_char(host::cp_t c) { return Py_UNICODE_ISALNUM(c) || c == '_'; }

}  // namespace

void bind(nb::handle module) { g_ns.attach(module); }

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
                   "({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})", arguments);
    auto [fparam_ids, arg_types_zorva] = read_params(pieces[0]);
    return nb::make_tuple(fparam_ids, arg_types_zorva);
}

nb::object resolve_func_type_from_arguments_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                                nb::handle current_module) {
    PyObject* fn = lookup(c_full);
    nb::object header = c_full.is_native(fn) ? resolve_func_type_from_arguments(arguments)
                                             : host::call(fn, {arguments.ptr()});
    auto parts = host::unpack<3>(header);
    nb::object arg_types = rewrite_all(parts[1], current_module, module_L0_skeleton);
    nb::object return_type = rewrite(parts[2], current_module, module_L0_skeleton);
    return nb::make_tuple(parts[0], arg_types, return_type);
}

nb::object resolve_args_only_func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                           nb::handle current_module) {
    PyObject* fn = lookup(c_args_only);
    nb::object header = c_args_only.is_native(fn) ? resolve_args_only_func_type(arguments)
                                                  : host::call(fn, {arguments.ptr()});
    auto [fparam_ids, arg_types_zorva] = unpack2(header);
    return nb::make_tuple(fparam_ids, rewrite_all(arg_types_zorva, current_module, module_L0_skeleton));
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
    static PyObject* underscore = host::intern("_");
    nb::object iter = host::steal(PyObject_GetIter(var_name.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object c = nb::steal(raw);
        nb::object alnum = host::steal(PyObject_CallMethod(c.ptr(), "isalnum", nullptr));
        if (host::check(PyObject_IsTrue(alnum.ptr())) == 1) continue;
        nb::object same = host::steal(PyObject_RichCompare(c.ptr(), underscore, Py_EQ));
        if (host::check(PyObject_IsTrue(same.ptr())) != 1) return false;
    }
    if (PyErr_Occurred()) host::raise_pending();
    return true;
}

// ---- entry points for other modules ---------------------------------------------------------

nb::object dispatch_resolve_func_type_from_arguments_msa(PyObject* fn, nb::handle arguments,
                                                         nb::handle module_L0_skeleton,
                                                         nb::handle current_module) {
    if (c_full_msa.is_native(fn))
        return resolve_func_type_from_arguments_msa(arguments, module_L0_skeleton, current_module);
    return host::call(fn, {arguments.ptr(), module_L0_skeleton.ptr(), current_module.ptr()});
}

nb::object dispatch_resolve_args_only_func_type_msa(PyObject* fn, nb::handle arguments,
                                                    nb::handle module_L0_skeleton,
                                                    nb::handle current_module) {
    if (c_args_only_msa.is_native(fn))
        return resolve_args_only_func_type_msa(arguments, module_L0_skeleton, current_module);
    return host::call(fn, {arguments.ptr(), module_L0_skeleton.ptr(), current_module.ptr()});
}

bool dispatch_is_valid_var_name(PyObject* fn, nb::handle var_name) {
    if (c_is_valid_var_name.is_native(fn)) return is_valid_var_name(var_name);
    nb::object r = host::call(fn, {var_name.ptr()});
    return host::check(PyObject_IsTrue(r.ptr())) == 1;
}

}  // namespace zrv::core::service
