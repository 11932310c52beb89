// outline_condenser: the front-end end to end.
//
// `read_relative_skeleton` has the module walk read a target and every module
// it reaches, inverts each module's import aliases, and condenses every class
// and function outline into the types that module itself writes. The module
// binds `json`, `kind_relator` and `outline_reader`; every call between its
// functions and into those modules is resolved through its namespace at call
// time, so patching any binding is seen by every caller.
#include "core/kind_relator.hpp"
#include "core/type_text.hpp"
#include "host/bind.hpp"
#include "host/index.hpp"
#include "host/late_bound.hpp"
#include "host/seq.hpp"

namespace nb = nanobind;
using namespace zrv;
using core::unpack2;

namespace {

constexpr const char* kModule = "lib_zrv_parse.outline_condenser";

host::Namespace g_ns;

// Module bindings.
host::Callee c_json{kModule, "json"};
host::Callee c_kind_relator{kModule, "kind_relator"};
host::Callee c_outline_reader{kModule, "outline_reader"};
// The module's own functions.
host::Callee c_select_reverse_imports_map{kModule, "select_reverse_imports_map"};
host::Callee c_map_rel_type{kModule, "map_rel_type"};
host::Callee c_condense_fxn{kModule, "condense_fxn"};
host::Callee c_condense_class{kModule, "condense_class"};
host::Callee c_read_relative_skeleton{kModule, "read_relative_skeleton"};
host::Callee c_p1{kModule, "p1"};
// Attributes of the bound modules.
host::Callee c_compute_relative_type{core::kind::kModuleName, "compute_relative_type"};
host::Callee c_reduce_rel_type{core::kind::kModuleName, "reduce_rel_type"};

// The record keys and attribute names the module reads and writes, interned
// once when the module is loaded and kept for the process lifetime.
struct Keys {
#define ZRV_KEY(name) PyObject* name = nullptr;
#define ZRV_KEYS(X)                                                                              \
    X(alias_map) X(arguments) X(classes) X(constructors) X(destructors) X(dumps) X(fparam_ids)   \
    X(functions) X(imports) X(imports_map) X(indent) X(inherits) X(members) X(print)             \
    X(return_type) X(select_code_skeletons) X(type)
    ZRV_KEYS(ZRV_KEY)
#undef ZRV_KEY

    void init() {
#define ZRV_INTERN(name) name = host::intern(#name);
        ZRV_KEYS(ZRV_INTERN)
#undef ZRV_INTERN
    }
};
Keys k;

// `mapping[name]`.
nb::object item(nb::handle mapping, PyObject* name) {
    return host::steal(PyObject_GetItem(mapping.ptr(), name));
}

// Keys that are empty or begin with "#" name nothing and are passed over:
// `len(k) == 0 or k[0] == "#"`, the length tested first.
bool skipped(nb::handle k) {
    PyObject* o = k.ptr();
    if (PyUnicode_CheckExact(o))
        return PyUnicode_GET_LENGTH(o) == 0 || PyUnicode_READ_CHAR(o, 0) == '#';
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) host::raise_pending();
    if (n == 0) return true;
    nb::object first = host::steal(PySequence_GetItem(o, 0));
    nb::object hash = core::ascii("#");
    return host::equals(first.ptr(), hash.ptr());
}

// Calls `fn(item)` for every item of the iterable `obj`, in order.
template <typename Fn>
void for_each(nb::handle obj, Fn&& fn) {
    nb::object iter = host::steal(PyObject_GetIter(obj.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) fn(nb::steal(raw));
    if (PyErr_Occurred()) host::raise_pending();
}

nb::object new_dict() { return host::steal(PyDict_New()); }
nb::object new_list() { return host::steal(PyList_New(0)); }
void set_item(nb::handle map, nb::handle k, nb::handle v) {
    host::check(PyObject_SetItem(map.ptr(), k.ptr(), v.ptr()));
}
void set_item(nb::handle map, PyObject* name, nb::handle v) {
    host::check(PyObject_SetItem(map.ptr(), name, v.ptr()));
}

// ---- late-bound calls ------------------------------------------------------

nb::object map_rel_type(nb::handle abs_type, nb::handle module_name, nb::handle reverse_imports_map);
nb::object condense_fxn(nb::handle fxn_def, nb::handle module_name, nb::handle reverse_imports_map);
nb::object condense_class(nb::handle class_def, nb::handle module_name,
                          nb::handle reverse_imports_map);
nb::object select_reverse_imports_map(nb::handle skeleton);
nb::object read_relative_skeleton(nb::handle target_module, nb::handle module_dir);
void p1();

nb::object call_map_rel_type(nb::handle type, nb::handle module_name, nb::handle rim) {
    return host::call_late(g_ns, c_map_rel_type, map_rel_type, type, module_name, rim);
}

// The walk, through the `outline_reader` binding.
nb::object select_code_skeletons(nb::handle target_module, nb::handle module_dir) {
    nb::object reader = nb::borrow(g_ns.lookup(c_outline_reader));
    nb::object fn = core::module_attr(reader.ptr(), k.select_code_skeletons);
    return host::call(fn.ptr(), {target_module.ptr(), module_dir.ptr()});
}

// ---- the module's functions ------------------------------------------------------

nb::object select_reverse_imports_map(nb::handle skeleton) {
    nb::object result = new_dict();
    for_each(skeleton, [&](nb::object module_name) {
        if (skipped(module_name)) return;
        nb::object inverse = new_dict();
        nb::object alias_map =
            item(item(host::steal(PyObject_GetItem(skeleton.ptr(), module_name.ptr())), k.imports),
                 k.alias_map);
        for_each(alias_map, [&](nb::object alias) {
            nb::object dotted = host::steal(PyObject_GetItem(alias_map.ptr(), alias.ptr()));
            set_item(inverse, dotted, alias);
        });
        set_item(result, module_name, inverse);
    });
    return result;
}

nb::object map_rel_type(nb::handle abs_type, nb::handle module_name, nb::handle reverse_imports_map) {
    nb::object relator = nb::borrow(g_ns.lookup(c_kind_relator));
    nb::object compute = core::module_attr(relator.ptr(), c_compute_relative_type.key());
    auto [target_module, type_name] =
        core::kind::dispatch_compute_relative_type(compute.ptr(), abs_type, module_name,
                                                   reverse_imports_map);
    // The binding is read again: computing the pair may have run host code.
    relator = nb::borrow(g_ns.lookup(c_kind_relator));
    nb::object reduce = core::module_attr(relator.ptr(), c_reduce_rel_type.key());
    return core::kind::dispatch_reduce_rel_type(reduce.ptr(), target_module, module_name, type_name,
                                                reverse_imports_map);
}

nb::object condense_fxn(nb::handle fxn_def, nb::handle module_name, nb::handle reverse_imports_map) {
    nb::object result = new_dict();
    set_item(result, k.fparam_ids, item(fxn_def, k.fparam_ids));
    nb::object arguments = new_list();
    for_each(item(fxn_def, k.arguments), [&](nb::object type) {
        core::append(arguments, call_map_rel_type(type, module_name, reverse_imports_map));
    });
    set_item(result, k.arguments, arguments);
    set_item(result, k.return_type,
             call_map_rel_type(item(fxn_def, k.return_type), module_name, reverse_imports_map));
    return result;
}

// [[name, rel_type], ...] for each parameter list of a constructor or destructor list.
nb::object condense_param_lists(nb::handle lists, nb::handle module_name, nb::handle rim) {
    nb::object out = new_list();
    for_each(lists, [&](nb::object params) {
        nb::object pairs = new_list();
        for_each(params, [&](nb::object entry) {
            auto [name, type] = unpack2(entry);
            nb::object pair = host::steal(PyList_New(2));
            nb::object rel = call_map_rel_type(type, module_name, rim);
            PyList_SET_ITEM(pair.ptr(), 0, name.release().ptr());
            PyList_SET_ITEM(pair.ptr(), 1, rel.release().ptr());
            core::append(pairs, pair);
        });
        core::append(out, pairs);
    });
    return out;
}

nb::object condense_class(nb::handle class_def, nb::handle module_name,
                          nb::handle reverse_imports_map) {
    nb::object result = new_dict();
    set_item(result, k.inherits, item(class_def, k.inherits));

    nb::object functions = new_dict();
    nb::object outline_functions = item(class_def, k.functions);
    for_each(outline_functions, [&](nb::object name) {
        if (skipped(name)) return;
        nb::object fxn_def = host::steal(PyObject_GetItem(outline_functions.ptr(), name.ptr()));
        nb::object condensed = host::call_late(g_ns, c_condense_fxn, condense_fxn, fxn_def,
                                               module_name, reverse_imports_map);
        set_item(functions, name, condensed);
    });
    set_item(result, k.functions, functions);

    nb::object members = new_dict();
    nb::object outline_members = item(class_def, k.members);
    for_each(outline_members, [&](nb::object name) {
        if (skipped(name)) return;
        nb::object member = host::steal(PyObject_GetItem(outline_members.ptr(), name.ptr()));
        nb::object entry = new_dict();
        set_item(entry, k.type, call_map_rel_type(item(member, k.type), module_name, reverse_imports_map));
        set_item(members, name, entry);
    });
    set_item(result, k.members, members);

    set_item(result, k.constructors,
             condense_param_lists(item(class_def, k.constructors), module_name, reverse_imports_map));
    set_item(result, k.destructors,
             condense_param_lists(item(class_def, k.destructors), module_name, reverse_imports_map));
    return result;
}

nb::object read_absolute_skeleton(nb::handle target_module, nb::handle module_dir) {
    return select_code_skeletons(target_module, module_dir);
}

// One module's classes or functions, condensed through `condense`.
template <typename Condense>
nb::object condense_entries(nb::handle entries, Condense&& condense) {
    nb::object out = new_dict();
    for_each(entries, [&](nb::object name) {
        if (skipped(name)) return;
        nb::object entry = host::steal(PyObject_GetItem(entries.ptr(), name.ptr()));
        set_item(out, name, condense(entry));
    });
    return out;
}

nb::object read_relative_skeleton(nb::handle target_module, nb::handle module_dir) {
    nb::object skeleton = select_code_skeletons(target_module, module_dir);
    nb::object rim =
        host::call_late(g_ns, c_select_reverse_imports_map, select_reverse_imports_map, skeleton);
    nb::object result = new_dict();
    for_each(skeleton, [&](nb::object module_name) {
        if (skipped(module_name)) return;
        nb::object outline = host::steal(PyObject_GetItem(skeleton.ptr(), module_name.ptr()));
        nb::object record = new_dict();
        set_item(record, k.imports_map, item(item(outline, k.imports), k.alias_map));
        set_item(record, k.classes, condense_entries(item(outline, k.classes), [&](nb::handle def) {
                     return host::call_late(g_ns, c_condense_class, condense_class, def,
                                            module_name, rim);
                 }));
        set_item(record, k.functions, condense_entries(item(outline, k.functions), [&](nb::handle def) {
                     return host::call_late(g_ns, c_condense_fxn, condense_fxn, def, module_name, rim);
                 }));
        set_item(result, module_name, record);
    });
    return result;
}

// The script entry's two fixed settings: the module `main` of the example
// program shipped inside this package, found beside the installed package
// (never relative to the working directory).
constexpr const char* kScriptTarget = "main";
constexpr const char* kExampleFolder = "example";

nb::object script_module_dir() {
    nb::object package = host::import("lib_zrv_parse");
    nb::object file = nb::getattr(package, "__file__");
    nb::object path = host::import("os.path");
    nb::object dir = nb::getattr(path, "dirname")(file);
    return nb::getattr(path, "join")(dir, kExampleFolder);
}

void p1() {
    nb::object target = core::ascii(kScriptTarget);
    nb::object module_dir = script_module_dir();
    nb::object skeleton =
        host::call_late(g_ns, c_read_relative_skeleton, read_relative_skeleton, target, module_dir);
    nb::object json = nb::borrow(g_ns.lookup(c_json));
    nb::object dumps = core::module_attr(json.ptr(), k.dumps);
    nb::object kwargs = new_dict();
    set_item(kwargs, k.indent, host::int_obj(4));
    nb::object args = nb::make_tuple(skeleton);
    nb::object text = host::steal(PyObject_Call(dumps.ptr(), args.ptr(), kwargs.ptr()));
    // `print` as the module's code finds it: its namespace, then the builtins.
    host::call(g_ns.lookup(k.print), {text.ptr()});
}

void main_entry() {
    PyObject* fn = g_ns.lookup(c_p1);
    if (c_p1.is_native(fn))
        p1();
    else
        host::call(fn, {});
}

using host::arg;

}  // namespace

NB_MODULE(outline_condenser, m) {
    k.init();
    g_ns.attach(m);
    m.attr("json") = host::import("json");
    m.attr("kind_relator") = host::import("lib_zrv_parse.helper.kind_relator");
    m.attr("outline_reader") = host::import("lib_zrv_parse.outline_reader");

    m.def("select_reverse_imports_map", &select_reverse_imports_map, arg("skeleton"));
    m.def("map_rel_type", &map_rel_type, arg("abs_type"), arg("module_name"),
          arg("reverse_imports_map"));
    m.def("condense_fxn", &condense_fxn, arg("fxn_def"), arg("module_name"),
          arg("reverse_imports_map"));
    m.def("condense_class", &condense_class, arg("class_def"), arg("module_name"),
          arg("reverse_imports_map"));
    m.def("read_absolute_skeleton", &read_absolute_skeleton, arg("target_module"),
          arg("module_dir"));
    m.def("read_relative_skeleton", &read_relative_skeleton, arg("target_module"),
          arg("module_dir"));
    m.def("p1", &p1);
    m.def("main", &main_entry);

    // Run as the host's main program, the module condenses its fixed target.
    if (nb::str(nb::getattr(m, "__name__")).equal(nb::str("__main__"))) main_entry();
}
