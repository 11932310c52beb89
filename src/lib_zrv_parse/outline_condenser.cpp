// outline_condenser: the front-end end to end.
//
// `read_relative_skeleton` has the module walk read a target and every module
// it reaches, inverts each module's import aliases, and condenses every class
// and function outline into the types that module itself writes. The module
// binds `json`, `kind_relator` and `outline_reader`; every call between its
// functions and into those modules is resolved through its namespace at call
// time, so patching any binding is seen by every caller. A module whose
// condensing can run no host code at all is condensed in one pass that
// rewrites each distinct type text once (see "plain modules" below).
#include "core/kind_relator.hpp"
#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/compare.hpp"
#include "host/compat.hpp"
#include "host/doc.hpp"
#include "host/host_code.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"
#include "outline_condenser_doc.hpp"

namespace nb = nanobind;
using namespace zrv;

namespace {

constexpr const char* kModule = "lib_zrv_parse.outline_condenser";

// The module's namespace and the module bindings (and `print`) its functions
// find there at call time.
host::Module ns{kModule};
host::Key g_json{"json"};
host::Key g_kind_relator{"kind_relator"};
host::Key g_outline_reader{"outline_reader"};
host::Key g_print{"print"};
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

// The record keys and attribute names the module reads and writes.
namespace key {
host::Key alias_map{"alias_map"};
host::Key arguments{"arguments"};
host::Key classes{"classes"};
host::Key constructors{"constructors"};
host::Key destructors{"destructors"};
host::Key dirname{"dirname"};
host::Key dumps{"dumps"};
host::Key dunder_file{"__file__"};
host::Key fparam_ids{"fparam_ids"};
host::Key functions{"functions"};
host::Key imports{"imports"};
host::Key imports_map{"imports_map"};
host::Key inherits{"inherits"};
host::Key join{"join"};
host::Key members{"members"};
host::Key return_type{"return_type"};
host::Key select_code_skeletons{"select_code_skeletons"};
host::Key type{"type"};
host::Key hash{"#"};
}  // namespace key
host::KwNames kw_indent{"indent"};

// Keys that are empty or begin with "#" name nothing and are passed over:
// `len(k) == 0 or k[0] == "#"`, the length tested first.
bool skipped(nb::handle name) {
    return host::len(name) == 0 || host::equals(host::getitem(name, nb::int_(0)).ptr(), key::hash);
}

// ---- late-bound calls ------------------------------------------------------

nb::object map_rel_type(nb::handle abs_type, nb::handle module_name,
                        nb::handle reverse_imports_map);
nb::object condense_fxn(nb::handle fxn_def, nb::handle module_name, nb::handle reverse_imports_map);
nb::object condense_class(nb::handle class_def, nb::handle module_name,
                          nb::handle reverse_imports_map);
nb::object select_reverse_imports_map(nb::handle skeleton);
nb::object read_relative_skeleton(nb::handle target_module, nb::handle module_dir);
void p1();

nb::object call_map_rel_type(nb::handle type, nb::handle module_name, nb::handle rim) {
    return host::call_late(ns, c_map_rel_type, map_rel_type, type, module_name, rim);
}

// The walk, through the `outline_reader` binding.
nb::object select_code_skeletons(nb::handle target_module, nb::handle module_dir) {
    nb::object walk = ns.attr(g_outline_reader, key::select_code_skeletons);
    return host::call(walk.ptr(), {target_module.ptr(), module_dir.ptr()});
}

// ---- the module's functions ------------------------------------------------------

nb::object select_reverse_imports_map(nb::handle skeleton) {
    nb::dict result;
    host::for_each(skeleton, [&](nb::handle module_name) {
        if (skipped(module_name)) return;
        nb::dict inverse;
        nb::object imports = host::getitem(host::getitem(skeleton, module_name), key::imports);
        nb::object alias_map = host::getitem(imports, key::alias_map);
        host::for_each(alias_map, [&](nb::handle alias) {
            host::setitem(inverse, host::getitem(alias_map, alias), alias);
        });
        host::setitem(result, module_name, inverse);
    });
    return result;
}

nb::object map_rel_type(nb::handle abs_type, nb::handle module_name,
                        nb::handle reverse_imports_map) {
    auto [target_module, type_name] = host::call_late(ns, g_kind_relator, c_compute_relative_type,
                                                      core::kind_relator::compute_relative_type,
                                                      abs_type, module_name, reverse_imports_map);
    // The binding is read again: computing the pair may have run host code.
    return host::call_late(ns, g_kind_relator, c_reduce_rel_type,
                           core::kind_relator::reduce_rel_type, nb::handle(target_module),
                           module_name, nb::handle(type_name), reverse_imports_map);
}

nb::object condense_fxn(nb::handle fxn_def, nb::handle module_name,
                        nb::handle reverse_imports_map) {
    nb::dict result;
    nb::object fparam_ids = host::getitem(fxn_def, key::fparam_ids);
    result[key::fparam_ids] = fparam_ids;
    nb::list arguments;
    nb::object types = host::getitem(fxn_def, key::arguments);
    host::for_each(types, [&](nb::handle type) {
        arguments.append(call_map_rel_type(type, module_name, reverse_imports_map));
    });
    result[key::arguments] = arguments;
    nb::object return_type = host::getitem(fxn_def, key::return_type);
    result[key::return_type] =
        call_map_rel_type(return_type, module_name, reverse_imports_map);
    return result;
}

// [[name, rel_type], ...] for each parameter list of a constructor or destructor list.
nb::object condense_param_lists(nb::handle lists, nb::handle module_name, nb::handle rim) {
    nb::list out;
    host::for_each(lists, [&](nb::handle params) {
        nb::list pairs;
        host::for_each(params, [&](nb::handle entry) {
            auto [name, type] = host::unpack<2>(entry);
            nb::object rel = call_map_rel_type(type, module_name, rim);
            pairs.append(host::text_list({name, rel}));
        });
        out.append(pairs);
    });
    return out;
}

// One module's classes or functions, or one class's methods or members: each
// entry not skipped, condensed through `condense`.
template <typename Condense>
nb::object condense_entries(nb::handle entries, Condense&& condense) {
    nb::dict out;
    host::for_each(entries, [&](nb::handle name) {
        if (skipped(name)) return;
        nb::object entry = host::getitem(entries, name);
        host::setitem(out, name, condense(entry));
    });
    return out;
}

nb::object condense_class(nb::handle class_def, nb::handle module_name,
                          nb::handle reverse_imports_map) {
    nb::dict result;
    nb::object inherits = host::getitem(class_def, key::inherits);
    result[key::inherits] = inherits;
    nb::object functions = host::getitem(class_def, key::functions);
    result[key::functions] = condense_entries(functions, [&](nb::handle fxn_def) {
        return host::call_late(ns, c_condense_fxn, condense_fxn, fxn_def, module_name,
                               reverse_imports_map);
    });
    nb::object members = host::getitem(class_def, key::members);
    result[key::members] = condense_entries(members, [&](nb::handle member) {
        nb::dict entry;
        nb::object type = host::getitem(member, key::type);
        entry[key::type] = call_map_rel_type(type, module_name, reverse_imports_map);
        return entry;
    });
    nb::object constructors = host::getitem(class_def, key::constructors);
    result[key::constructors] =
        condense_param_lists(constructors, module_name, reverse_imports_map);
    nb::object destructors = host::getitem(class_def, key::destructors);
    result[key::destructors] =
        condense_param_lists(destructors, module_name, reverse_imports_map);
    return result;
}

// ---- plain modules ------------------------------------------------------------------
//
// An outline writes the same few type texts over and over. While condensing a
// module can run no host code, the same text always comes out the same, and
// the module is condensed here instead: each distinct text is rewritten once
// (kind_relator::rewrite_fast, on the text itself) and every copy gets that
// one str. That holds while every function the condensing reaches is our own
// unpatched one (condense_module_fast_applies) and everything it reads is
// plain: dicts with str keys, lists, two-item pair lists or tuples, and strs,
// whose reading calls nothing. Each object is checked just before it is read; at the first
// one that is not plain, or a missing key, nothing has run that host code
// could see, and the module is condensed again the ordinary way, which then
// meets it (and fails, or runs host code) exactly where it would have anyway.
// A failure of a rewrite itself comes out here just as it would there, since
// everything read before it was plain.

struct Plain {
    PyObject* module_name;
    nb::handle rim;
    PyObject* imports;  // the module's entry of the reverse map, or null
    nb::object done;    // each text rewritten so far -> its rewrite
};

bool is_str(PyObject* o) {
    return o && PyUnicode_CheckExact(o);
}

using core::kind_relator::str_keyed;

// The entries under `names` of a record (borrowed, null where missing), read
// in one pass over its entries as looking each name up would find them; false
// where the record is no dict with exact-str keys only.
template <size_t N>
bool read_fields(PyObject* record, host::Key* const (&names)[N], PyObject* (&out)[N]) {
    if (!record || !PyDict_CheckExact(record)) return false;
    for (PyObject*& o : out) o = nullptr;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(record, &pos, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) return false;
        size_t i = 0;
        while (i < N && name != names[i]->ptr()) ++i;  // the keys are mostly the interned names
        if (i == N)
            for (i = 0; i < N && PyUnicode_Compare(name, names[i]->ptr()) != 0;) ++i;
        if (i < N) out[i] = value;
    }
    return true;
}

// Adds `dict[name] = value` to a new dict of ours, stealing `value`.
bool put(PyObject* dict, PyObject* name, nb::object value) {
    if (!value) return false;
    host::check(PyDict_SetItem(dict, name, value.ptr()));
    return true;
}

// map_rel_type(type, module_name, rim) of a str, rewritten once per distinct text.
nb::object map_rel_type_fast(Plain& plain, PyObject* type) {
    if (PyObject* known = PyDict_GetItem(plain.done.ptr(), type)) return nb::borrow(known);
    nb::object rel = core::kind_relator::rewrite_fast(type, plain.module_name, plain.imports);
    if (!rel) rel = map_rel_type(type, plain.module_name, plain.rim);
    host::check(PyDict_SetItem(plain.done.ptr(), type, rel.ptr()));
    return rel;
}

// `condense(entry)` for each entry of a str-keyed name map not skipped, in order;
// null at the first entry that is not plain.
template <typename Condense>
nb::object condense_entries_fast(PyObject* entries, Condense&& condense) {
    if (!entries || !PyDict_CheckExact(entries)) return nb::object();
    nb::object out = nb::dict();
    Py_ssize_t pos = 0;
    PyObject *name, *entry;
    while (PyDict_Next(entries, &pos, &name, &entry)) {
        if (!PyUnicode_CheckExact(name)) return nb::object();
        if (PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) == '#') continue;
        if (!put(out.ptr(), name, condense(entry))) return nb::object();
    }
    return out;
}

nb::object condense_fxn_fast(Plain& plain, PyObject* def) {
    static host::Key* const names[] = {&key::fparam_ids, &key::arguments, &key::return_type};
    PyObject* fields[3];
    if (!read_fields(def, names, fields)) return nb::object();
    auto [fparam_ids, types, return_type] = fields;
    if (!fparam_ids || !types || !PyList_CheckExact(types) || !is_str(return_type))
        return nb::object();
    const Py_ssize_t n = PyList_GET_SIZE(types);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!is_str(PyList_GET_ITEM(types, i))) return nb::object();
    nb::object arguments = host::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(arguments.ptr(), i,
                        map_rel_type_fast(plain, PyList_GET_ITEM(types, i)).release().ptr());
    nb::object result = nb::dict();
    put(result.ptr(), key::fparam_ids, nb::borrow(fparam_ids));
    put(result.ptr(), key::arguments, std::move(arguments));
    put(result.ptr(), key::return_type, map_rel_type_fast(plain, return_type));
    return result;
}

nb::object condense_param_lists_fast(Plain& plain, PyObject* lists) {
    if (!lists || !PyList_CheckExact(lists)) return nb::object();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lists); ++i) {
        PyObject* params = PyList_GET_ITEM(lists, i);
        if (!PyList_CheckExact(params)) return nb::object();
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(params); ++j) {
            PyObject* pair = PyList_GET_ITEM(params, j);
            const bool two = PyList_CheckExact(pair)    ? PyList_GET_SIZE(pair) == 2
                             : PyTuple_CheckExact(pair) ? PyTuple_GET_SIZE(pair) == 2
                                                        : false;
            if (!two || !is_str(PySequence_Fast_GET_ITEM(pair, 1))) return nb::object();
        }
    }
    nb::object out = host::steal(PyList_New(PyList_GET_SIZE(lists)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lists); ++i) {
        PyObject* params = PyList_GET_ITEM(lists, i);
        nb::object pairs = host::steal(PyList_New(PyList_GET_SIZE(params)));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(params); ++j) {
            PyObject* entry = PyList_GET_ITEM(params, j);
            nb::object pair = host::steal(PyList_New(2));
            PyObject* name = PySequence_Fast_GET_ITEM(entry, 0);
            PyList_SET_ITEM(
                pair.ptr(), 1,
                map_rel_type_fast(plain, PySequence_Fast_GET_ITEM(entry, 1)).release().ptr());
            PyList_SET_ITEM(pair.ptr(), 0, nb::borrow(name).release().ptr());
            PyList_SET_ITEM(pairs.ptr(), j, pair.release().ptr());
        }
        PyList_SET_ITEM(out.ptr(), i, pairs.release().ptr());
    }
    return out;
}

nb::object condense_class_fast(Plain& plain, PyObject* def) {
    static host::Key* const names[] = {&key::inherits, &key::functions, &key::members,
                                       &key::constructors, &key::destructors};
    PyObject* fields[5];
    if (!read_fields(def, names, fields)) return nb::object();
    auto [inherits, functions, members, constructors, destructors] = fields;
    if (!inherits) return nb::object();
    nb::object result = nb::dict();
    put(result.ptr(), key::inherits, nb::borrow(inherits));
    if (!put(result.ptr(), key::functions, condense_entries_fast(functions, [&](PyObject* fxn) {
                 return condense_fxn_fast(plain, fxn);
             })))
        return nb::object();
    if (!put(result.ptr(), key::members, condense_entries_fast(members, [&](PyObject* member) {
                 static host::Key* const member_names[] = {&key::type};
                 PyObject* type[1];
                 if (!read_fields(member, member_names, type) || !is_str(type[0]))
                     return nb::object();
                 nb::object entry = nb::dict();
                 put(entry.ptr(), key::type, map_rel_type_fast(plain, type[0]));
                 return entry;
             })))
        return nb::object();
    if (!put(result.ptr(), key::constructors, condense_param_lists_fast(plain, constructors)) ||
        !put(result.ptr(), key::destructors, condense_param_lists_fast(plain, destructors)))
        return nb::object();
    return result;
}

// Whether condense_module_fast may condense a module: no host code has run
// in this skeleton's run since `start`, every function that condensing a
// module reaches is our own unpatched one, and the module's entry of the
// (str-keyed) reverse map holds strs only; `imports` is then that entry, or
// null when there is none.
bool condense_module_fast_applies(const host::HostCode& host_code, host::HostCode::Stamp start,
                                  PyObject* module_name, PyObject* rim, PyObject*& imports) {
    if (!host_code.still(start)) return false;
    PyObject* own = ns.dict();
    if (!c_condense_class.native_in(own) || !c_condense_fxn.native_in(own) ||
        !c_map_rel_type.native_in(own) ||
        !host::natives_in(own, g_kind_relator, c_compute_relative_type, c_reduce_rel_type) ||
        !core::kind_relator::rewrite_fast_applies())
        return false;
    // reduce_rel_type reads the module's entry and formats the aliases it holds.
    return core::kind_relator::plain_imports(rim, module_name, imports);
}

// Sets `record`'s classes and functions from a plain outline; false, with
// `record` untouched, where the outline is not plain.
bool condense_module_fast(nb::handle record, PyObject* outline, PyObject* module_name,
                          nb::handle rim, PyObject* imports) {
    static host::Key* const names[] = {&key::classes, &key::functions};
    PyObject* fields[2];
    if (!read_fields(outline, names, fields)) return false;
    Plain plain{module_name, rim, imports, nb::dict()};
    nb::object classes = condense_entries_fast(
        fields[0], [&](PyObject* def) { return condense_class_fast(plain, def); });
    if (!classes) return false;
    nb::object functions = condense_entries_fast(
        fields[1], [&](PyObject* def) { return condense_fxn_fast(plain, def); });
    if (!functions) return false;
    put(record.ptr(), key::classes, std::move(classes));
    put(record.ptr(), key::functions, std::move(functions));
    return true;
}

// ---- the whole skeleton ---------------------------------------------------------------

nb::object read_absolute_skeleton(nb::handle target_module, nb::handle module_dir) {
    return select_code_skeletons(target_module, module_dir);
}

// Sets `record`'s classes and functions from `outline`, through the
// module's condense_class and condense_fxn as it binds them now.
void condense_module(nb::handle record, nb::handle outline, nb::handle module_name,
                     nb::handle rim) {
    nb::object classes = host::getitem(outline, key::classes);
    record[key::classes] = condense_entries(classes, [&](nb::handle def) {
        return host::call_late(ns, c_condense_class, condense_class, def, module_name, rim);
    });
    nb::object functions = host::getitem(outline, key::functions);
    record[key::functions] = condense_entries(functions, [&](nb::handle def) {
        return host::call_late(ns, c_condense_fxn, condense_fxn, def, module_name, rim);
    });
}

nb::object read_relative_skeleton(nb::handle target_module, nb::handle module_dir) {
    nb::object skeleton = select_code_skeletons(target_module, module_dir);
    nb::object rim =
        host::call_late(ns, c_select_reverse_imports_map, select_reverse_imports_map, skeleton);
    nb::dict result;
    // Once host code may have run, it may have changed anything the run
    // reads: the rest of the run condenses every module the ordinary way.
    // Reading a record whose keys are not all exact str may run it.
    host::HostCode host_code;
    const host::HostCode::Stamp start = host_code.now();
    auto read_plainly = [&](nb::handle record) {
        if (host_code.still(start) && !str_keyed(record.ptr())) host_code.may_have_run();
    };
    read_plainly(skeleton);
    read_plainly(rim);
    nb::object modules = host::iter(skeleton);
    while (nb::object module_name = host::next(modules)) {
        if (skipped(module_name)) continue;
        nb::object outline = host::getitem(skeleton, module_name);
        nb::dict record;
        // Reading the aliases runs nothing either while both records are plain.
        read_plainly(outline);
        nb::object imports_record = host::getitem(outline, key::imports);
        read_plainly(imports_record);
        nb::object alias_map = host::getitem(imports_record, key::alias_map);
        record[key::imports_map] = alias_map;
        PyObject* imports = nullptr;
        if (!condense_module_fast_applies(host_code, start, module_name.ptr(), rim.ptr(),
                                          imports) ||
            !condense_module_fast(record, outline.ptr(), module_name.ptr(), rim, imports)) {
            host_code.may_have_run();
            condense_module(record, outline, module_name, rim);
        }
        host::setitem(result, module_name, record);
    }
    return result;
}

// The script entry's two fixed settings: the module `main` of the example
// program shipped inside this package, found beside the installed package
// (never relative to the working directory).
constexpr const char* kScriptTarget = "main";
constexpr const char* kExampleFolder = "example";

nb::object script_module_dir() {
    nb::object file = host::getattr(host::import("lib_zrv_parse"), key::dunder_file);
    nb::object path = host::import("os.path");
    nb::object dir = host::call_method(path.ptr(), key::dirname, {file.ptr()});
    return host::call_method(path.ptr(), key::join, {dir.ptr(), host::ascii(kExampleFolder).ptr()});
}

void p1() {
    nb::object target = host::ascii(kScriptTarget);
    nb::object module_dir = script_module_dir();
    nb::object skeleton =
        host::call_late(ns, c_read_relative_skeleton, read_relative_skeleton, target, module_dir);
    nb::object dumps = ns.attr(g_json, key::dumps);
    nb::object indent = nb::int_(4);
    PyObject* args[] = {skeleton.ptr(), indent.ptr()};  // json.dumps(skeleton, indent=4)
    nb::object text = host::steal(host::vectorcall(dumps.ptr(), args, 1, kw_indent));
    // `print` as the module's code finds it: its namespace, then the builtins.
    host::call(ns.lookup(g_print), {text.ptr()});
}

void main_entry() {
    host::call_late(ns, c_p1, []() -> nb::object {
        p1();
        return nb::none();
    });
}

using host::arg;

}  // namespace

ZRV_MODULE(outline_condenser, m) {
    m.attr("json") = host::import("json");
    m.attr("kind_relator") = host::import("lib_zrv_parse.helper.kind_relator");
    m.attr("outline_reader") = host::import("lib_zrv_parse.outline_reader");
    ns.bind(m);

    m.doc() = doc::module;
    host::def(m, doc::select_reverse_imports_map, &select_reverse_imports_map, arg("skeleton"));
    host::def(m, doc::map_rel_type, &map_rel_type, arg("abs_type"), arg("module_name"),
              arg("reverse_imports_map"));
    host::def(m, doc::condense_fxn, &condense_fxn, arg("fxn_def"), arg("module_name"),
              arg("reverse_imports_map"));
    host::def(m, doc::condense_class, &condense_class, arg("class_def"), arg("module_name"),
              arg("reverse_imports_map"));
    host::def(m, doc::read_absolute_skeleton, &read_absolute_skeleton, arg("target_module"),
              arg("module_dir"));
    host::def(m, doc::read_relative_skeleton, &read_relative_skeleton, arg("target_module"),
              arg("module_dir"));
    host::def(m, doc::p1, &p1);
    host::def(m, doc::main, &main_entry);
}
