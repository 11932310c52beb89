#include "core/kind_relator.hpp"

#include "core/text_scanner.hpp"
#include "core/type_text.hpp"
#include "host/recursion.hpp"

namespace zrv::core::kind {

using host::Text;

namespace {

// ---- the module namespace and its callees -------------------------------------

host::Namespace g_ns;

host::Callee c_text_scanner{kModuleName, "text_scanner"};
host::Callee c_exceptions{kModuleName, "exceptions"};
host::Callee c_reduce_rel_type{kModuleName, "reduce_rel_type"};
host::Callee c_compute_relative_type{kModuleName, "compute_relative_type"};
host::Callee c_resolve_map{kModuleName, "resolve_map_type_L0_skeleton"};
host::Callee c_read_tuple{kModuleName, "read_tuple_types_zorva_L0_skeleton"};
host::Callee c_read_args_ret{kModuleName, "read_args_ret_from_fxn_zorva_type"};

TypeConstants::Sites g_constants{{kModuleName, "constants"},
                                 {"lib_zrv_parse.utils.constants", "select_item_prefix"},
                                 {"lib_zrv_parse.utils.constants", "select_primitives"}};

// text_scanner's functions, found as attributes of the `text_scanner` binding.
PyObject* k_read_delimited_types = nullptr;
PyObject* k_get_char_closure = nullptr;

host::Namespace& ns() {
    if (!g_ns.attached()) g_ns.attach(kModuleName);
    return g_ns;
}

PyObject* lookup(host::Callee& callee) { return ns().lookup(callee); }

// text_scanner.<name>, found now.
nb::object scanner_fn(PyObject*& key, const char* name) {
    if (!key) key = host::intern(name);
    return module_attr(lookup(c_text_scanner), key);
}

nb::object read_delimited_types(nb::handle type_str) {
    nb::object fn = scanner_fn(k_read_delimited_types, "read_delimited_types");
    return scanner::dispatch_read_delimited_types(fn.ptr(), type_str);
}

Py_ssize_t get_char_closure(nb::handle s, Py_ssize_t index) {
    nb::object fn = scanner_fn(k_get_char_closure, "get_char_closure");
    return scanner::dispatch_get_char_closure(fn.ptr(), s, index);
}

// ["invalid type declaration", detail + text], reported through the error service.
[[noreturn]] void empty_type(const char* detail, nb::handle text) {
    nb::object lines = text_list({ascii("invalid type declaration"), concat({detail, text})});
    raise_user_error(ns(), c_exceptions.key(), lines);
}

// ---- late-bound calls between the module's functions -----------------------------

Pair call_compute(nb::handle abs_type, nb::handle current_module, nb::handle reverse_imports_map) {
    return dispatch_compute_relative_type(lookup(c_compute_relative_type), abs_type, current_module,
                                          reverse_imports_map);
}

nb::object call_reduce(const Pair& pair, nb::handle current_module, nb::handle reverse_imports_map) {
    return dispatch_reduce_rel_type(lookup(c_reduce_rel_type), pair.first, current_module, pair.second,
                                    reverse_imports_map);
}

// One part of a constructor, rewritten as `current_module` writes it.
nb::object rewrite_part(nb::handle part, nb::handle current_module, nb::handle reverse_imports_map) {
    Pair pair = call_compute(part, current_module, reverse_imports_map);
    return call_reduce(pair, current_module, reverse_imports_map);
}

// Each item of `items`, rewritten in order, joined with ", ".
nb::object rewrite_all(nb::handle items, nb::handle current_module, nb::handle reverse_imports_map) {
    nb::object out = host::steal(PyList_New(0));
    nb::object iter = host::steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        append(out, rewrite_part(item, current_module, reverse_imports_map));
    }
    if (PyErr_Occurred()) host::raise_pending();
    return join(", ", out);
}

// The two parts of a map type, each computed, then each reduced.
nb::object rewrite_map(const char* opener, const Text& s1, nb::handle current_module,
                       nb::handle reverse_imports_map) {
    Pair parts = dispatch_resolve_map_type(lookup(c_resolve_map), s1.object(), reverse_imports_map);
    Pair key = call_compute(parts.first, current_module, reverse_imports_map);
    Pair value = call_compute(parts.second, current_module, reverse_imports_map);
    nb::object key_text = call_reduce(key, current_module, reverse_imports_map);
    nb::object value_text = call_reduce(value, current_module, reverse_imports_map);
    return concat({opener, key_text, ", ", value_text, "]"});
}

}  // namespace

void bind(nb::handle module) { g_ns.attach(module); }

PyObject* name_resolve_map_type() { return c_resolve_map.key(); }
PyObject* name_read_tuple_types() { return c_read_tuple.key(); }
PyObject* name_read_args_ret() { return c_read_args_ret.key(); }

// ---- relative type text --------------------------------------------------------------

nb::object reduce_rel_type(nb::handle target_module, nb::handle current_module, nb::handle rel_type,
                           nb::handle reverse_imports_map) {
    if (!not_equal(target_module, current_module)) return nb::borrow(rel_type);
    nb::object imports = host::steal(PyObject_GetItem(reverse_imports_map.ptr(), current_module.ptr()));
    nb::object import_alias = host::steal(PyObject_GetItem(imports.ptr(), target_module.ptr()));
    nb::object alias_text = format(import_alias);
    nb::object type_text = format(rel_type);
    return concat({alias_text, ".", type_text});
}

Pair compute_relative_type(nb::handle abs_type, nb::handle current_module, nb::handle reverse_imports_map) {
    host::RecursionGuard guard(" in compute_relative_type");
    nb::object s1_obj = replace(abs_type, " ", "");
    Text s1(s1_obj, "abs_type");
    TypeConstants constants = TypeConstants::fetch(ns(), g_constants);
    nb::object current = nb::borrow(current_module);

    if (constants.is_primitive(s1)) return {current, s1_obj};
    if (constants.has_ext_prefix(s1)) return {current, s1_obj};
    if (s1.slice_equals(0, 4, "vec[")) {
        nb::object item_type = s1.slice(4, -1);
        nb::object item = rewrite_part(item_type, current_module, reverse_imports_map);
        return {current, concat({"vec[", item, "]"})};
    }
    if (s1.slice_equals(0, 5, "hmap["))
        return {current, rewrite_map("hmap[", s1, current_module, reverse_imports_map)};
    if (s1.slice_equals(0, 5, "smap["))
        return {current, rewrite_map("smap[", s1, current_module, reverse_imports_map)};
    if (s1.slice_equals(0, 5, "tupl[")) {
        nb::object members = dispatch_read_tuple_types(lookup(c_read_tuple), s1_obj, reverse_imports_map);
        nb::object joined = rewrite_all(members, current_module, reverse_imports_map);
        return {current, concat({"tupl[", joined, "]"})};
    }
    if (s1.slice_equals(0, 4, "fxn[")) {
        Pair parts = dispatch_read_args_ret(lookup(c_read_args_ret), s1_obj);
        nb::object params = rewrite_all(parts.first, current_module, reverse_imports_map);
        nb::object ret = rewrite_part(parts.second, current_module, reverse_imports_map);
        return {current, concat({"fxn[[", params, "], ", ret, "]"})};
    }
    const Py_ssize_t bar = PyUnicode_FindChar(s1_obj.ptr(), '|', 0, s1.size(), 1);
    if (bar >= 0) {
        const Py_ssize_t second = PyUnicode_FindChar(s1_obj.ptr(), '|', bar + 1, s1.size(), 1);
        if (second >= 0) host::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        return {s1.slice(0, bar), s1.slice(bar + 1, s1.size())};
    }
    if (PyUnicode_FindChar(s1_obj.ptr(), '.', 0, s1.size(), 1) < 0) return {current, s1_obj};
    nb::object message = concat({"could not parse type: ", abs_type});
    PyErr_SetObject(PyExc_Exception, message.ptr());
    host::raise_pending();
}

// ---- constructor readers ----------------------------------------------------------------

Pair resolve_map_type_L0_skeleton(nb::handle zorva_map_type, nb::handle) {
    Text as_passed(zorva_map_type, "zorva_map_type");
    host::host_assert(as_passed.slice_equals(0, 5, "hmap[") || as_passed.slice_equals(0, 5, "smap["));
    nb::object s1_obj = replace(zorva_map_type, " ", "");
    Text s1(s1_obj);
    nb::object parts = read_delimited_types(s1.slice(5, -1));
    if (!host::assertions_disabled()) host::host_assert(host::check(PyObject_Size(parts.ptr())) == 2);
    return unpack2(parts);
}

nb::object read_tuple_types_zorva_L0_skeleton(nb::handle ws_removed_zorva_tuple_type, nb::handle) {
    nb::object s1_obj = replace(ws_removed_zorva_tuple_type, " ", "");
    Text s1(s1_obj, "ws_removed_zorva_tuple_type");
    nb::object interior = s1.slice(5, -1);
    if (PyUnicode_GET_LENGTH(interior.ptr()) == 0) empty_type("empty tuple not allowed: ", s1_obj);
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

// ---- entry points for other modules ---------------------------------------------------------

nb::object dispatch_reduce_rel_type(PyObject* fn, nb::handle target_module, nb::handle current_module,
                                    nb::handle rel_type, nb::handle reverse_imports_map) {
    if (c_reduce_rel_type.is_native(fn))
        return reduce_rel_type(target_module, current_module, rel_type, reverse_imports_map);
    return host::call(fn, {target_module.ptr(), current_module.ptr(), rel_type.ptr(),
                           reverse_imports_map.ptr()});
}

Pair dispatch_compute_relative_type(PyObject* fn, nb::handle abs_type, nb::handle current_module,
                                    nb::handle reverse_imports_map) {
    if (c_compute_relative_type.is_native(fn))
        return compute_relative_type(abs_type, current_module, reverse_imports_map);
    return unpack2(host::call(fn, {abs_type.ptr(), current_module.ptr(), reverse_imports_map.ptr()}));
}

Pair dispatch_resolve_map_type(PyObject* fn, nb::handle text, nb::handle L0_skeleton) {
    if (c_resolve_map.is_native(fn)) return resolve_map_type_L0_skeleton(text, L0_skeleton);
    return unpack2(host::call(fn, {text.ptr(), L0_skeleton.ptr()}));
}

nb::object dispatch_read_tuple_types(PyObject* fn, nb::handle text, nb::handle L0_skeleton) {
    if (c_read_tuple.is_native(fn)) return read_tuple_types_zorva_L0_skeleton(text, L0_skeleton);
    return host::call(fn, {text.ptr(), L0_skeleton.ptr()});
}

Pair dispatch_read_args_ret(PyObject* fn, nb::handle text) {
    if (c_read_args_ret.is_native(fn)) return read_args_ret_from_fxn_zorva_type(text);
    return unpack2(host::call(fn, {text.ptr()}));
}

}  // namespace zrv::core::kind
