#include "core/signature_reader.hpp"

#include "core/kind_relator.hpp"
#include "core/text_scanner.hpp"
#include "core/type_text.hpp"
#include "host/recursion.hpp"

namespace zrv::core::signature_reader {

using host::Text;

namespace scanner = core::text_scanner;
using host::concat;
using host::Pair;
using type_text::TypeConstants;

namespace {

// ---- the module state -------------------------------------------------------------

host::Module self{kModuleName};
host::Key text_scanner{"text_scanner"};
host::Key kind_relator{"kind_relator"};
host::Key space{" "};
host::Key nothing{""};
host::Key imports{"imports"};
host::Key alias_map{"alias_map"};
host::Callee extract_id_var_tuple_fn{kModuleName, "extract_id_var_tuple"};
host::Callee read_fxn_params_fn{kModuleName, "read_fxn_params"};
host::Callee fmt_type_fn{kModuleName, "fmt_type_module_space_aware_module_L0_skeleton"};
host::Callee get_char_closure_fn{scanner::kModuleName, "get_char_closure"};
host::Callee resolve_map_type_fn{core::kind_relator::kModuleName, "resolve_map_type_L0_skeleton"};
host::Callee read_tuple_types_fn{core::kind_relator::kModuleName, "read_tuple_types_zorva_L0_skeleton"};
host::Callee read_args_ret_fn{core::kind_relator::kModuleName, "read_args_ret_from_fxn_zorva_type"};
TypeConstants::Sites constants{"lib_py_parse.utils.constants"};

Py_ssize_t get_char_closure(nb::handle s, Py_ssize_t index) {
    return host::dispatch(get_char_closure_fn, self.attr(text_scanner, get_char_closure_fn),
                          scanner::get_char_closure_at, s, index);
}

// ---- late-bound calls between the module's functions -----------------------------

Pair extract_parts(nb::handle S2);

Pair call_extract(nb::handle declaration) {
    return host::call_late(self, extract_id_var_tuple_fn, extract_parts, declaration);
}

nb::object rewrite(nb::handle part, nb::handle current_module, nb::handle module_L0_skeleton) {
    return host::call_late(self, fmt_type_fn, fmt_type_module_space_aware_module_L0_skeleton, part,
                           current_module, module_L0_skeleton);
}

// Each item of `items`, rewritten in order, joined with ", ".
nb::object rewrite_all(nb::handle items, nb::handle current_module, nb::handle module_L0_skeleton) {
    return host::join(", ", host::map_items(items, [&](nb::handle item) {
        return rewrite(item, current_module, module_L0_skeleton);
    }));
}

nb::object rewrite_map(const char* opener, nb::handle s1, nb::handle current_module,
                       nb::handle module_L0_skeleton) {
    auto [key_type, value_type] =
        host::dispatch(resolve_map_type_fn, self.attr(kind_relator, resolve_map_type_fn),
                       core::kind_relator::resolve_map_type_L0_skeleton, s1, module_L0_skeleton);
    nb::object key = rewrite(key_type, current_module, module_L0_skeleton);
    nb::object value = rewrite(value_type, current_module, module_L0_skeleton);
    return concat({opener, key, ", ", value, "]"});
}

// The four lines of a malformed declaration.
[[noreturn]] void bad_declaration(nb::handle S2) {
    nb::object lines = host::text_list(
        {host::ascii("invalid fxn argument declaration"), host::ascii("arguments must be formatted as:"),
         host::ascii("({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})"),
         concat({"input: ", S2})});
    host::raise_user_error(self, lines);
}

}  // namespace

void bind(nb::handle module) { self.bind(module); }

// ---- parameter lists ---------------------------------------------------------------

namespace {

// The two stripped parts of a declaration, or the error report.
Pair extract_parts(nb::handle S2) {
    if (!PyUnicode_Check(S2.ptr())) {
        // Not a str: split and strip through the value's own methods.
        nb::object pieces = host::steal(PyObject_CallMethod(S2.ptr(), "split", "s", ":"));
        nb::object stripped = host::steal(PyList_New(0));
        nb::object iter = host::steal(PyObject_GetIter(pieces.ptr()));
        while (PyObject* raw = PyIter_Next(iter.ptr())) {
            nb::object piece = nb::steal(raw);
            host::append(stripped, host::steal(PyObject_CallMethod(piece.ptr(), "strip", nullptr)));
        }
        if (PyErr_Occurred()) host::raise_pending();
        if (PyList_GET_SIZE(stripped.ptr()) != 2) bad_declaration(S2);
        return host::from_host<Pair>(stripped);
    }
    Text s(S2, "S2");
    const Py_ssize_t colon = PyUnicode_FindChar(S2.ptr(), ':', 0, s.size(), 1);
    if (colon < 0 || PyUnicode_FindChar(S2.ptr(), ':', colon + 1, s.size(), 1) >= 0) bad_declaration(S2);
    nb::object name = s.slice(0, colon), type = s.slice(colon + 1, s.size());
    return {host::strip(Text(name)), host::strip(Text(type))};
}

}  // namespace

nb::object extract_id_var_tuple(nb::handle S2) {
    auto [name, type] = extract_parts(S2);
    return host::text_list({name, type});
}

Pair read_fxn_params(nb::handle arg_str) {
    Text whole(arg_str, "arg_str");
    nb::object interior_obj = whole.slice(1, -1);
    Text interior(interior_obj);
    nb::object fparam_ids = host::steal(PyList_New(0));
    nb::object arg_types_zorva = host::steal(PyList_New(0));
    if (interior.size() == 0) return {fparam_ids, arg_types_zorva};

    auto read_declaration = [&](Py_ssize_t begin, Py_ssize_t end) {
        auto [name, type] = call_extract(interior.slice(begin, end));
        host::append(fparam_ids, name);
        host::append(arg_types_zorva, type);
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
    nb::object s1_obj = host::replace(input_zorva_type, space, nothing);
    Text s1(s1_obj, "input_zorva_type");
    TypeConstants type_constants = TypeConstants::fetch(self, constants);

    if (type_constants.is_primitive(s1)) return s1_obj;
    if (type_constants.has_ext_prefix(s1)) return s1_obj;
    if (s1.slice_equals(0, 4, "vec[")) {
        nb::object item = rewrite(s1.slice(4, -1), current_module, module_L0_skeleton);
        return concat({"vec[", item, "]"});
    }
    if (s1.slice_equals(0, 5, "hmap[")) return rewrite_map("hmap[", s1_obj, current_module, module_L0_skeleton);
    if (s1.slice_equals(0, 5, "smap[")) return rewrite_map("smap[", s1_obj, current_module, module_L0_skeleton);
    if (s1.slice_equals(0, 5, "tupl[")) {
        nb::object members =
            host::dispatch(read_tuple_types_fn, self.attr(kind_relator, read_tuple_types_fn),
                           core::kind_relator::read_tuple_types_zorva_L0_skeleton, s1_obj, module_L0_skeleton);
        return concat({"tupl[", rewrite_all(members, current_module, module_L0_skeleton), "]"});
    }
    if (s1.slice_equals(0, 4, "fxn[")) {
        auto [arg_types, return_type] =
            host::dispatch(read_args_ret_fn, self.attr(kind_relator, read_args_ret_fn),
                           core::kind_relator::read_args_ret_from_fxn_zorva_type, s1_obj);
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
        nb::object pieces = host::steal(PyUnicode_Split(s1_obj.ptr(), host::ascii(".").ptr(), -1));
        host::unpack<2>(pieces);
    }
    nb::object module_alias = s1.slice(0, dot), class_name = s1.slice(dot + 1, n);
    nb::object import_info = host::steal(PyObject_GetItem(module_L0_skeleton.ptr(), imports));
    nb::object aliases = host::steal(PyObject_GetItem(import_info.ptr(), alias_map));
    nb::object module = host::steal(PyObject_GetItem(aliases.ptr(), module_alias.ptr()));
    return concat({module, "|", class_name});
}

}  // namespace zrv::core::signature_reader
