#include "core/typed_values.hpp"

#include <string_view>

#include "core/text_scanner.hpp"
#include "host/calls.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/objects.hpp"
#include "host/recursion.hpp"
#include "host/unpack.hpp"

namespace zrv::core::typed_values {

namespace scanner = core::text_scanner;

namespace {

host::Key text_scanner{"text_scanner"};
host::Key number_codec{"number_codec"};
host::Key struct_{"struct"};
host::Key constants{"constants"};
host::Key replace{"replace"};
host::Key space{" "};
host::Key empty{""};
host::Callee read_delimited_types{scanner::kModuleName, "read_delimited_types"};

// Whether `fn` is text_scanner's own splitter and a call of it can run no
// host code (see scanner::read_delimited_types_is_pure).
bool pure_splitter(PyObject* fn) {
    return read_delimited_types.is_native(fn) && scanner::read_delimited_types_is_pure();
}

// The type text with every space removed. A str is read in place; anything
// else answers through its own `replace`, as the host would call it.
nb::object without_spaces(Run& run, PyObject* type_obj) {
    if (PyUnicode_CheckExact(type_obj)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(type_obj);
        if (PyUnicode_FindChar(type_obj, ' ', 0, n, 1) == -1) return nb::borrow(type_obj);
        return host::steal(PyUnicode_Replace(type_obj, space, empty, -1));
    }
    run.ran_host_code();
    nb::object method = host::getattr(type_obj, replace);
    nb::object text = host::call(method.ptr(), {space, empty});
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "type text must be str, not %.100s", Py_TYPE(text.ptr())->tp_name);
        host::raise_pending();
    }
    return text;
}

bool equals(PyObject* s, std::string_view lit) {
    if (PyUnicode_GET_LENGTH(s) != static_cast<Py_ssize_t>(lit.size())) return false;
    for (size_t i = 0; i < lit.size(); ++i)
        if (PyUnicode_READ_CHAR(s, static_cast<Py_ssize_t>(i)) != static_cast<unsigned char>(lit[i]))
            return false;
    return true;
}

bool starts_with(PyObject* s, std::string_view lit) {
    if (PyUnicode_GET_LENGTH(s) < static_cast<Py_ssize_t>(lit.size())) return false;
    for (size_t i = 0; i < lit.size(); ++i)
        if (PyUnicode_READ_CHAR(s, static_cast<Py_ssize_t>(i)) != static_cast<unsigned char>(lit[i]))
            return false;
    return true;
}

// text[begin:-1], as the host slices it.
nb::object params(PyObject* text, Py_ssize_t begin) {
    Py_ssize_t end = PyUnicode_GET_LENGTH(text) - 1;
    if (end < begin) end = begin;
    return host::steal(PyUnicode_Substring(text, begin, end));
}

// `text in classes`, then `classes[text]`; null when it is no class.
nb::object class_entry(Run& run, PyObject* text) {
    PyObject* classes = run.classes;
    if (PyDict_CheckExact(classes) && PyUnicode_CheckExact(text)) {
        // One probe answers both the membership test and the lookup.
        PyObject* items = PyDict_GetItemWithError(classes, text);
        if (items) return nb::borrow(items);
        if (PyErr_Occurred()) host::raise_pending();
        return nb::object();
    }
    run.ran_host_code();
    if (host::check(PySequence_Contains(classes, text)) == 0) return nb::object();
    return host::steal(PyObject_GetItem(classes, text));
}

// ---- the world ---------------------------------------------------------------

// Where the host keeps no dict version tags, every confirmation finds a new era.
constexpr bool kVersionTags = host::kDictVersions;
uint64_t version_of(PyObject* dict) { return host::dict_version(dict); }

void add(World& w, PyObject* dict, PyObject* owner) {
    if (!dict || !PyDict_Check(dict)) return;
    for (const World::Entry& e : w.entries)
        if (e.dict.ptr() == dict) return;
    w.entries.push_back({nb::borrow(dict), version_of(dict), owner ? nb::borrow(owner) : nb::object(),
                         owner ? Py_TYPE(owner) : nullptr});
}

// The module bound under `key` in `dict` and its own dict, when it is a plain module.
PyObject* module_dict(World& w, PyObject* dict, PyObject* key) {
    PyObject* module = dict ? PyDict_GetItem(dict, key) : nullptr;
    if (!module || !PyModule_CheckExact(module)) return nullptr;
    PyObject* inner = PyModule_GetDict(module);
    add(w, inner, module);
    return inner;
}

bool unchanged(const World& w) {
    for (const World::Entry& e : w.entries) {
        if (version_of(e.dict.ptr()) != e.tag) return false;
        if (e.owner && Py_TYPE(e.owner.ptr()) != e.owner_type) return false;
    }
    return true;
}

}  // namespace

void Run::confirm() {
    if (kVersionTags && checked != kNever && unchanged(world)) {
        checked = epoch;
        return;
    }
    if (checked != kNever) ++era;
    checked = epoch;
    // Without version tags the world is never compared: each confirmation
    // starts a new era, so there is nothing to record.
    if constexpr (!kVersionTags) return;
    world.entries.clear();
    PyObject* ns_dict = ns->dict();
    add(world, ns_dict, nullptr);
    if (PyDict_CheckExact(classes)) add(world, classes, nullptr);
    PyObject* codec = module_dict(world, ns_dict, number_codec);
    module_dict(world, codec, struct_);
    PyObject* scanner_dict = module_dict(world, ns_dict, text_scanner);
    module_dict(world, scanner_dict, constants);
    // The splitter's own callees are found in text_scanner's own namespace.
    PyObject* own = scanner::namespace_dict();
    add(world, own, nullptr);
    module_dict(world, own, constants);
}

PyObject* resolve_again(Run& run, Binding& b, PyObject* module_key, PyObject* fn_key,
                        bool (*is_native)(PyObject*)) {
    const uint64_t era = run.current();
    const uint64_t start = run.epoch;
    PyObject* module = run.ns->lookup(module_key);
    PyObject* found = PyModule_CheckExact(module) ? PyDict_GetItem(PyModule_GetDict(module), fn_key)
                                                  : nullptr;
    nb::object fn;
    if (found) {
        fn = nb::borrow(found);
    } else {
        run.ran_host_code();
        fn = host::getattr(module, fn_key);
    }
    b.fn = std::move(fn);
    b.native = is_native(b.fn.ptr());
    b.epoch = run.epoch == start ? era : kNever;
    return b.fn.ptr();
}

PyObject* resolve_global_again(Run& run, Binding& b, PyObject* key, bool (*is_native)(PyObject*)) {
    const uint64_t era = run.current();
    b.fn = nb::borrow(run.ns->lookup(key));
    b.native = is_native(b.fn.ptr());
    b.epoch = era;
    return b.fn.ptr();
}

std::unique_ptr<Plan> read_plan(Run& run, PyObject* type_obj) {
    auto plan = std::make_unique<Plan>();
    reread(run, *plan, type_obj);
    return plan;
}

void reread(Run& run, Plan& plan, PyObject* type_obj) {
    const uint64_t era = run.current();
    const uint64_t start = run.epoch;
    const bool same = plan.text && plan.source.ptr() == type_obj && PyUnicode_CheckExact(type_obj);
    if (same && plan.kind != Kind::Class) {
        plan.epoch = era;
        return;
    }
    if (same) {  // a class: the table may have changed since
        plan.class_items = class_entry(run, plan.text.ptr());
        if (!plan.class_items) {
            PyErr_Format(PyExc_Exception, "%s%U", run.unknown_prefix, plan.text.ptr());
            host::raise_pending();
        }
        plan.epoch = run.epoch == start ? era : kNever;
        return;
    }
    plan.text = nb::object();
    plan.source = nb::borrow(type_obj);
    plan.split = false;
    plan.parts.clear();
    plan.subs.clear();
    plan.class_items = nb::object();
    nb::object text = without_spaces(run, type_obj);
    PyObject* t = text.ptr();
    if (equals(t, "bool")) {
        plan.kind = Kind::Bool;
    } else if (equals(t, "char")) {
        plan.kind = Kind::Char;
    } else if (equals(t, "int")) {
        plan.kind = Kind::Int;
    } else if (equals(t, "dbl")) {
        plan.kind = Kind::Dbl;
    } else if (equals(t, "str")) {
        plan.kind = Kind::Str;
    } else if (starts_with(t, "vec[")) {
        plan.kind = Kind::Vec;
        plan.parts.push_back(params(t, 4));
        plan.subs.resize(1);
    } else if (starts_with(t, "hmap[") || starts_with(t, "smap[")) {
        plan.kind = Kind::Map;
    } else if (starts_with(t, "tupl[")) {
        plan.kind = Kind::Tupl;
    } else if (nb::object items = class_entry(run, t)) {
        plan.kind = Kind::Class;
        plan.class_items = std::move(items);
    } else {
        PyErr_Format(PyExc_Exception, "%s%U", run.unknown_prefix, t);
        host::raise_pending();
    }
    plan.text = std::move(text);
    plan.epoch = run.epoch == start ? era : kNever;
}

void split_again(Run& run, Plan& plan) {
    resolve(run, run.splitter, text_scanner, read_delimited_types.key(), pure_splitter);
    // A split made by our own splitter holds for as long as it is still ours.
    if (plan.split && plan.split_pure && run.splitter.native) return;
    const uint64_t start = run.epoch;
    nb::object text = params(plan.text.ptr(), 5);
    nb::object found;
    bool pure = run.splitter.native;
    if (pure) {
        found = scanner::read_delimited_types_of(text);
    } else {
        nb::object held = run.splitter.fn;
        run.ran_host_code();
        found = host::dispatch(read_delimited_types, held, scanner::read_delimited_types_of, text);
    }
    nb::object items = PyList_CheckExact(found.ptr()) ? found : host::steal(PySequence_List(found.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (plan.kind == Kind::Map && n != 2) host::unpack<2>(items);  // the host's error for the count
    plan.parts.clear();
    for (Py_ssize_t i = 0; i < n; ++i) plan.parts.push_back(nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
    plan.subs.clear();
    plan.subs.resize(plan.parts.size());
    plan.split = true;
    plan.split_pure = pure && run.epoch == start;
    if (run.epoch != start) plan.epoch = kNever;
}

Plan& part_plan_again(Run& run, Plan& plan, size_t i) {
    std::unique_ptr<Plan>& sub = plan.subs[i];
    if (!sub) sub = std::make_unique<Plan>();
    if (!fresh(run, sub.get())) {
        nb::object type = plan.parts[i];  // held: reading the text may run host code
        reread(run, *sub, type.ptr());
    }
    return *sub;
}

Plan& attr_plan(Run& run, Plan& plan, size_t i, PyObject* attr_type) {
    if (plan.parts.size() <= i) {
        plan.parts.resize(i + 1);
        plan.subs.resize(i + 1);
    }
    std::unique_ptr<Plan>& sub = plan.subs[i];
    if (!sub) sub = std::make_unique<Plan>();
    if (plan.parts[i].ptr() != attr_type || !fresh(run, sub.get())) {
        plan.parts[i] = nb::borrow(attr_type);
        reread(run, *sub, attr_type);
    }
    return *sub;
}

bool occupies_no_bytes(Run& run, PyObject* type_obj) {
    host::RecursionGuard guard(" while sizing a type");
    // Rarely asked; the class table is read through the host here, so every
    // plan built so far is read anew afterwards.
    run.ran_host_code();
    std::unique_ptr<Plan> plan = read_plan(run, type_obj);
    if (plan->kind == Kind::Tupl) {
        split_parts(run, *plan);
        std::vector<nb::object> members = plan->parts;
        for (const nb::object& m : members)
            if (!occupies_no_bytes(run, m.ptr())) return false;
        return true;
    }
    if (plan->kind == Kind::Class) {
        PyObject* items = plan->class_items.ptr();
        nb::object it = host::steal(PyObject_GetIter(items));
        while (nb::object name = nb::steal(PyIter_Next(it.ptr()))) {
            nb::object type = host::steal(PyObject_GetItem(items, name.ptr()));
            if (!occupies_no_bytes(run, type.ptr())) return false;
        }
        if (PyErr_Occurred()) host::raise_pending();
        return true;
    }
    return false;
}

bool plain_builtin(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyList_CheckExact(v) ||
           PyTuple_CheckExact(v) || PyDict_CheckExact(v) || PyByteArray_CheckExact(v);
}

bool plain_key(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v);
}

}  // namespace zrv::core::typed_values
