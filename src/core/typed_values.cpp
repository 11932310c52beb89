#include "core/typed_values.hpp"

#include <string_view>

#include "core/bracket_text.hpp"
#include "core/text_scanner.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/recursion.hpp"
#include "host/short_list.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"

namespace zrv::core::typed_values {

namespace scanner = core::text_scanner;

namespace {

host::Key g_text_scanner{"text_scanner"};
host::Key g_number_codec{"number_codec"};
host::Key g_struct{"struct"};
host::Key g_constants{"constants"};
host::Callee c_read_delimited_types{scanner::kModuleName, "read_delimited_types"};
namespace key {
host::Key replace{"replace"};
host::Key space{" "};
host::Key empty{""};
}  // namespace key

// The type text with every space removed. A str is read in place; anything
// else answers through its own `replace`, as the host would call it.
nb::object without_spaces(Run& run, PyObject* type_obj) {
    if (PyUnicode_CheckExact(type_obj)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(type_obj);
        if (PyUnicode_FindChar(type_obj, ' ', 0, n, 1) == -1) return nb::borrow(type_obj);
        return host::steal(PyUnicode_Replace(type_obj, key::space, key::empty, -1));
    }
    run.host_code.may_have_run();
    nb::object text = host::call_method(type_obj, key::replace, {key::space, key::empty});
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "type text must be str, not %.100s",
                     Py_TYPE(text.ptr())->tp_name);
        host::raise_pending();
    }
    return text;
}

// The characters of a range, read in place.
class Chars {
public:
    explicit Chars(const TypeText& t)
        : kind_(PyUnicode_KIND(t.str_obj())),
          data_(PyUnicode_DATA(t.str_obj())),
          begin_(t.begin()),
          size_(t.size()) {}

    bool equals(std::string_view lit) const {
        return size_ == static_cast<Py_ssize_t>(lit.size()) && starts_with(lit);
    }
    bool starts_with(std::string_view lit) const {
        if (size_ < static_cast<Py_ssize_t>(lit.size())) return false;
        for (size_t i = 0; i < lit.size(); ++i)
            if (PyUnicode_READ(kind_, data_, begin_ + static_cast<Py_ssize_t>(i)) !=
                static_cast<unsigned char>(lit[i]))
                return false;
        return true;
    }

    // f(view) with the range as a string view of its own width (char for
    // one-byte texts, char16_t and char32_t for the wider ones, which have the
    // size and representation of the host's code units; the text is only read).
    template <class F>
    decltype(auto) visit(F&& f) const {
        const auto n = static_cast<size_t>(size_);
        switch (kind_) {
            case PyUnicode_1BYTE_KIND:
                return f(std::string_view(static_cast<const char*>(data_) + begin_, n));
            case PyUnicode_2BYTE_KIND:
                return f(std::u16string_view(static_cast<const char16_t*>(data_) + begin_, n));
            default:
                return f(std::u32string_view(static_cast<const char32_t*>(data_) + begin_, n));
        }
    }

private:
    int kind_;
    const void* data_;
    Py_ssize_t begin_;
    Py_ssize_t size_;
};

// read_delimited_types of a range, as our own splitter answers it, into
// ranges of the same text; false where that call raises.
bool split_in_place(const TypeText& text, std::vector<TypeText>& parts) {
    return Chars(text).visit([&](auto s) {
        host::ShortList<decltype(s)> items;
        if (!bracket_text::delimited(s, items)) return false;
        nb::object str = nb::borrow(text.str_obj());
        for (size_t i = 0; i < items.size(); ++i) {
            // An empty item may be a view of no characters anywhere.
            const Py_ssize_t at =
                items[i].empty() ? text.begin() : text.begin() + (items[i].data() - s.data());
            parts.push_back(
                TypeText::range(str, at, at + static_cast<Py_ssize_t>(items[i].size())));
        }
        return true;
    });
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
    run.host_code.may_have_run();
    if (!host::contains(classes, text)) return nb::object();
    return host::getitem(classes, text);
}

// ---- the world ---------------------------------------------------------------

// Where the host keeps no dict version tags, every confirmation finds a new era.
constexpr bool kVersionTags = host::kDictVersions;
uint64_t version_of(PyObject* dict) { return host::dict_version(dict); }

void add(World& w, PyObject* dict, PyObject* owner) {
    if (!dict || !PyDict_Check(dict)) return;
    for (const World::Entry& e : w.entries)
        if (e.dict.ptr() == dict) return;
    w.entries.push_back({nb::borrow(dict), version_of(dict),
                         owner ? nb::borrow(owner) : nb::object(),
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
    made_since_checked = false;
    if (kVersionTags && checked != kNever && unchanged(world)) {
        checked = host_code.now();
        return;
    }
    if (checked != host::HostCode::kNever) ++era;
    checked = host_code.now();
    // Without version tags the world is never compared: each confirmation
    // starts a new era, so there is nothing to record.
    if constexpr (!kVersionTags) return;
    world.entries.clear();
    PyObject* ns_dict = ns->dict();
    add(world, ns_dict, nullptr);
    if (PyDict_CheckExact(classes)) add(world, classes, nullptr);
    PyObject* codec = module_dict(world, ns_dict, g_number_codec);
    module_dict(world, codec, g_struct);
    PyObject* scanner_dict = module_dict(world, ns_dict, g_text_scanner);
    module_dict(world, scanner_dict, g_constants);
    // The splitter's own callees are found in text_scanner's own namespace.
    PyObject* own = scanner::namespace_dict();
    add(world, own, nullptr);
    module_dict(world, own, g_constants);
}

PyObject* resolve_again(Run& run, Binding& b, bool& native, host::Key& module_key,
                        host::Callee& callee, bool (*also)()) {
    const uint64_t era = run.current();
    const host::HostCode::Stamp start = run.host_code.now();
    PyObject* module = run.ns->lookup(module_key);
    PyObject* found =
        PyModule_CheckExact(module) ? callee.name().in(PyModule_GetDict(module)) : nullptr;
    nb::object fn;
    if (found) {
        fn = nb::borrow(found);
    } else {
        run.host_code.may_have_run();
        fn = host::getattr(module, callee.key());
    }
    b.fn = std::move(fn);
    native = callee.is_native(b.fn.ptr()) && (!also || also());
    b.era = run.host_code.still(start) ? era : kNever;
    return b.fn.ptr();
}

PyObject* resolve_global_again(Run& run, Binding& b, bool& native, host::Callee& callee) {
    const uint64_t era = run.current();
    b.fn = nb::borrow(run.ns->lookup(callee));
    native = callee.is_native(b.fn.ptr());
    b.era = era;
    return b.fn.ptr();
}

std::unique_ptr<Plan> read_plan(Run& run, const TypeText& type) {
    auto plan = std::make_unique<Plan>();
    reread(run, *plan, type);
    return plan;
}

nb::object TypeText::make() const {
    return host::steal(PyUnicode_Substring(obj_.ptr(), begin_, end_));
}

void reread(Run& run, Plan& plan, const TypeText& type) {
    const uint64_t era = run.current();
    const host::HostCode::Stamp start = run.host_code.now();
    // A range is read in place; an object given whole is read without host
    // code only when it is an exact str.
    const bool same = plan.text && plan.source.same(type) &&
                      (!type.is_whole() || PyUnicode_CheckExact(type.str_obj()));
    if (same && plan.kind != Kind::Class) {
        plan.era = era;
        return;
    }
    if (same) {  // a class: the table may have changed since
        plan.class_items = class_entry(run, plan.text.object());
        if (!plan.class_items) {
            PyErr_Format(PyExc_Exception, "%s%U", run.unknown_prefix, plan.text.object());
            host::raise_pending();
        }
        plan.era = run.host_code.still(start) ? era : kNever;
        return;
    }
    plan.text = TypeText();
    plan.source = type;
    plan.split = false;
    plan.parts.clear();
    plan.subs.clear();
    plan.class_items = nb::object();
    // A range is part of a text whose spaces are gone already.
    TypeText text = type;
    if (type.is_whole()) {
        nb::object s = without_spaces(run, type.str_obj());
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        text = TypeText::range(std::move(s), 0, n);
    }
    const Chars t(text);
    if (t.equals("bool")) {
        plan.kind = Kind::Bool;
    } else if (t.equals("char")) {
        plan.kind = Kind::Char;
    } else if (t.equals("int")) {
        plan.kind = Kind::Int;
    } else if (t.equals("dbl")) {
        plan.kind = Kind::Dbl;
    } else if (t.equals("str")) {
        plan.kind = Kind::Str;
    } else if (t.starts_with("vec[")) {
        plan.kind = Kind::Vec;
        plan.parts.push_back(text.inner(4));
        plan.subs.resize(1);
    } else if (t.starts_with("hmap[") || t.starts_with("smap[")) {
        plan.kind = Kind::Map;
    } else if (t.starts_with("tupl[")) {
        plan.kind = Kind::Tupl;
    } else if (nb::object items = class_entry(run, text.object())) {
        plan.kind = Kind::Class;
        plan.class_items = std::move(items);
    } else {
        PyErr_Format(PyExc_Exception, "%s%U", run.unknown_prefix, text.object());
        host::raise_pending();
    }
    plan.text = std::move(text);
    plan.era = run.host_code.still(start) ? era : kNever;
}

void split_again(Run& run, Plan& plan) {
    // The splitter runs no host code while it is our own and so are the
    // callees it reaches (see scanner::read_delimited_types_runs_no_host_code).
    resolve(run, run.read_delimited_types, run.read_delimited_types_native, g_text_scanner,
            c_read_delimited_types, scanner::read_delimited_types_runs_no_host_code);
    const bool native = run.read_delimited_types_native;
    // A split made by our own splitter holds for as long as it is still ours.
    if (plan.split && plan.split_native && native) return;
    const host::HostCode::Stamp start = run.host_code.now();
    TypeText params = plan.text.inner(5);
    std::vector<TypeText> parts;
    if (!native || !split_in_place(params, parts)) {
        // A patched splitter, or a text our own raises for: the call itself.
        nb::object found;
        if (native) {
            found = scanner::read_delimited_types_of(params.object());
        } else {
            nb::object held = run.read_delimited_types.fn;
            run.host_code.may_have_run();
            found = host::dispatch(c_read_delimited_types, held, scanner::read_delimited_types_of,
                                   nb::handle(params.object()));
        }
        // A list as it is (reading its items runs nothing), anything else as list() takes it.
        nb::object items =
            PyList_CheckExact(found.ptr()) ? found : host::py(PySequence_List, found.ptr());
        parts.clear();
        for (nb::handle item : nb::borrow<nb::list>(items))
            parts.push_back(TypeText::whole(item.ptr()));
    }
    if (plan.kind == Kind::Map && parts.size() != 2) {
        // The host's error for unpacking that many items into two names.
        nb::list items;
        for (size_t i = 0; i < parts.size(); ++i) items.append(nb::none());
        host::unpack<2>(items);
    }
    plan.parts = std::move(parts);
    plan.subs.clear();
    plan.subs.resize(plan.parts.size());
    plan.split = true;
    plan.split_native = native && run.host_code.still(start);
    if (!run.host_code.still(start)) plan.era = kNever;
}

Plan& part_plan_again(Run& run, Plan& plan, size_t i) {
    std::unique_ptr<Plan>& sub = plan.subs[i];
    if (!sub) sub = std::make_unique<Plan>();
    if (!plan_is_current(run, sub.get())) {
        TypeText type = plan.parts[i];  // held: reading the text may run host code
        reread(run, *sub, type);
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
    if (!plan.parts[i].is(attr_type) || !plan_is_current(run, sub.get())) {
        plan.parts[i] = TypeText::whole(attr_type);
        reread(run, *sub, TypeText::whole(attr_type));
    }
    return *sub;
}

bool occupies_no_bytes(Run& run, const TypeText& type) {
    host::RecursionGuard guard(" while sizing a type");
    // Rarely asked; the class table is read through the host here, so every
    // plan built so far is read anew afterwards.
    run.host_code.may_have_run();
    std::unique_ptr<Plan> plan = read_plan(run, type);
    if (plan->kind == Kind::Tupl) {
        split_parts(run, *plan);
        for (const TypeText& m : plan->parts)
            if (!occupies_no_bytes(run, m)) return false;
        return true;
    }
    if (plan->kind == Kind::Class) {
        nb::object items = plan->class_items;
        nb::object names = host::iter(items);
        while (nb::object name = host::next(names)) {
            nb::object member = host::getitem(items, name);
            if (!occupies_no_bytes(run, TypeText::whole(member.ptr()))) return false;
        }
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
