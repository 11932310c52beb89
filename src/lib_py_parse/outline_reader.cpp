// outline_reader: walks a zorva module tree from a target module through its
// imports and builds one outline per module.
//
// The module binds `traceback`, the statement parser, source_locator, the
// error service, signature_reader and signature_service; every function finds
// its callees (its sibling functions and those modules) through this module's
// namespace at call time, so patching any of them is seen by every caller.
// A sibling that is still our own native function is run directly, and so
// are signature_service's and signature_reader's unpatched readers, whose
// bodies live in core/. The parser, source_locator and the error service are
// called through the host.
//
// Outlines are plain dicts: their keys stay in the order first written, and
// writing a key again keeps its place.
#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/signature_reader.hpp"
#include "core/signature_service.hpp"
#include "core/type_text.hpp"
#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/compare.hpp"
#include "host/doc.hpp"
#include "host/error_service.hpp"
#include "host/exceptions.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/notes.hpp"
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/seq.hpp"
#include "host/text.hpp"
#include "host/unpack.hpp"
#include "host/with_open.hpp"
#include "outline_reader_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;
using host::cp_t;

namespace {

constexpr const char* kModuleName = "lib_py_parse.outline_reader";

// ---- the module namespace and its callees ------------------------------------------

host::Module ns{kModuleName};

// The module bindings and the built-ins it reads from its namespace at call time.
host::Key g_traceback{"traceback"};
host::Key g_parser{"parser"};
host::Key g_source_locator{"source_locator"};
host::Key g_exceptions{"exceptions"};
host::Key g_signature_reader{"signature_reader"};
host::Key g_signature_service{"signature_service"};
host::Key g_print{"print"};
host::Key g_exit{"exit"};
host::Key g_open{"open"};

host::Callee c_assert_code_topology{kModuleName, "assert_code_topology"};
host::Callee c_select_modules_to_read{kModuleName, "select_modules_to_read"};
host::Callee c_read_import_to_skeleton{kModuleName, "read_import_to_skeleton"};
host::Callee c_read_include_to_skeleton{kModuleName, "read_include_to_skeleton"};
host::Callee c_read_fxn_to_skeleton{kModuleName, "read_fxn_to_skeleton"};
host::Callee c_read_class_members_to_skeleton{kModuleName, "read_class_members_to_skeleton"};
host::Callee c_read_constructor_to_skeleton{kModuleName, "read_constructor_to_skeleton"};
host::Callee c_read_destructor_to_skeleton{kModuleName, "read_destructor_to_skeleton"};
host::Callee c_read_class_fxn_to_skeleton{kModuleName, "read_class_fxn_to_skeleton"};
host::Callee c_read_class_to_skeleton{kModuleName, "read_class_to_skeleton"};
host::Callee c_read_instruction_to_skeleton{kModuleName, "read_instruction_to_skeleton"};
host::Callee c_read_ordered_L0_statements{kModuleName, "read_ordered_L0_statements"};
host::Callee c_format_L0_skeleton{kModuleName, "format_L0_skeleton"};
host::Callee c_read_L0_skeleton{kModuleName, "read_L0_skeleton"};
host::Callee c_fmt_code{kModuleName, "fmt_code"};

// Attribute names, and the texts used as keys and literals.
namespace key {
host::Key print_exc{"print_exc"};
host::Key raise_exception_ue_cm{"raise_exception_ue_cm"};
host::Key strip{"strip"};
host::Key lstrip{"lstrip"};
host::Key split{"split"};
host::Key splitlines{"splitlines"};
host::Key find{"find"};
host::Key append{"append"};
host::Key pop{"pop"};
host::Key start{"S"};
host::Key hash{"#"};
host::Key read_scope{"read_scope"};
host::Key select_module_src_dir{"select_module_src_dir"};
host::Key type{"type"};
host::Key expression{"expression"};
host::Key name{"name"};
host::Key arguments{"arguments"};
host::Key statements{"statements"};
host::Key inherits{"inherits"};
host::Key includes{"includes"};
host::Key imports{"imports"};
host::Key alias_map{"alias_map"};
host::Key ordered{"ordered_L0_statements"};
host::Key classes{"classes"};
host::Key functions{"functions"};
host::Key variables{"variables"};
host::Key members{"members"};
host::Key constructors{"constructors"};
host::Key destructors{"destructors"};
host::Key fparam_ids{"fparam_ids"};
host::Key return_type{"return_type"};
host::Key include{"include"};
host::Key import_{"import"};
host::Key class_{"class"};
host::Key fxn{"fxn"};
host::Key instruction{"instruction"};
host::Key members_item{"__members__"};
host::Key init_item{"__init__"};
host::Key deinit_item{"__deinit__"};
host::Key main{"main"};
host::Key namespace_mapping{"#namespace_mapping"};
host::Key included_c_exts{"included_c_exts"};
host::Key as_sep{" as "};
host::Key colon{":"};
host::Key equals_sign{"="};
host::Key empty{""};
}  // namespace key

// Callees in the signature modules, reached through their bindings.
host::Callee c_is_valid_var_name{core::signature_service::kModuleName, "is_valid_var_name"};
host::Callee c_resolve_func_type_from_arguments_msa{core::signature_service::kModuleName,
                                                    "resolve_func_type_from_arguments_msa"};
host::Callee c_resolve_args_only_func_type_msa{core::signature_service::kModuleName,
                                               "resolve_args_only_func_type_msa"};
host::Callee c_fmt_type_module_space_aware_module_L0_skeleton{
    core::signature_reader::kModuleName, "fmt_type_module_space_aware_module_L0_skeleton"};

// ---- small pieces of host semantics ----------------------------------------------------

// `text.strip()`: an exact str in place.
nb::object strip(nb::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) return host::strip(host::Text(text));
    return host::call_method(text.ptr(), key::strip);
}

// `text[begin:]`, or `text[begin:end]` when `end` is given.
nb::object slice(nb::handle text, Py_ssize_t begin, const Py_ssize_t* end = nullptr) {
    if (PyUnicode_CheckExact(text.ptr())) {
        host::Text t(text);
        return t.slice(begin, end ? *end : t.size());
    }
    nb::object stop = end ? nb::int_(*end) : nb::none();
    return host::getitem(text, nb::slice(nb::int_(begin), stop, nb::none()));
}

// `[x.strip() for x in text.split(sep)]`.
nb::list split_strip(nb::handle text, host::Key& sep) {
    nb::list out;
    host::for_each(host::call_method(text.ptr(), key::split, {sep}),
                   [&](nb::handle piece) { out.append(strip(piece)); });
    return out;
}

// An import statement's module and alias: the text after "import", cut at
// every " as ", each part stripped.
nb::list import_parts(nb::handle expression) {
    return split_strip(slice(expression, 6), key::as_sep);
}

// An include statement's extension name: the text after "include", stripped.
nb::object include_name(nb::handle expression) {
    return strip(slice(expression, 7));
}

// The item's `type`, compared with `kind` by the host's `==`.
bool has_type(nb::handle item, PyObject* kind) {
    nb::object type = host::getitem(item, key::type);
    return host::equals(type.ptr(), kind);
}

// `exceptions.raise_exception_ue_cm(lines, current_module)`, which must raise;
// a RuntimeError if it returns.
[[noreturn]] void raise_ue_cm(nb::handle lines, nb::handle current_module) {
    nb::object fn = ns.attr(g_exceptions, key::raise_exception_ue_cm);
    host::call_error_service(fn.ptr(), {lines.ptr(), current_module.ptr()});
}

// `exceptions.raise_exception_ue([...])` with the lines given.
[[noreturn]] void raise_lines(std::initializer_list<const char*> lines) {
    nb::list texts;
    for (const char* line : lines) texts.append(nb::str(line));
    host::raise_user_error(ns, texts);
}

// ---- where a walk failed ---------------------------------------------------------------------

// A failure inside a module gets a note (host/notes.hpp) naming the module,
// its file and the statement that failed, so that the printed report shows
// the user where to look. A walk keeps one Site and points it at the module
// in hand; every loop over statements holds a Reading for the statement it
// is at, and an exception unwinding through a Reading adds that statement to
// the Site's trail, innermost first. A failure that patched code caught on
// the way may have left statements of its own in front: the note keeps only
// the chain that leads out to the last statement, each one standing in the
// `statements` of the next.
struct Site {
    static inline thread_local Site* current = nullptr;

    nb::object module, file, text;  // null until known
    std::vector<nb::object> trail;
    nb::object wanted, importer_items;  // a module being located, and its importer's items
    Site* outer = current;

    Site() { current = this; }
    ~Site() { current = outer; }
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    void at(nb::handle module_name, nb::handle path) {
        module = nb::borrow(module_name);
        file = nb::borrow(path);
        text = wanted = importer_items = nb::object();
        trail.clear();
    }

    // Before `name` is located: a module that does not exist is the fault of
    // the import statement that names it. `importers` maps a module name to
    // (importing module, its file, its items); the target has no entry.
    void at_import_of(nb::handle importers, nb::handle name) {
        at(nb::handle(), nb::handle());
        nb::dict by_name = nb::borrow<nb::dict>(importers);
        if (!host::contains(by_name, name)) return;
        nb::tuple by = nb::borrow<nb::tuple>(host::getitem(by_name, name));
        at(by[0], by[1]);
        wanted = nb::borrow(name);
        importer_items = by[2];
    }

    nb::object note();
};

class Reading {
public:
    explicit Reading(nb::handle statement) : statement_(statement) {
        if (Site::current) Site::current->trail.clear();  // an earlier failure was handled
    }
    ~Reading() {
        if (Site::current && std::uncaught_exceptions() > unwinding_)
            Site::current->trail.push_back(nb::borrow(statement_));
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

private:
    nb::handle statement_;
    int unwinding_ = std::uncaught_exceptions();
};

// A statement's text, or null (no error set) when the record has none.
nb::object statement_text(nb::handle statement) {
    try {
        nb::object text = host::getitem(statement, key::expression);
        if (nb::isinstance<nb::str>(text)) return text;
    } catch (nb::python_error&) {
    }
    return {};
}

// A statement as the note shows it: the host's repr, so that a tab or a
// byte-order mark stays visible, cut short after 200 characters.
nb::object shown(nb::handle text) {
    constexpr Py_ssize_t kShown = 200;
    const host::Text t(text);
    if (t.size() <= kShown) return host::repr(text);
    return host::concat({host::repr(t.slice(0, kShown)), "..."});
}

bool starts_with_bom(nb::handle text) {
    if (!text || !nb::isinstance<nb::str>(text)) return false;
    const host::Text t(text);
    return t.size() > 0 && t.cp(0) == 0xFEFF;
}

// text.startswith(head), for two str; false for anything else.
bool starts_with(nb::handle text, nb::handle head) {
    return text && PyUnicode_Check(text.ptr()) && PyUnicode_Check(head.ptr()) &&
           PyUnicode_Tailmatch(text.ptr(), head.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// Whether `statement` is one of the `statements` of `outer` (the very
// object); false, with no error set, for records that have none.
bool stands_in(nb::handle statement, nb::handle outer) {
    nb::object body;
    try {
        body = host::getitem(outer, key::statements);
    } catch (nb::python_error&) {
        return false;
    }
    if (!nb::isinstance<nb::list>(body)) return false;
    nb::list list = nb::borrow<nb::list>(body);
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].ptr() == statement.ptr()) return true;
    return false;
}

// The note: the module and its file, then the statement and the statements
// around it; null when the Site knows no module.
nb::object Site::note() {
    if (!module) return {};
    if (wanted) {
        // The importer's statement that names the module not found.
        try {
            host::Seq items(importer_items);
            for (Py_ssize_t i = 0; i < items.size() && trail.empty(); ++i) {
                nb::object item = items.at(i);
                if (!has_type(item, key::import_)) continue;
                nb::list parts = import_parts(host::getitem(item, key::expression));
                if (parts.size() > 0 && host::equals(parts[0].ptr(), wanted.ptr()))
                    trail.push_back(item);
            }
        } catch (nb::python_error&) {
        }
    }
    nb::object out =
        file ? host::concat({"in module ", host::str(module), ", file ", host::str(file)})
             : host::concat({"in module ", host::str(module)});
    size_t from = trail.empty() ? 0 : trail.size() - 1;
    while (from > 0 && stands_in(trail[from - 1], trail[from])) --from;
    nb::object first;
    for (size_t i = from; i < trail.size(); ++i) {
        nb::handle statement = trail[i];
        nb::object expression = statement_text(statement);
        if (!expression) continue;
        out = host::concat({out, first ? " in " : "\nstatement: ", shown(expression)});
        if (!first) first = expression;
    }
    // A file saved with a byte-order mark reads as text that begins with
    // U+FEFF, which then starts the first statement and spoils it. (A
    // statement further down may begin with U+FEFF too: its repr shows it.)
    bool bom = first ? starts_with_bom(first) && starts_with(text, first) : starts_with_bom(text);
    if (bom)
        out = host::concat(
            {out, "\nthe file starts with a byte-order mark (U+FEFF); save it without one"});
    return out;
}

// ---- failure reports -----------------------------------------------------------------------

// The pending exception, handled as a host `except Exception:` block would:
// its traceback goes to standard error, then `path` (when given) to standard
// output, and the walk ends with SystemExit(1). An exception outside the
// Exception class passes on unchanged.
[[noreturn]] void report_and_exit(PyObject* path) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) host::raise_pending();
    if (Site* site = Site::current) host::add_note([site] { return site->note(); });
    PyObject* value = host::fetch_exception();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyObject* tb = PyException_GetTraceback(value);

    // Make it the exception being handled, so traceback.print_exc() finds it
    // and whatever is raised from here on carries it as its context.
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    PyErr_SetExcInfo(type, value, tb);
    struct Restore {
        PyObject *t, *v, *tb;
        ~Restore() { PyErr_SetExcInfo(t, v, tb); }
    } restore{old_type, old_value, old_tb};

    host::call(ns.attr(g_traceback, key::print_exc).ptr(), {});
    if (path) host::call(ns.lookup(g_print), {path});
    if (PyObject* exit = ns.find(g_exit)) host::call(exit, {nb::int_(1).ptr()});
    // No built-in `exit` (the host ran without its site module), or one that
    // returned: the walk must not carry on, so end it the same way.
    host::raise_with(PyExc_SystemExit, nb::int_(1).ptr());
}

// Runs `step` as a protected step: an ordinary exception is reported and
// ends the walk (see report_and_exit).
template <class Step>
auto protect(PyObject* path, Step step) -> decltype(step()) {
    try {
        return step();
    } catch (nb::python_error& e) {
        e.restore();
    }
    report_and_exit(path);
}

// ---- top-level order and outline assembly ----------------------------------------------------

// A table of item types (kept for the process lifetime): each type's number.
nb::dict type_table(std::initializer_list<std::pair<const char*, long>> entries) {
    nb::dict table;
    for (auto [type, number] : entries) table[type] = nb::int_(number);
    return table;
}

// `table[type]` as a C long; a missing type raises KeyError(type).
long table_at(nb::handle table, nb::handle type) {
    // The type's own __hash__ and __eq__ may run.
    PyObject* found =
        host::or_park([&] { return PyDict_GetItemWithError(table.ptr(), type.ptr()); });
    if (!found) {
        if (!PyErr_Occurred()) host::raise_with(PyExc_KeyError, type.ptr());
        host::raise_pending();
    }
    return static_cast<long>(host::to_i64(found));
}

// The stage table of the order check: item type -> priority.
nb::handle priority_map() {
    static nb::handle map =
        type_table({{"S", -1}, {"include", 0}, {"import", 1}, {"class", 3}, {"fxn", 4}}).release();
    return map;
}

nb::object assert_code_topology(nb::handle current_module, nb::handle item_skeleton) {
    nb::object current_stage = nb::borrow(key::start.ptr());
    nb::object items = host::iter(item_skeleton);
    while (nb::object item = host::next(items)) {
        Reading reading(item);
        nb::object t = host::getitem(item, key::type);
        if (!host::contains(priority_map(), t)) {
            nb::object line = host::getitem(item, key::expression);
            nb::list lines;
            lines.append(nb::str("code structure error"));
            lines.append(host::concat({"item ", t, " in global scope is not allowed."}));
            lines.append(host::concat({"line: ", line}));
            raise_ue_cm(lines, current_module);
        }
        if (table_at(priority_map(), current_stage) > table_at(priority_map(), t)) {
            nb::list lines;
            lines.append(host::concat({"code structure error in module: ", current_module}));
            lines.append(host::concat(
                {"statement type: ", t, " must precede statement type: ", current_stage}));
            raise_ue_cm(lines, current_module);
        }
        current_stage = t;
    }
    return nb::none();
}

nb::object assert_single_main(nb::handle item_skeletons) {
    Py_ssize_t count = 0;
    host::for_each(item_skeletons, [&](nb::handle item_skeleton) {
        host::for_each(item_skeleton, [&](nb::handle item) {
            if (has_type(item, key::fxn) &&
                host::equals(host::getitem(item, key::name).ptr(), key::main))
                ++count;
        });
    });
    if (count > 1)
        raise_lines({"code structure error", "module contains multiple main methods",
                     "one only main method is allowed"});
    return nb::none();
}

nb::object select_modules_to_read(nb::handle item_skeleton) {
    nb::list modules;
    nb::object items = host::iter(item_skeleton);
    while (nb::object item = host::next(items)) {
        Reading reading(item);
        if (!has_type(item, key::import_)) continue;
        nb::list parts = import_parts(host::getitem(item, key::expression));
        if (parts.size() != 2)
            raise_lines({"invalid import statement", "import statement must be formatted as:",
                         "import {module_name} as {module_alias}"});
        modules.append(parts[0]);
    }
    return modules;
}

// ---- import, include and variable readers -------------------------------------------------------

nb::object read_import_to_skeleton(nb::handle item, nb::handle module_L0_skeleton, nb::handle) {
    nb::list parts = import_parts(host::getitem(item, key::expression));
    host::host_assert(parts.size() == 2);
    auto [module_name, module_alias] = host::from_host<host::Pair>(parts);
    nb::object imports = host::getitem(module_L0_skeleton, key::imports);
    host::setitem(host::getitem(imports, key::alias_map), module_alias, module_name);
    return nb::none();
}

nb::object read_include_to_skeleton(nb::handle item, nb::handle module_L0_skeleton, nb::handle) {
    nb::object c_ext_module = include_name(host::getitem(item, key::expression));
    host::setitem(host::getitem(module_L0_skeleton, key::includes), c_ext_module, nb::int_(1));
    return nb::none();
}

// `signature_service.is_valid_var_name(name)` as a truth value.
bool valid_var_name(nb::handle name) {
    return host::call_late(ns, g_signature_service, c_is_valid_var_name,
                           core::signature_service::is_valid_var_name, name);
}

nb::object read_instruction_to_skeleton(nb::handle item, nb::handle module_L0_skeleton,
                                        nb::handle) {
    nb::object expression = host::getitem(item, key::expression);
    Py_ssize_t at;
    if (PyUnicode_CheckExact(expression.ptr())) {
        at = host::Text(expression).find(key::equals_sign.ptr(), 0);
    } else {
        at = host::to_position(host::call_method(expression.ptr(), key::find, {key::equals_sign}));
    }
    if (at < 0) return nb::none();
    nb::list parts = split_strip(slice(expression, 0, &at), key::colon);
    if (parts.size() != 2) return nb::none();
    nb::object var_name = parts[0];
    nb::object var_type = parts[1];
    if (!valid_var_name(var_name)) return nb::none();
    host::setitem(host::getitem(module_L0_skeleton, key::variables), var_name, var_type);
    return nb::none();
}

// ---- function and class readers -------------------------------------------------------------

// A new fxn_def from signature_service's reading of a function header.
nb::object read_fxn_def(nb::handle arguments, nb::handle module_L0_skeleton,
                        nb::handle current_module) {
    using core::signature_service::MsaParts;
    MsaParts parts = host::call_late(
        ns, g_signature_service, c_resolve_func_type_from_arguments_msa,
        host::roads(
            [&] {
                return core::signature_service::func_type_msa(arguments, module_L0_skeleton,
                                                              current_module);
            },
            [&](nb::handle fn) {
                auto [ids, types, ret] = host::unpack<3>(host::call(
                    fn.ptr(), {arguments.ptr(), module_L0_skeleton.ptr(), current_module.ptr()}));
                return MsaParts{ids, types, ret};
            }));
    nb::dict fxn_def;
    fxn_def[key::fparam_ids] = parts.fparam_ids;
    fxn_def[key::arguments] = parts.arg_types;
    fxn_def[key::return_type] = parts.return_type;
    return fxn_def;
}

// module_L0_skeleton["classes"][class_name][key], found now.
nb::object class_part(nb::handle module_L0_skeleton, nb::handle class_name, PyObject* key) {
    nb::object classes = host::getitem(module_L0_skeleton, key::classes);
    return host::getitem(host::getitem(classes, class_name), key);
}

nb::object read_fxn_to_skeleton(nb::handle item, nb::handle module_L0_skeleton,
                                nb::handle current_module) {
    nb::object arguments = host::getitem(item, key::arguments);
    nb::object name = host::getitem(item, key::name);
    nb::object fxn_def = read_fxn_def(arguments, module_L0_skeleton, current_module);
    host::setitem(host::getitem(module_L0_skeleton, key::functions), name, fxn_def);
    return nb::none();
}

// A member declaration "name: type" of one-byte text, cut at its one colon
// and each part stripped, as split_strip would; false for anything else.
bool member_parts(nb::handle expression, std::string_view& name, std::string_view& type) {
    namespace reader = core::signature_reader;
    std::string_view text;
    if (!reader::latin1_view(expression, text)) return false;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return false;
    name = reader::strip_view(text.substr(0, colon));
    type = reader::strip_view(text.substr(colon + 1));
    return true;
}

nb::object read_class_members_to_skeleton(nb::handle class_name, nb::handle statement,
                                          nb::handle module_L0_skeleton,
                                          nb::handle current_module) {
    nb::object statements = host::getitem(statement, key::statements);
    nb::object classes = host::getitem(module_L0_skeleton, key::classes);
    host::setitem(host::getitem(classes, class_name), key::members, nb::dict());
    nb::object members = host::iter(statements);
    while (nb::object member = host::next(members)) {
        Reading reading(member);
        // The kind check is a host assertion: under -O the key is not even read.
        if (!host::assertions_disabled()) host::host_assert(has_type(member, key::instruction));
        nb::object expression = host::getitem(member, key::expression);
        nb::object member_name, member_type, abs_type;
        // A one-byte text is cut in place; the parts become host texts only
        // where they leave the native road.
        std::string_view name_text, type_text;
        const bool in_place = member_parts(expression, name_text, type_text);
        if (!in_place) {
            nb::list parts = split_strip(expression, key::colon);
            if (parts.size() != 2)
                raise_lines({"invalid class member statement",
                             "class member statement must be formatted as:",
                             "{member_name}: {member_type}"});
            member_name = parts[0];
            member_type = parts[1];
        }
        namespace reader = core::signature_reader;
        // The parts cut in place become host texts where the reading needs them.
        auto texts = [&](bool type_needed) {
            if (!in_place) return;
            if (type_needed) member_type = reader::latin1_str(type_text);
            member_name = reader::latin1_str(name_text);
        };
        abs_type = host::call_late(
            ns, g_signature_reader, c_fmt_type_module_space_aware_module_L0_skeleton,
            host::roads(
                [&] {
                    nb::object found;
                    texts(!in_place || !reader::fmt_type_module_space_aware_module_L0_skeleton_fast(
                                           type_text, current_module, module_L0_skeleton, found));
                    if (found) return found;
                    return reader::fmt_type_module_space_aware_module_L0_skeleton(
                        member_type, current_module, module_L0_skeleton);
                },
                [&](nb::handle fn) {
                    texts(true);
                    return host::call(fn.ptr(), {member_type.ptr(), current_module.ptr(),
                                                 module_L0_skeleton.ptr()});
                }));
        nb::dict entry;
        entry[key::type] = abs_type;
        host::setitem(class_part(module_L0_skeleton, class_name, key::members), member_name, entry);
    }
    return nb::none();
}

// The constructor and destructor readers: one entry appended to `list_key`
// of the class's class_def unless its parameter types repeat an earlier one.
nb::object read_special_to_skeleton(nb::handle class_name, nb::handle statement,
                                    nb::handle module_L0_skeleton, nb::handle current_module,
                                    PyObject* list_key, const char* kind) {
    nb::object arguments = host::getitem(statement, key::arguments);
    auto [fparam_ids, arg_types] = host::call_late(
        ns, g_signature_service, c_resolve_args_only_func_type_msa,
        host::roads(
            [&] {
                auto parts = core::signature_service::args_only_func_type_msa(
                    arguments, module_L0_skeleton, current_module);
                return host::Pair{std::move(parts.fparam_ids), std::move(parts.arg_types)};
            },
            [&](nb::handle fn) {
                return host::from_host<host::Pair>(host::call(
                    fn.ptr(), {arguments.ptr(), module_L0_skeleton.ptr(), current_module.ptr()}));
            }));
    nb::object entries = class_part(module_L0_skeleton, class_name, list_key);

    host::Seq types(arg_types);
    nb::object listed = host::iter(entries);
    while (nb::object entry = host::next(listed)) {
        if (host::len(entry) != types.size()) continue;
        bool repeats = true;
        for (Py_ssize_t i = 0; repeats && i < types.size(); ++i) {
            nb::object pair = host::Seq(entry).at(i);
            nb::object old_type = host::Seq(pair).at(1);
            if (host::not_equal(old_type, types.at(i))) repeats = false;
        }
        if (!repeats) continue;
        nb::object joined = host::join(", ", arg_types);
        nb::object name = host::format(class_name);
        std::string first = std::string(" has a duplicate ") + kind;
        std::string second = std::string("duplicate ") + kind + " of form: ";
        nb::object lines =
            host::text_list({host::concat({"class ", name, first.c_str()}),
                             host::concat({second.c_str(), name, "(", host::format(joined), ")"})});
        host::raise_user_error(ns, lines);
    }

    host::Seq ids(fparam_ids);
    nb::list entry;
    for (Py_ssize_t i = 0; i < types.size(); ++i) {
        nb::object name = ids.at(i);
        nb::object type = types.at(i);
        entry.append(host::text_list({name, type}));
    }
    host::call_method(entries.ptr(), key::append, {entry.ptr()});
    return nb::none();
}

nb::object read_constructor_to_skeleton(nb::handle class_name, nb::handle statement,
                                        nb::handle module_L0_skeleton, nb::handle current_module) {
    return read_special_to_skeleton(class_name, statement, module_L0_skeleton, current_module,
                                    key::constructors, "constructor");
}

nb::object read_destructor_to_skeleton(nb::handle class_name, nb::handle statement,
                                       nb::handle module_L0_skeleton, nb::handle current_module) {
    return read_special_to_skeleton(class_name, statement, module_L0_skeleton, current_module,
                                    key::destructors, "destructor");
}

nb::object read_class_fxn_to_skeleton(nb::handle class_name, nb::handle statement,
                                      nb::handle module_L0_skeleton, nb::handle current_module) {
    nb::object arguments = host::getitem(statement, key::arguments);
    nb::object name = host::getitem(statement, key::name);
    nb::object fxn_def = read_fxn_def(arguments, module_L0_skeleton, current_module);
    host::setitem(class_part(module_L0_skeleton, class_name, key::functions), name, fxn_def);
    return nb::none();
}

nb::object read_class_to_skeleton(nb::handle item, nb::handle module_L0_skeleton,
                                  nb::handle current_module) {
    nb::object statements = host::getitem(item, key::statements);
    nb::object class_name = host::getitem(item, key::name);
    nb::dict class_def;
    class_def[key::inherits] = strip(host::getitem(item, key::inherits));
    class_def[key::functions] = nb::dict();
    class_def[key::members] = nb::dict();
    class_def[key::constructors] = nb::list();
    class_def[key::destructors] = nb::list();
    host::setitem(host::getitem(module_L0_skeleton, key::classes), class_name, class_def);

    nb::object listed = host::iter(statements);
    while (nb::object statement = host::next(listed)) {
        Reading reading(statement);
        nb::object name = host::getitem(statement, key::name);
        nb::handle a = class_name, b = statement, c = module_L0_skeleton, d = current_module;
        if (host::equals(name.ptr(), key::members_item))
            host::call_late(ns, c_read_class_members_to_skeleton, read_class_members_to_skeleton, a,
                            b, c, d);
        else if (host::equals(name.ptr(), key::init_item))
            host::call_late(ns, c_read_constructor_to_skeleton, read_constructor_to_skeleton, a, b,
                            c, d);
        else if (host::equals(name.ptr(), key::deinit_item))
            host::call_late(ns, c_read_destructor_to_skeleton, read_destructor_to_skeleton, a, b, c,
                            d);
        else
            host::call_late(ns, c_read_class_fxn_to_skeleton, read_class_fxn_to_skeleton, a, b, c,
                            d);
    }
    return nb::none();
}

// ---- outline assembly -----------------------------------------------------------------------

nb::object read_ordered_L0_statements(nb::handle item_skeleton) {
    host::Seq items(item_skeleton);
    Py_ssize_t n = items.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object t = host::getitem(items.at(i), key::type);
        if (host::equals(t.ptr(), key::class_) || host::equals(t.ptr(), key::fxn))
            return items.slice(i, PY_SSIZE_T_MAX);
    }
    return nb::list();
}

// The reader table: item type -> reader.
nb::object route(nb::handle item, nb::handle module_L0_skeleton, nb::handle current_module) {
    static nb::handle router =
        type_table({{"fxn", 0}, {"class", 1}, {"import", 2}, {"include", 3}, {"instruction", 4}})
            .release();
    nb::object t = host::getitem(item, key::type);
    const long reader = table_at(router, t);
    nb::handle a = item, b = module_L0_skeleton, c = current_module;
    switch (reader) {
        case 0:
            return host::call_late(ns, c_read_fxn_to_skeleton, read_fxn_to_skeleton, a, b, c);
        case 1:
            return host::call_late(ns, c_read_class_to_skeleton, read_class_to_skeleton, a, b, c);
        case 2:
            return host::call_late(ns, c_read_import_to_skeleton, read_import_to_skeleton, a, b, c);
        case 3:
            return host::call_late(ns, c_read_include_to_skeleton, read_include_to_skeleton, a, b,
                                   c);
        default:
            return host::call_late(ns, c_read_instruction_to_skeleton, read_instruction_to_skeleton,
                                   a, b, c);
    }
}

nb::object format_L0_skeleton(nb::handle item_skeleton, nb::handle current_module) {
    nb::dict imports;
    imports[key::alias_map] = nb::dict();
    nb::object ordered = host::call_late(ns, c_read_ordered_L0_statements,
                                         read_ordered_L0_statements, item_skeleton);
    nb::dict record;
    record[key::includes] = nb::dict();
    record[key::imports] = imports;
    record[key::ordered] = ordered;
    record[key::classes] = nb::dict();
    record[key::functions] = nb::dict();
    record[key::variables] = nb::dict();

    host::Seq items(item_skeleton);
    Py_ssize_t n = items.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = items.at(i);
        Reading reading(item);
        route(item, record, current_module);
    }
    return record;
}

// ---- the walk ---------------------------------------------------------------------------------

nb::object read_L0_skeleton(nb::handle current_module, nb::handle item_skeleton) {
    auto [modules_to_read, module_L0_skeleton] = protect(nullptr, [&] {
        host::call_late(ns, c_assert_code_topology, assert_code_topology, current_module,
                        item_skeleton);
        nb::object modules =
            host::call_late(ns, c_select_modules_to_read, select_modules_to_read, item_skeleton);
        nb::object outline = host::call_late(ns, c_format_L0_skeleton, format_L0_skeleton,
                                             item_skeleton, current_module);
        return std::make_pair(modules, outline);
    });
    return nb::make_tuple(modules_to_read, module_L0_skeleton);
}

// Reads the whole file through `with open(src_dir, "r") as f: return f.read()`.
nb::object read_source(nb::handle src_dir) {
    return host::read_text(ns.lookup(g_open), src_dir);
}

// Whether a source line is blank or a full-line comment.
bool is_blank_or_comment(nb::handle line) {
    if (PyUnicode_CheckExact(line.ptr())) {
        host::Text text(line);
        Py_ssize_t i = 0;
        while (i < text.size() && host::is_space(text.cp(i))) ++i;
        return i == text.size() || text.cp(i) == '#';
    }
    nb::object rest = host::call_method(line.ptr(), key::lstrip);
    if (host::len(rest) == 0) return true;
    nb::object first = host::getitem(rest, nb::int_(0));
    return host::equals(first.ptr(), key::hash);
}

// Whether `c` ends a line for the host's `splitlines`: the breaks below 256
// by table, the others as the host tells them.
constexpr std::array<bool, 256> kLineBreaks = [] {
    std::array<bool, 256> breaks{};
    for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x85}) breaks[c] = true;
    return breaks;
}();
bool is_line_break(cp_t c) { return c < 256 ? kLineBreaks[c] : Py_UNICODE_ISLINEBREAK(c); }

// The cleaning of an exact str in one pass over its storage: what
// "\n".join([<cleaned line> for line in code.splitlines()] + [""]) gives,
// without building the lines or the list. Every line is followed by "\n",
// which stands for whatever break ended it.
template <typename Ch>
nb::object clean_lines(const Ch* d, Py_ssize_t n, PyObject* code) {
    std::vector<Ch> out;
    out.reserve(static_cast<size_t>(n) + 1);
    Py_ssize_t i = 0;
    while (i < n) {
        Py_ssize_t first = i;  // the first character that lstrip keeps
        while (first < n && !is_line_break(d[first]) && host::is_space(d[first])) ++first;
        Py_ssize_t end = first;
        while (end < n && !is_line_break(d[end])) ++end;
        if (first < end && d[first] != '#') out.insert(out.end(), d + i, d + end);
        out.push_back('\n');
        i = end < n && d[end] == '\r' && end + 1 < n && d[end + 1] == '\n' ? end + 2 : end + 1;
    }
    const auto len = static_cast<Py_ssize_t>(out.size());
    if (PyUnicode_IS_ASCII(code)) {
        // A part of an ASCII text is ASCII: no need to find its widest character.
        nb::object text = host::steal(PyUnicode_New(len, 127));
        std::copy(out.begin(), out.end(), static_cast<Py_UCS1*>(PyUnicode_DATA(text.ptr())));
        return text;
    }
    return host::steal(PyUnicode_FromKindAndData(sizeof(Ch), out.data(), len));
}

nb::object fmt_code(nb::handle src_dir) {
    nb::object code = read_source(src_dir);
    if (PyUnicode_CheckExact(code.ptr())) {
        PyObject* c = code.ptr();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(c);
        switch (PyUnicode_KIND(c)) {
            case PyUnicode_1BYTE_KIND: return clean_lines(PyUnicode_1BYTE_DATA(c), n, c);
            case PyUnicode_2BYTE_KIND: return clean_lines(PyUnicode_2BYTE_DATA(c), n, c);
            default: return clean_lines(PyUnicode_4BYTE_DATA(c), n, c);
        }
    }
    nb::list out;
    host::for_each(host::call_method(code.ptr(), key::splitlines), [&](nb::handle line) {
        out.append(is_blank_or_comment(line) ? key::empty.handle() : line);
    });
    out.append(key::empty.handle());
    return host::join("\n", out);
}

// Modules are read depth first from a stack of names; a module is marked
// visited once its outline is built, so cycles and repeats are read once.
nb::object select_code_skeletons(nb::handle target_module, nb::handle module_dir) {
    nb::list q;
    q.append(target_module);
    nb::dict L0_skeleton;
    nb::dict visited_modules;
    nb::dict included_c_exts_map;
    Site site;
    nb::dict importers;  // name -> (importing module, its file, its items)

    while (q.size() > 0) {
        nb::object current_module = host::call_method(q.ptr(), key::pop);
        if (host::contains(visited_modules, current_module)) continue;

        auto note = [&] { return site.note(); };
        site.at_import_of(importers, current_module);
        nb::object src_dir = host::noting(
            [&] {
                nb::object locate = ns.attr(g_source_locator, key::select_module_src_dir);
                return host::call(locate.ptr(), {module_dir.ptr(), current_module.ptr()});
            },
            note);
        site.at(current_module, src_dir);
        nb::object code = host::noting(
            [&] { return host::call_late(ns, c_fmt_code, fmt_code, nb::handle(src_dir)); }, note);
        site.text = code;

        nb::object item_skeleton = protect(src_dir.ptr(), [&] {
            nb::object read_scope = ns.attr(g_parser, key::read_scope);
            nb::object at = nb::int_(0);
            return host::from_host<host::Pair>(
                       host::call(read_scope.ptr(), {code.ptr(), at.ptr(), at.ptr()}))
                .first;
        });

        nb::object outline_pair =
            host::call_late(ns, c_read_L0_skeleton, read_L0_skeleton, nb::handle(current_module),
                            nb::handle(item_skeleton));
        auto [modules_to_read, module_L0_skeleton] = host::from_host<host::Pair>(outline_pair);
        host::setitem(visited_modules, current_module, nb::int_(1));
        nb::tuple importer = nb::make_tuple(current_module, src_dir, item_skeleton);
        host::for_each(modules_to_read, [&](nb::handle name) {
            if (host::contains(visited_modules, name)) return;
            q.append(name);
            host::setitem(importers, name, importer);
        });
        host::setitem(L0_skeleton, current_module, module_L0_skeleton);

        host::for_each(item_skeleton, [&](nb::handle item) {
            if (!has_type(item, key::include)) return;
            nb::object name = include_name(host::getitem(item, key::expression));
            host::setitem(included_c_exts_map, name, nb::int_(1));
        });
    }

    nb::dict namespace_mapping;
    L0_skeleton[key::namespace_mapping] = namespace_mapping;
    namespace_mapping[key::included_c_exts] = included_c_exts_map.keys();
    return L0_skeleton;
}

}  // namespace

ZRV_MODULE(outline_reader, m) {
    m.attr("traceback") = host::import("traceback");
    m.attr("parser") = host::import("lib_py_parse.parser");
    m.attr("source_locator") = host::import("lib_py_parse.utils.source_locator");
    m.attr("exceptions") = host::import("lib_py_parse.utils.exceptions");
    m.attr("signature_reader") = host::import("lib_py_parse.helper.signature_reader");
    m.attr("signature_service") = host::import("lib_py_parse.helper.signature_service");
    ns.bind(m);

    m.doc() = doc::module;
    host::def(m, doc::assert_code_topology, &assert_code_topology, arg("current_module"),
              arg("item_skeleton"));
    host::def(m, doc::assert_single_main, &assert_single_main, arg("item_skeletons"));
    host::def(m, doc::select_modules_to_read, &select_modules_to_read, arg("item_skeleton"));
    host::def(m, doc::read_import_to_skeleton, &read_import_to_skeleton, arg("item"),
              arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::read_include_to_skeleton, &read_include_to_skeleton, arg("item"),
              arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::read_fxn_to_skeleton, &read_fxn_to_skeleton, arg("item"),
              arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::read_class_members_to_skeleton, &read_class_members_to_skeleton,
              arg("class_name"), arg("statement"), arg("module_L0_skeleton"),
              arg("current_module"));
    host::def(m, doc::read_constructor_to_skeleton, &read_constructor_to_skeleton,
              arg("class_name"), arg("statement"), arg("module_L0_skeleton"),
              arg("current_module"));
    host::def(m, doc::read_destructor_to_skeleton, &read_destructor_to_skeleton, arg("class_name"),
              arg("statement"), arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::read_class_fxn_to_skeleton, &read_class_fxn_to_skeleton, arg("class_name"),
              arg("statement"), arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::read_class_to_skeleton, &read_class_to_skeleton, arg("item"),
              arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::read_instruction_to_skeleton, &read_instruction_to_skeleton, arg("item"),
              arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::read_ordered_L0_statements, &read_ordered_L0_statements,
              arg("item_skeleton"));
    host::def(m, doc::format_L0_skeleton, &format_L0_skeleton, arg("item_skeleton"),
              arg("current_module"));
    host::def(m, doc::read_L0_skeleton, &read_L0_skeleton, arg("current_module"),
              arg("item_skeleton"));
    host::def(m, doc::fmt_code, &fmt_code, arg("src_dir"));
    host::def(m, doc::select_code_skeletons, &select_code_skeletons, arg("target_module"),
              arg("module_dir"));
}
