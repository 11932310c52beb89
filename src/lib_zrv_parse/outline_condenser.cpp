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
#include "host/module_state.hpp"
#include "host/seq.hpp"

namespace nb = nanobind;
using namespace zrv;

namespace {

constexpr const char* kModule = "lib_zrv_parse.outline_condenser";

host::Module self{kModule};
// The module's own functions.
host::Callee c_select_reverse_imports_map{kModule, "select_reverse_imports_map"};
host::Callee c_map_rel_type{kModule, "map_rel_type"};
host::Callee c_condense_fxn{kModule, "condense_fxn"};
host::Callee c_condense_class{kModule, "condense_class"};
host::Callee c_read_relative_skeleton{kModule, "read_relative_skeleton"};
host::Callee c_p1{kModule, "p1"};
// Attributes of the bound modules.
host::Callee c_compute_relative_type{core::kind_relator::kModuleName, "compute_relative_type"};
host::Callee c_reduce_rel_type{core::kind_relator::kModuleName, "reduce_rel_type"};

// The module bindings, record keys and attribute names the module reads and writes.
namespace key {
host::Key json{"json"};
host::Key kind_relator{"kind_relator"};
host::Key outline_reader{"outline_reader"};
host::Key alias_map{"alias_map"};
host::Key arguments{"arguments"};
host::Key classes{"classes"};
host::Key constructors{"constructors"};
host::Key destructors{"destructors"};
host::Key dumps{"dumps"};
host::Key fparam_ids{"fparam_ids"};
host::Key functions{"functions"};
host::Key imports{"imports"};
host::Key imports_map{"imports_map"};
host::Key indent{"indent"};
host::Key inherits{"inherits"};
host::Key members{"members"};
host::Key print{"print"};
host::Key return_type{"return_type"};
host::Key select_code_skeletons{"select_code_skeletons"};
host::Key type{"type"};
host::Key hash{"#"};
}  // namespace key

// `mapping[name]`.
nb::object item(nb::handle mapping, PyObject* name) {
    return host::steal(PyObject_GetItem(mapping.ptr(), name));
}

// Keys that are empty or begin with "#" name nothing and are passed over:
// `len(k) == 0 or k[0] == "#"`, the length tested first.
bool skipped(nb::handle name) {
    PyObject* o = name.ptr();
    if (PyUnicode_CheckExact(o))
        return PyUnicode_GET_LENGTH(o) == 0 || PyUnicode_READ_CHAR(o, 0) == '#';
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) host::raise_pending();
    if (n == 0) return true;
    nb::object first = host::steal(PySequence_GetItem(o, 0));
    return host::equals(first.ptr(), key::hash);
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
void set_item(nb::handle map, nb::handle name, nb::handle v) {
    host::check(PyObject_SetItem(map.ptr(), name.ptr(), v.ptr()));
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
    return host::call_late(self, c_map_rel_type, map_rel_type, type, module_name, rim);
}

// The walk, through the `outline_reader` binding.
nb::object select_code_skeletons(nb::handle target_module, nb::handle module_dir) {
    nb::object fn = self.attr(key::outline_reader, key::select_code_skeletons);
    return host::call(fn.ptr(), {target_module.ptr(), module_dir.ptr()});
}

// ---- the module's functions ------------------------------------------------------

nb::object select_reverse_imports_map(nb::handle skeleton) {
    nb::object result = new_dict();
    for_each(skeleton, [&](nb::object module_name) {
        if (skipped(module_name)) return;
        nb::object inverse = new_dict();
        nb::object alias_map =
            item(item(host::steal(PyObject_GetItem(skeleton.ptr(), module_name.ptr())), key::imports),
                 key::alias_map);
        for_each(alias_map, [&](nb::object alias) {
            nb::object dotted = host::steal(PyObject_GetItem(alias_map.ptr(), alias.ptr()));
            set_item(inverse, dotted, alias);
        });
        set_item(result, module_name, inverse);
    });
    return result;
}

nb::object map_rel_type(nb::handle abs_type, nb::handle module_name, nb::handle reverse_imports_map) {
    auto [target_module, type_name] =
        host::dispatch(c_compute_relative_type, self.attr(key::kind_relator, c_compute_relative_type),
                       core::kind_relator::compute_relative_type, abs_type, module_name, reverse_imports_map);
    // The binding is read again: computing the pair may have run host code.
    return host::dispatch(c_reduce_rel_type, self.attr(key::kind_relator, c_reduce_rel_type),
                          core::kind_relator::reduce_rel_type, nb::handle(target_module), module_name,
                          nb::handle(type_name), reverse_imports_map);
}

// ---- one rewrite per distinct type text ------------------------------------------
//
// An outline writes the same few type texts over and over. While condensing a
// module can run no host code, the same text always comes out the same, so the
// module's condensing keeps each text's rewrite (the same str object for every
// copy) in a memo and rewrites each distinct text once. That holds when every
// function the condensing reaches (condense_class, condense_fxn, map_rel_type
// here; compute_relative_type, reduce_rel_type and what they reach, see
// kind_relator::rewrite_is_pure) is our own unpatched one, and the outline,
// the reverse map and the module's entry in it are plain: dicts with str keys,
// lists, tuples and strs, whose reading calls nothing. Otherwise every type is
// rewritten anew, through whatever the names are bound to at that moment.

// The rewrites of one module's types while condensing it can run no host
// code: its entry of the reverse map (null when it has none), and the texts
// rewritten so far with their rewrites. A null Memo rewrites every type anew.
struct MemoState {
    PyObject* imports;
    nb::object done;
};
using Memo = MemoState*;

bool plain_str(PyObject* o) { return o && PyUnicode_CheckExact(o); }

// A plain dict with str keys only.
bool plain_dict(PyObject* o) {
    if (!o || !PyDict_CheckExact(o)) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(o, &pos, &name, &value))
        if (!PyUnicode_CheckExact(name)) return false;
    return true;
}

// `dict[name]` (borrowed, null when missing) of a plain dict.
PyObject* field(PyObject* dict, host::Key& name) { return PyDict_GetItem(dict, name.ptr()); }

// A plain dict whose entries not skipped all pass `check`.
template <typename Check>
bool plain_entries(PyObject* o, Check&& check) {
    if (!plain_dict(o)) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(o, &pos, &name, &value))
        if (!(PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) == '#') && !check(value))
            return false;
    return true;
}

bool plain_types(PyObject* o) {
    if (!o || !PyList_CheckExact(o)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
        if (!plain_str(PyList_GET_ITEM(o, i))) return false;
    return true;
}

bool plain_fxn(PyObject* def) {
    return plain_dict(def) && plain_types(field(def, key::arguments)) && plain_str(field(def, key::return_type));
}

// A list of parameter lists, each a list of [name, type] pairs (lists or tuples).
bool plain_param_lists(PyObject* o) {
    if (!o || !PyList_CheckExact(o)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        PyObject* params = PyList_GET_ITEM(o, i);
        if (!PyList_CheckExact(params)) return false;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(params); ++j) {
            PyObject* pair = PyList_GET_ITEM(params, j);
            if (PyList_CheckExact(pair)) {
                if (PyList_GET_SIZE(pair) != 2 || !plain_str(PyList_GET_ITEM(pair, 1))) return false;
            } else if (PyTuple_CheckExact(pair)) {
                if (PyTuple_GET_SIZE(pair) != 2 || !plain_str(PyTuple_GET_ITEM(pair, 1))) return false;
            } else {
                return false;
            }
        }
    }
    return true;
}

bool plain_class(PyObject* def) {
    return plain_dict(def) && plain_entries(field(def, key::functions), plain_fxn) &&
           plain_entries(field(def, key::members),
                         [](PyObject* member) { return plain_dict(member) && plain_str(field(member, key::type)); }) &&
           plain_param_lists(field(def, key::constructors)) && plain_param_lists(field(def, key::destructors));
}

bool plain_outline(PyObject* outline) {
    return plain_dict(outline) && plain_dict(field(outline, key::imports)) &&
           plain_entries(field(outline, key::classes), plain_class) &&
           plain_entries(field(outline, key::functions), plain_fxn);
}

// `callee` bound in `dict` to its own native function.
bool own(PyObject* dict, host::Callee& callee) {
    PyObject* fn = PyDict_GetItemWithError(dict, callee.key());
    if (!fn && PyErr_Occurred()) host::raise_pending();
    return fn && callee.is_native(fn);
}

// Whether condensing `module_name`'s plain-keyed `outline` against the
// plain-keyed reverse map `rim` can run no host code now.
bool condensing_is_pure(PyObject* module_name, PyObject* outline, PyObject* rim) {
    PyObject* own_ns = self.dict();
    if (!own(own_ns, c_condense_class) || !own(own_ns, c_condense_fxn) || !own(own_ns, c_map_rel_type))
        return false;
    PyObject* relator = self.find(key::kind_relator);
    if (!relator || !PyModule_CheckExact(relator)) return false;
    PyObject* relator_ns = PyModule_GetDict(relator);
    if (!own(relator_ns, c_compute_relative_type) || !own(relator_ns, c_reduce_rel_type)) return false;
    if (!core::kind_relator::rewrite_is_pure()) return false;
    // reduce_rel_type reads the module's entry and formats the aliases it holds.
    if (PyObject* imports = PyDict_GetItem(rim, module_name)) {
        if (!plain_dict(imports)) return false;
        Py_ssize_t pos = 0;
        PyObject *name, *alias;
        while (PyDict_Next(imports, &pos, &name, &alias))
            if (!PyUnicode_CheckExact(alias)) return false;
    }
    return plain_outline(outline);
}

// map_rel_type(type, module_name, rim), kept in `memo` where there is one.
nb::object rewrite(nb::handle type, nb::handle module_name, nb::handle rim, Memo memo) {
    if (!memo) return call_map_rel_type(type, module_name, rim);
    if (PyObject* known = PyDict_GetItem(memo->done.ptr(), type.ptr())) return nb::borrow(known);
    nb::object rel = core::kind_relator::rewrite_plain(type.ptr(), module_name.ptr(), memo->imports);
    if (!rel) rel = call_map_rel_type(type, module_name, rim);
    host::check(PyDict_SetItem(memo->done.ptr(), type.ptr(), rel.ptr()));
    return rel;
}

nb::object condense_fxn_with(nb::handle fxn_def, nb::handle module_name, nb::handle reverse_imports_map,
                             Memo memo) {
    nb::object result = new_dict();
    set_item(result, key::fparam_ids, item(fxn_def, key::fparam_ids));
    nb::object arguments = new_list();
    for_each(item(fxn_def, key::arguments), [&](nb::object type) {
        host::append(arguments, rewrite(type, module_name, reverse_imports_map, memo));
    });
    set_item(result, key::arguments, arguments);
    set_item(result, key::return_type,
             rewrite(item(fxn_def, key::return_type), module_name, reverse_imports_map, memo));
    return result;
}

nb::object condense_fxn(nb::handle fxn_def, nb::handle module_name, nb::handle reverse_imports_map) {
    return condense_fxn_with(fxn_def, module_name, reverse_imports_map, nullptr);
}

nb::object call_condense_fxn(nb::handle fxn_def, nb::handle module_name, nb::handle rim, Memo memo) {
    return host::call_late(
        self, c_condense_fxn,
        [memo](nb::handle d, nb::handle m, nb::handle r) { return condense_fxn_with(d, m, r, memo); }, fxn_def,
        module_name, rim);
}

// [[name, rel_type], ...] for each parameter list of a constructor or destructor list.
nb::object condense_param_lists(nb::handle lists, nb::handle module_name, nb::handle rim, Memo memo) {
    nb::object out = new_list();
    for_each(lists, [&](nb::object params) {
        nb::object pairs = new_list();
        for_each(params, [&](nb::object entry) {
            auto [name, type] = host::unpack<2>(entry);
            nb::object pair = host::steal(PyList_New(2));
            nb::object rel = rewrite(type, module_name, rim, memo);
            PyList_SET_ITEM(pair.ptr(), 0, name.release().ptr());
            PyList_SET_ITEM(pair.ptr(), 1, rel.release().ptr());
            host::append(pairs, pair);
        });
        host::append(out, pairs);
    });
    return out;
}

nb::object condense_class_with(nb::handle class_def, nb::handle module_name, nb::handle reverse_imports_map,
                               Memo memo) {
    nb::object result = new_dict();
    set_item(result, key::inherits, item(class_def, key::inherits));

    nb::object functions = new_dict();
    nb::object outline_functions = item(class_def, key::functions);
    for_each(outline_functions, [&](nb::object name) {
        if (skipped(name)) return;
        nb::object fxn_def = host::steal(PyObject_GetItem(outline_functions.ptr(), name.ptr()));
        set_item(functions, name, call_condense_fxn(fxn_def, module_name, reverse_imports_map, memo));
    });
    set_item(result, key::functions, functions);

    nb::object members = new_dict();
    nb::object outline_members = item(class_def, key::members);
    for_each(outline_members, [&](nb::object name) {
        if (skipped(name)) return;
        nb::object member = host::steal(PyObject_GetItem(outline_members.ptr(), name.ptr()));
        nb::object entry = new_dict();
        set_item(entry, key::type, rewrite(item(member, key::type), module_name, reverse_imports_map, memo));
        set_item(members, name, entry);
    });
    set_item(result, key::members, members);

    set_item(result, key::constructors,
             condense_param_lists(item(class_def, key::constructors), module_name, reverse_imports_map, memo));
    set_item(result, key::destructors,
             condense_param_lists(item(class_def, key::destructors), module_name, reverse_imports_map, memo));
    return result;
}

nb::object condense_class(nb::handle class_def, nb::handle module_name,
                          nb::handle reverse_imports_map) {
    return condense_class_with(class_def, module_name, reverse_imports_map, nullptr);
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
        host::call_late(self, c_select_reverse_imports_map, select_reverse_imports_map, skeleton);
    nb::object result = new_dict();
    // Once host code may have run, it may have changed the skeleton or the
    // map: the rest of the run rewrites every type anew.
    bool pure = plain_dict(skeleton.ptr()) && plain_dict(rim.ptr());
    MemoState state;
    for_each(skeleton, [&](nb::object module_name) {
        if (skipped(module_name)) return;
        nb::object outline = host::steal(PyObject_GetItem(skeleton.ptr(), module_name.ptr()));
        nb::object record = new_dict();
        set_item(record, key::imports_map, item(item(outline, key::imports), key::alias_map));
        pure = pure && condensing_is_pure(module_name.ptr(), outline.ptr(), rim.ptr());
        Memo memo = nullptr;
        if (pure) {
            state = {PyDict_GetItem(rim.ptr(), module_name.ptr()), new_dict()};
            memo = &state;
        }
        set_item(record, key::classes, condense_entries(item(outline, key::classes), [&](nb::handle def) {
                     return host::call_late(
                         self, c_condense_class,
                         [memo](nb::handle d, nb::handle m, nb::handle r) { return condense_class_with(d, m, r, memo); },
                         def, module_name, rim);
                 }));
        set_item(record, key::functions, condense_entries(item(outline, key::functions), [&](nb::handle def) {
                     return call_condense_fxn(def, module_name, rim, memo);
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
    nb::object target = host::ascii(kScriptTarget);
    nb::object module_dir = script_module_dir();
    nb::object skeleton =
        host::call_late(self, c_read_relative_skeleton, read_relative_skeleton, target, module_dir);
    nb::object text = self.attr(key::json, key::dumps)(skeleton, nb::arg("indent") = 4);
    // `print` as the module's code finds it: its namespace, then the builtins.
    nb::handle(self.lookup(key::print))(text);
}

void main_entry() {
    host::call_late(self, c_p1, []() -> nb::object {
        p1();
        return nb::none();
    });
}

using host::arg;

}  // namespace

NB_MODULE(outline_condenser, m) {
    self.bind(m);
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
}
