#include "core/signature_reader.hpp"

#include "core/kind_relator.hpp"
#include "core/text_scanner.hpp"
#include "core/type_text.hpp"
#include "host/recursion.hpp"

namespace zrv::core::signature {

using host::Text;

namespace {

// ---- the module namespace and its callees -------------------------------------

host::Namespace g_ns;

host::Callee c_exceptions{kModuleName, "exceptions"};
host::Callee c_text_scanner{kModuleName, "text_scanner"};
host::Callee c_kind_relator{kModuleName, "kind_relator"};
host::Callee c_extract_id_var_tuple{kModuleName, "extract_id_var_tuple"};
host::Callee c_read_fxn_params{kModuleName, "read_fxn_params"};
host::Callee c_fmt_type{kModuleName, "fmt_type_module_space_aware_module_L0_skeleton"};

TypeConstants::Sites g_constants{{kModuleName, "constants"},
                                 {"lib_py_parse.utils.constants", "select_item_prefix"},
                                 {"lib_py_parse.utils.constants", "select_primitives"}};

PyObject* k_get_char_closure = nullptr;

host::Namespace& ns() {
    if (!g_ns.attached()) g_ns.attach(kModuleName);
    return g_ns;
}

PyObject* lookup(host::Callee& callee) { return ns().lookup(callee); }

// kind_relator.<name>, found now.
nb::object kind_fn(PyObject* name) { return module_attr(lookup(c_kind_relator), name); }

Py_ssize_t get_char_closure(nb::handle s, Py_ssize_t index) {
    if (!k_get_char_closure) k_get_char_closure = host::intern("get_char_closure");
    nb::object fn = module_attr(lookup(c_text_scanner), k_get_char_closure);
    return scanner::dispatch_get_char_closure(fn.ptr(), s, index);
}

// ---- late-bound calls between the module's functions -----------------------------

std::pair<nb::object, nb::object> extract_parts(nb::handle S2);

std::pair<nb::object, nb::object> call_extract(nb::handle declaration) {
    PyObject* fn = lookup(c_extract_id_var_tuple);
    if (c_extract_id_var_tuple.is_native(fn)) return extract_parts(declaration);
    return unpack2(host::call(fn, {declaration.ptr()}));
}

nb::object rewrite(nb::handle part, nb::handle current_module, nb::handle module_L0_skeleton) {
    return dispatch_fmt_type(lookup(c_fmt_type), part, current_module, module_L0_skeleton);
}

// Each item of `items`, rewritten in order, joined with ", ".
nb::object rewrite_all(nb::handle items, nb::handle current_module, nb::handle module_L0_skeleton) {
    nb::object out = host::steal(PyList_New(0));
    nb::object iter = host::steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        append(out, rewrite(item, current_module, module_L0_skeleton));
    }
    if (PyErr_Occurred()) host::raise_pending();
    return join(", ", out);
}

nb::object rewrite_map(const char* opener, nb::handle s1, nb::handle current_module,
                       nb::handle module_L0_skeleton) {
    nb::object fn = kind_fn(kind::name_resolve_map_type());
    auto [key_type, value_type] = kind::dispatch_resolve_map_type(fn.ptr(), s1, module_L0_skeleton);
    nb::object key = rewrite(key_type, current_module, module_L0_skeleton);
    nb::object value = rewrite(value_type, current_module, module_L0_skeleton);
    return concat({opener, key, ", ", value, "]"});
}

// The four lines of a malformed declaration.
[[noreturn]] void bad_declaration(nb::handle S2) {
    nb::object lines = text_list({ascii("invalid fxn argument declaration"), ascii("arguments must be formatted as:"),
                                  ascii("({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})"),
                                  concat({"input: ", S2})});
    raise_user_error(ns(), c_exceptions.key(), lines);
}

}  // namespace

void bind(nb::handle module) { g_ns.attach(module); }

PyObject* name_read_fxn_params() { return c_read_fxn_params.key(); }
PyObject* name_fmt_type() { return c_fmt_type.key(); }

// ---- parameter lists ---------------------------------------------------------------

namespace {

// The two stripped parts of a declaration, or the error report.
std::pair<nb::object, nb::object> extract_parts(nb::handle S2) {
    if (!PyUnicode_Check(S2.ptr())) {
        // Not a str: split and strip through the value's own methods.
        nb::object pieces = host::steal(PyObject_CallMethod(S2.ptr(), "split", "s", ":"));
        nb::object stripped = host::steal(PyList_New(0));
        nb::object iter = host::steal(PyObject_GetIter(pieces.ptr()));
        while (PyObject* raw = PyIter_Next(iter.ptr())) {
            nb::object piece = nb::steal(raw);
            append(stripped, host::steal(PyObject_CallMethod(piece.ptr(), "strip", nullptr)));
        }
        if (PyErr_Occurred()) host::raise_pending();
        if (PyList_GET_SIZE(stripped.ptr()) != 2) bad_declaration(S2);
        return unpack2(stripped);
    }
    Text s(S2, "S2");
    const Py_ssize_t colon = PyUnicode_FindChar(S2.ptr(), ':', 0, s.size(), 1);
    if (colon < 0 || PyUnicode_FindChar(S2.ptr(), ':', colon + 1, s.size(), 1) >= 0) bad_declaration(S2);
    nb::object name = s.slice(0, colon), type = s.slice(colon + 1, s.size());
    return {strip(Text(name)), strip(Text(type))};
}

}  // namespace

nb::object extract_id_var_tuple(nb::handle S2) {
    auto [name, type] = extract_parts(S2);
    return text_list({name, type});
}

std::pair<nb::object, nb::object> read_fxn_params(nb::handle arg_str) {
    Text whole(arg_str, "arg_str");
    nb::object interior_obj = whole.slice(1, -1);
    Text interior(interior_obj);
    nb::object fparam_ids = host::steal(PyList_New(0));
    nb::object arg_types_zorva = host::steal(PyList_New(0));
    if (interior.size() == 0) return {fparam_ids, arg_types_zorva};

    auto read_declaration = [&](Py_ssize_t begin, Py_ssize_t end) {
        auto [name, type] = call_extract(interior.slice(begin, end));
        append(fparam_ids, name);
        append(arg_types_zorva, type);
    };
    Py_ssize_t i1 = 0, index = 0;
    while (index < interior.size()) {
        const host::cp_t c = interior.at(index);
        if (c == '[') {
            index = get_char_closure(interior_obj, index + 1);
            continue;
        }
        if (c == ',') {
            read_declaration(i1, index);
            i1 = index + 1;
        }
        ++index;
    }
    if (i1 < index) read_declaration(i1, PY_SSIZE_T_MAX);
    return {fparam_ids, arg_types_zorva};
}

// ---- absolute type text ---------------------------------------------------------------

nb::object fmt_type_module_space_aware_module_L0_skeleton(nb::handle input_zorva_type,
                                                          nb::handle current_module,
                                                          nb::handle module_L0_skeleton) {
    host::RecursionGuard guard(" in fmt_type_module_space_aware_module_L0_skeleton");
    nb::object s1_obj = replace(input_zorva_type, " ", "");
    Text s1(s1_obj, "input_zorva_type");
    TypeConstants constants = TypeConstants::fetch(ns(), g_constants);

    if (constants.is_primitive(s1)) return s1_obj;
    if (constants.has_ext_prefix(s1)) return s1_obj;
    if (s1.slice_equals(0, 4, "vec[")) {
        nb::object item = rewrite(s1.slice(4, -1), current_module, module_L0_skeleton);
        return concat({"vec[", item, "]"});
    }
    if (s1.slice_equals(0, 5, "hmap[")) return rewrite_map("hmap[", s1_obj, current_module, module_L0_skeleton);
    if (s1.slice_equals(0, 5, "smap[")) return rewrite_map("smap[", s1_obj, current_module, module_L0_skeleton);
    if (s1.slice_equals(0, 5, "tupl[")) {
        nb::object fn = kind_fn(kind::name_read_tuple_types());
        nb::object members = kind::dispatch_read_tuple_types(fn.ptr(), s1_obj, module_L0_skeleton);
        return concat({"tupl[", rewrite_all(members, current_module, module_L0_skeleton), "]"});
    }
    if (s1.slice_equals(0, 4, "fxn[")) {
        nb::object fn = kind_fn(kind::name_read_args_ret());
        auto [arg_types, return_type] = kind::dispatch_read_args_ret(fn.ptr(), s1_obj);
        nb::object params = rewrite_all(arg_types, current_module, module_L0_skeleton);
        nb::object ret = rewrite(return_type, current_module, module_L0_skeleton);
        return concat({"fxn[[", params, "], ", ret, "]"});
    }
    const Py_ssize_t n = s1.size();
    if (PyUnicode_FindChar(s1_obj.ptr(), '|', 0, n, 1) >= 0) return s1_obj;
    const Py_ssize_t dot = PyUnicode_FindChar(s1_obj.ptr(), '.', 0, n, 1);
    if (dot < 0) return concat({current_module, "|", s1_obj});
    if (PyUnicode_FindChar(s1_obj.ptr(), '.', dot + 1, n, 1) >= 0) {
        // More than two pieces: the assertion fails, or without assertions the unpacking.
        host::host_assert(false);
        host::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    nb::object module_alias = s1.slice(0, dot), class_name = s1.slice(dot + 1, n);
    static PyObject* k_imports = host::intern("imports");
    static PyObject* k_alias_map = host::intern("alias_map");
    nb::object imports = host::steal(PyObject_GetItem(module_L0_skeleton.ptr(), k_imports));
    nb::object alias_map = host::steal(PyObject_GetItem(imports.ptr(), k_alias_map));
    nb::object module = host::steal(PyObject_GetItem(alias_map.ptr(), module_alias.ptr()));
    return concat({module, "|", class_name});
}

// ---- entry points for other modules ---------------------------------------------------------

std::pair<nb::object, nb::object> dispatch_read_fxn_params(PyObject* fn, nb::handle arg_str) {
    if (c_read_fxn_params.is_native(fn)) return read_fxn_params(arg_str);
    return unpack2(host::call(fn, {arg_str.ptr()}));
}

nb::object dispatch_fmt_type(PyObject* fn, nb::handle input_zorva_type, nb::handle current_module,
                             nb::handle module_L0_skeleton) {
    if (c_fmt_type.is_native(fn))
        return fmt_type_module_space_aware_module_L0_skeleton(input_zorva_type, current_module,
                                                              module_L0_skeleton);
    return host::call(fn, {input_zorva_type.ptr(), current_module.ptr(), module_L0_skeleton.ptr()});
}

}  // namespace zrv::core::signature
