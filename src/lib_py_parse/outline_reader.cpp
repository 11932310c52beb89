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

host::Module self{kModuleName};

host::Callee c_assert_code_topology{kModuleName, "assert_code_topology"};
host::Callee c_select_modules_to_read{kModuleName, "select_modules_to_read"};
host::Callee c_read_import{kModuleName, "read_import_to_skeleton"};
host::Callee c_read_include{kModuleName, "read_include_to_skeleton"};
host::Callee c_read_fxn{kModuleName, "read_fxn_to_skeleton"};
host::Callee c_read_members{kModuleName, "read_class_members_to_skeleton"};
host::Callee c_read_constructor{kModuleName, "read_constructor_to_skeleton"};
host::Callee c_read_destructor{kModuleName, "read_destructor_to_skeleton"};
host::Callee c_read_class_fxn{kModuleName, "read_class_fxn_to_skeleton"};
host::Callee c_read_class{kModuleName, "read_class_to_skeleton"};
host::Callee c_read_instruction{kModuleName, "read_instruction_to_skeleton"};
host::Callee c_read_ordered{kModuleName, "read_ordered_L0_statements"};
host::Callee c_format_L0_skeleton{kModuleName, "format_L0_skeleton"};
host::Callee c_read_L0_skeleton{kModuleName, "read_L0_skeleton"};
host::Callee c_fmt_code{kModuleName, "fmt_code"};

// The module bindings, and the texts used as keys and literals.
namespace key {
host::Key traceback{"traceback"};
host::Key parser{"parser"};
host::Key source_locator{"source_locator"};
host::Key exceptions{"exceptions"};
host::Key signature_reader{"signature_reader"};
host::Key signature_service{"signature_service"};
host::Key print{"print"};
host::Key exit{"exit"};
host::Key open{"open"};
host::Key print_exc{"print_exc"};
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
host::Key newline{"\n"};
}  // namespace key

// Callees in the signature modules, reached through their bindings.
host::Callee c_is_valid_var_name{core::signature_service::kModuleName, "is_valid_var_name"};
host::Callee c_full_msa{core::signature_service::kModuleName,
                        "resolve_func_type_from_arguments_msa"};
host::Callee c_args_only_msa{core::signature_service::kModuleName,
                             "resolve_args_only_func_type_msa"};
host::Callee c_fmt_type{core::signature_reader::kModuleName,
                        "fmt_type_module_space_aware_module_L0_skeleton"};

// ---- small pieces of host semantics ----------------------------------------------------

nb::object get(nb::handle obj, PyObject* key) {
    return host::steal(PyObject_GetItem(obj.ptr(), key));
}
nb::object get(nb::handle obj, nb::handle key) {
    return get(obj, key.ptr());
}

void set(nb::handle obj, nb::handle key, nb::handle value) {
    host::check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}
void set(nb::handle obj, PyObject* key, nb::handle value) {
    host::check(PyObject_SetItem(obj.ptr(), key, value.ptr()));
}

nb::object new_dict() {
    return host::steal(PyDict_New());
}
nb::object new_list() {
    return host::steal(PyList_New(0));
}

bool same(nb::handle a, PyObject* b) {
    return host::equals(a.ptr(), b);
}

// `text.strip()`.
nb::object strip(nb::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) return host::strip(host::Text(text));
    return host::steal(PyObject_CallMethod(text.ptr(), "strip", nullptr));
}

// `text[begin:]`, or `text[begin:end]` when `end` is given.
nb::object slice(nb::handle text, Py_ssize_t begin, const Py_ssize_t* end = nullptr) {
    if (PyUnicode_CheckExact(text.ptr())) {
        host::Text t(text);
        return t.slice(begin, end ? *end : t.size());
    }
    nb::object b = host::steal(PyLong_FromSsize_t(begin));
    nb::object e = end ? host::steal(PyLong_FromSsize_t(*end)) : nb::none();
    nb::object s = host::steal(PySlice_New(b.ptr(), e.ptr(), nullptr));
    return host::steal(PyObject_GetItem(text.ptr(), s.ptr()));
}

// `[x.strip() for x in text.split(sep)]`.
nb::object split_strip(nb::handle text, PyObject* sep) {
    nb::object pieces = PyUnicode_CheckExact(text.ptr())
                            ? host::steal(PyUnicode_Split(text.ptr(), sep, -1))
                            : host::steal(PyObject_CallMethod(text.ptr(), "split", "O", sep));
    nb::object out = new_list();
    nb::object iter = host::steal(PyObject_GetIter(pieces.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object piece = nb::steal(raw);
        host::append(out, strip(piece));
    }
    if (PyErr_Occurred()) host::raise_pending();
    return out;
}

// An import statement's module and alias: the text after "import", cut at
// every " as ", each part stripped.
nb::object import_parts(nb::handle expression) {
    return split_strip(slice(expression, 6), key::as_sep);
}

// An include statement's extension name: the text after "include", stripped.
nb::object include_name(nb::handle expression) {
    return strip(slice(expression, 7));
}

// The item's `type`, compared with `kind` by the host's `==`.
bool has_type(nb::handle item, PyObject* kind) {
    return same(get(item, key::type), kind);
}

// Calls `fn(*args)`, where `fn` must raise; a RuntimeError if it returns.
[[noreturn]] void raise_through(const char* service_fn, std::initializer_list<PyObject*> args) {
    nb::object fn = nb::handle(self.lookup(key::exceptions)).attr(service_fn);
    host::call_error_service(fn.ptr(), args);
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
        PyObject* by = PyDict_GetItemWithError(importers.ptr(), name.ptr());
        if (!by) {
            if (PyErr_Occurred()) host::raise_pending();
            return;
        }
        at(PyTuple_GET_ITEM(by, 0), PyTuple_GET_ITEM(by, 1));
        wanted = nb::borrow(name);
        importer_items = nb::borrow(PyTuple_GET_ITEM(by, 2));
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
    PyObject* text = PyObject_GetItem(statement.ptr(), key::expression);
    if (!text || !PyUnicode_Check(text)) {
        PyErr_Clear();
        Py_XDECREF(text);
        return {};
    }
    return nb::steal(text);
}

// A statement as the note shows it: the host's repr, so that a tab or a
// byte-order mark stays visible, cut short after 200 characters.
nb::object shown(nb::handle text) {
    constexpr Py_ssize_t kShown = 200;
    if (PyUnicode_GET_LENGTH(text.ptr()) <= kShown)
        return host::steal(PyUnicode_FromFormat("%R", text.ptr()));
    nb::object head = host::steal(PyUnicode_Substring(text.ptr(), 0, kShown));
    return host::steal(PyUnicode_FromFormat("%R...", head.ptr()));
}

bool starts_with_bom(nb::handle text) {
    return text && PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0 &&
           PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF;
}

// text.startswith(head), for two str; false for anything else.
bool starts_with(nb::handle text, nb::handle head) {
    return text && PyUnicode_Check(text.ptr()) && PyUnicode_Check(head.ptr()) &&
           PyUnicode_Tailmatch(text.ptr(), head.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// Whether `statement` is one of the `statements` of `outer` (the very
// object); false, with no error set, for records that have none.
bool stands_in(nb::handle statement, nb::handle outer) {
    nb::object body = nb::steal(PyObject_GetItem(outer.ptr(), key::statements));
    if (!body || !PyList_Check(body.ptr())) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i)
        if (PyList_GET_ITEM(body.ptr(), i) == statement.ptr()) return true;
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
                nb::object parts = import_parts(get(item, key::expression));
                if (PyList_GET_SIZE(parts.ptr()) > 0 &&
                    same(PyList_GET_ITEM(parts.ptr(), 0), wanted.ptr()))
                    trail.push_back(item);
            }
        } catch (nb::python_error&) {
        }
    }
    nb::object out =
        host::steal(file ? PyUnicode_FromFormat("in module %S, file %S", module.ptr(), file.ptr())
                         : PyUnicode_FromFormat("in module %S", module.ptr()));
    size_t from = trail.empty() ? 0 : trail.size() - 1;
    while (from > 0 && stands_in(trail[from - 1], trail[from])) --from;
    nb::object first;
    for (size_t i = from; i < trail.size(); ++i) {
        nb::handle statement = trail[i];
        nb::object expression = statement_text(statement);
        if (!expression) continue;
        const char* form = first ? "%U in %U" : "%U\nstatement: %U";
        out = host::steal(PyUnicode_FromFormat(form, out.ptr(), shown(expression).ptr()));
        if (!first) first = expression;
    }
    // A file saved with a byte-order mark reads as text that begins with
    // U+FEFF, which then starts the first statement and spoils it. (A
    // statement further down may begin with U+FEFF too: its repr shows it.)
    bool bom = first ? starts_with_bom(first) && starts_with(text, first) : starts_with_bom(text);
    if (bom)
        out = host::steal(PyUnicode_FromFormat(
            "%U\nthe file starts with a byte-order mark (U+FEFF); save it without one", out.ptr()));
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

    self.attr(key::traceback, key::print_exc)();
    if (path) nb::handle(self.lookup(key::print))(nb::handle(path));
    if (PyObject* exit = self.find(key::exit)) nb::handle{exit}(1);
    // No built-in `exit` (the host ran without its site module), or one that
    // returned: the walk must not carry on, so end it the same way.
    PyErr_SetObject(PyExc_SystemExit, host::int_obj(1).ptr());
    host::raise_pending();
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

// The stage table of the order check: item type -> priority.
PyObject* priority_map() {
    static PyObject* map = nullptr;
    if (!map) {
        nb::object m = new_dict();
        const std::pair<const char*, long> stages[] = {
            {"S", -1}, {"include", 0}, {"import", 1}, {"class", 3}, {"fxn", 4}};
        for (auto [key, priority] : stages) {
            nb::object p = host::steal(PyLong_FromLong(priority));
            host::check(PyDict_SetItemString(m.ptr(), key, p.ptr()));
        }
        map = m.release().ptr();
    }
    return map;
}

// `priority_map[key]` as a C long, or a KeyError.
long priority(PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(priority_map(), key);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        host::raise_pending();
    }
    return static_cast<long>(host::read_int(found).value);
}

nb::object assert_code_topology(nb::handle current_module, nb::handle item_skeleton) {
    nb::object current_stage = nb::borrow(key::start.ptr());
    nb::object iter = host::steal(PyObject_GetIter(item_skeleton.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        Reading reading(item);
        nb::object t = get(item, key::type);
        int known = host::check(PyDict_Contains(priority_map(), t.ptr()));
        if (!known) {
            nb::object line = get(item, key::expression);
            nb::object lines =
                host::text_list({host::ascii("code structure error"),
                                 host::concat({"item ", t, " in global scope is not allowed."}),
                                 host::concat({"line: ", line})});
            raise_through("raise_exception_ue_cm", {lines.ptr(), current_module.ptr()});
        }
        if (priority(current_stage.ptr()) > priority(t.ptr())) {
            nb::object lines =
                host::text_list({host::concat({"code structure error in module: ", current_module}),
                                 host::concat({"statement type: ", t,
                                               " must precede statement type: ", current_stage})});
            raise_through("raise_exception_ue_cm", {lines.ptr(), current_module.ptr()});
        }
        current_stage = t;
    }
    if (PyErr_Occurred()) host::raise_pending();
    return nb::none();
}

nb::object assert_single_main(nb::handle item_skeletons) {
    Py_ssize_t count = 0;
    nb::object outer = host::steal(PyObject_GetIter(item_skeletons.ptr()));
    while (PyObject* raw_list = PyIter_Next(outer.ptr())) {
        nb::object item_skeleton = nb::steal(raw_list);
        nb::object inner = host::steal(PyObject_GetIter(item_skeleton.ptr()));
        while (PyObject* raw = PyIter_Next(inner.ptr())) {
            nb::object item = nb::steal(raw);
            if (has_type(item, key::fxn) && same(get(item, key::name), key::main)) ++count;
        }
        if (PyErr_Occurred()) host::raise_pending();
    }
    if (PyErr_Occurred()) host::raise_pending();
    if (count > 1) {
        nb::object lines = host::text_list({host::ascii("code structure error"),
                                            host::ascii("module contains multiple main methods"),
                                            host::ascii("one only main method is allowed")});
        host::raise_user_error(self, lines);
    }
    return nb::none();
}

nb::object select_modules_to_read(nb::handle item_skeleton) {
    nb::object modules = new_list();
    nb::object iter = host::steal(PyObject_GetIter(item_skeleton.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        Reading reading(item);
        if (!has_type(item, key::import_)) continue;
        nb::object parts = import_parts(get(item, key::expression));
        if (PyList_GET_SIZE(parts.ptr()) != 2) {
            nb::object lines =
                host::text_list({host::ascii("invalid import statement"),
                                 host::ascii("import statement must be formatted as:"),
                                 host::ascii("import {module_name} as {module_alias}")});
            host::raise_user_error(self, lines);
        }
        host::append(modules, PyList_GET_ITEM(parts.ptr(), 0));
    }
    if (PyErr_Occurred()) host::raise_pending();
    return modules;
}

// ---- import, include and variable readers -------------------------------------------------------

nb::object read_import_to_skeleton(nb::handle item, nb::handle module_L0_skeleton, nb::handle) {
    nb::object parts = import_parts(get(item, key::expression));
    host::host_assert(PyList_GET_SIZE(parts.ptr()) == 2);
    auto [module_name, module_alias] = host::from_host<host::Pair>(parts);
    nb::object alias_map = get(get(module_L0_skeleton, key::imports), key::alias_map);
    set(alias_map, module_alias, module_name);
    return nb::none();
}

nb::object read_include_to_skeleton(nb::handle item, nb::handle module_L0_skeleton, nb::handle) {
    nb::object c_ext_module = include_name(get(item, key::expression));
    set(get(module_L0_skeleton, key::includes), c_ext_module, host::int_obj(1).ptr());
    return nb::none();
}

// `signature_service.is_valid_var_name(name)` as a truth value.
bool valid_var_name(nb::handle name) {
    return host::dispatch(c_is_valid_var_name,
                          self.attr(key::signature_service, c_is_valid_var_name),
                          core::signature_service::is_valid_var_name, name);
}

nb::object read_instruction_to_skeleton(nb::handle item, nb::handle module_L0_skeleton,
                                        nb::handle) {
    nb::object expression = get(item, key::expression);
    Py_ssize_t at;
    if (PyUnicode_CheckExact(expression.ptr())) {
        at = host::Text(expression).find(key::equals_sign.ptr(), 0);
    } else {
        nb::object found =
            host::steal(PyObject_CallMethod(expression.ptr(), "find", "O", key::equals_sign.ptr()));
        at = host::to_position(found);
    }
    if (at < 0) return nb::none();
    nb::object parts = split_strip(slice(expression, 0, &at), key::colon);
    if (PyList_GET_SIZE(parts.ptr()) != 2) return nb::none();
    nb::object var_name = nb::borrow(PyList_GET_ITEM(parts.ptr(), 0));
    nb::object var_type = nb::borrow(PyList_GET_ITEM(parts.ptr(), 1));
    if (!valid_var_name(var_name)) return nb::none();
    set(get(module_L0_skeleton, key::variables), var_name, var_type);
    return nb::none();
}

// ---- function and class readers -------------------------------------------------------------

// A new fxn_def from signature_service's reading of a function header.
nb::object read_fxn_def(nb::handle arguments, nb::handle module_L0_skeleton,
                        nb::handle current_module) {
    nb::object fn = self.attr(key::signature_service, c_full_msa);
    core::signature_service::MsaParts parts;
    if (c_full_msa.is_native(fn.ptr())) {
        parts =
            core::signature_service::func_type_msa(arguments, module_L0_skeleton, current_module);
    } else {
        nb::object header =
            host::call(fn.ptr(), {arguments.ptr(), module_L0_skeleton.ptr(), current_module.ptr()});
        auto [ids, types, ret] = host::unpack<3>(header);
        parts = {ids, types, ret};
    }
    nb::object fxn_def = new_dict();
    set(fxn_def, key::fparam_ids, parts.fparam_ids);
    set(fxn_def, key::arguments, parts.arg_types);
    set(fxn_def, key::return_type, parts.return_type);
    return fxn_def;
}

// module_L0_skeleton["classes"][class_name][key], found now.
nb::object class_part(nb::handle module_L0_skeleton, nb::handle class_name, PyObject* key) {
    return get(get(get(module_L0_skeleton, key::classes), class_name), key);
}

nb::object read_fxn_to_skeleton(nb::handle item, nb::handle module_L0_skeleton,
                                nb::handle current_module) {
    nb::object arguments = get(item, key::arguments);
    nb::object name = get(item, key::name);
    nb::object fxn_def = read_fxn_def(arguments, module_L0_skeleton, current_module);
    set(get(module_L0_skeleton, key::functions), name, fxn_def);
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
    nb::object statements = get(statement, key::statements);
    set(get(get(module_L0_skeleton, key::classes), class_name), key::members, new_dict());
    nb::object iter = host::steal(PyObject_GetIter(statements.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object member = nb::steal(raw);
        Reading reading(member);
        // The kind check is a host assertion: under -O the key is not even read.
        if (!host::assertions_disabled()) host::host_assert(has_type(member, key::instruction));
        nb::object expression = get(member, key::expression);
        nb::object member_name, member_type, abs_type;
        // A one-byte text is cut in place; the parts become host texts only
        // where they leave the native road.
        std::string_view name_text, type_text;
        const bool in_place = member_parts(expression, name_text, type_text);
        if (!in_place) {
            nb::object parts = split_strip(expression, key::colon);
            if (PyList_GET_SIZE(parts.ptr()) != 2) {
                nb::object lines =
                    host::text_list({host::ascii("invalid class member statement"),
                                     host::ascii("class member statement must be formatted as:"),
                                     host::ascii("{member_name}: {member_type}")});
                host::raise_user_error(self, lines);
            }
            member_name = nb::borrow(PyList_GET_ITEM(parts.ptr(), 0));
            member_type = nb::borrow(PyList_GET_ITEM(parts.ptr(), 1));
        }
        nb::object fmt_type = self.attr(key::signature_reader, c_fmt_type);
        if (in_place) {
            namespace reader = core::signature_reader;
            if (!c_fmt_type.is_native(fmt_type.ptr()) ||
                !reader::fmt_type_module_space_aware_module_L0_skeleton_fast(
                    type_text, current_module, module_L0_skeleton, abs_type))
                member_type = reader::latin1_str(type_text);
            member_name = reader::latin1_str(name_text);
        }
        if (!abs_type)
            abs_type = host::dispatch(
                c_fmt_type, fmt_type,
                core::signature_reader::fmt_type_module_space_aware_module_L0_skeleton,
                nb::handle(member_type), current_module, module_L0_skeleton);
        nb::object entry = new_dict();
        set(entry, key::type, abs_type);
        set(class_part(module_L0_skeleton, class_name, key::members), member_name, entry);
    }
    if (PyErr_Occurred()) host::raise_pending();
    return nb::none();
}

// The constructor and destructor readers: one entry appended to `list_key`
// of the class's class_def unless its parameter types repeat an earlier one.
nb::object read_special_to_skeleton(nb::handle class_name, nb::handle statement,
                                    nb::handle module_L0_skeleton, nb::handle current_module,
                                    PyObject* list_key, const char* kind) {
    nb::object arguments = get(statement, key::arguments);
    nb::object fn = self.attr(key::signature_service, c_args_only_msa);
    nb::object fparam_ids, arg_types;
    if (c_args_only_msa.is_native(fn.ptr())) {
        auto parts = core::signature_service::args_only_func_type_msa(arguments, module_L0_skeleton,
                                                                      current_module);
        fparam_ids = std::move(parts.fparam_ids);
        arg_types = std::move(parts.arg_types);
    } else {
        nb::object lists =
            host::call(fn.ptr(), {arguments.ptr(), module_L0_skeleton.ptr(), current_module.ptr()});
        std::tie(fparam_ids, arg_types) = host::from_host<host::Pair>(lists);
    }
    nb::object entries = class_part(module_L0_skeleton, class_name, list_key);

    host::Seq types(arg_types);
    nb::object iter = host::steal(PyObject_GetIter(entries.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object entry = nb::steal(raw);
        if (host::check(PyObject_Size(entry.ptr())) != types.size()) continue;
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
        host::raise_user_error(self, lines);
    }
    if (PyErr_Occurred()) host::raise_pending();

    host::Seq ids(fparam_ids);
    nb::object entry = new_list();
    for (Py_ssize_t i = 0; i < types.size(); ++i) {
        nb::object name = ids.at(i);
        nb::object type = types.at(i);
        host::append(entry, host::text_list({name, type}));
    }
    if (PyList_CheckExact(entries.ptr()))
        host::append(entries, entry);
    else
        host::steal(PyObject_CallMethod(entries.ptr(), "append", "O", entry.ptr()));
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
    nb::object arguments = get(statement, key::arguments);
    nb::object name = get(statement, key::name);
    nb::object fxn_def = read_fxn_def(arguments, module_L0_skeleton, current_module);
    set(class_part(module_L0_skeleton, class_name, key::functions), name, fxn_def);
    return nb::none();
}

nb::object read_class_to_skeleton(nb::handle item, nb::handle module_L0_skeleton,
                                  nb::handle current_module) {
    nb::object statements = get(item, key::statements);
    nb::object class_name = get(item, key::name);
    nb::object class_def = new_dict();
    set(class_def, key::inherits, strip(get(item, key::inherits)));
    set(class_def, key::functions, new_dict());
    set(class_def, key::members, new_dict());
    set(class_def, key::constructors, new_list());
    set(class_def, key::destructors, new_list());
    set(get(module_L0_skeleton, key::classes), class_name, class_def);

    nb::object iter = host::steal(PyObject_GetIter(statements.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object statement = nb::steal(raw);
        Reading reading(statement);
        nb::object name = get(statement, key::name);
        nb::handle a = class_name, b = statement, c = module_L0_skeleton, d = current_module;
        if (same(name, key::members_item))
            host::call_late(self, c_read_members, read_class_members_to_skeleton, a, b, c, d);
        else if (same(name, key::init_item))
            host::call_late(self, c_read_constructor, read_constructor_to_skeleton, a, b, c, d);
        else if (same(name, key::deinit_item))
            host::call_late(self, c_read_destructor, read_destructor_to_skeleton, a, b, c, d);
        else
            host::call_late(self, c_read_class_fxn, read_class_fxn_to_skeleton, a, b, c, d);
    }
    if (PyErr_Occurred()) host::raise_pending();
    return nb::none();
}

// ---- outline assembly -----------------------------------------------------------------------

nb::object read_ordered_L0_statements(nb::handle item_skeleton) {
    host::Seq items(item_skeleton);
    Py_ssize_t n = items.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object t = get(items.at(i), key::type);
        if (same(t, key::class_) || same(t, key::fxn)) return items.slice(i, PY_SSIZE_T_MAX);
    }
    return new_list();
}

// The reader table: item type -> reader.
nb::object route(nb::handle item, nb::handle module_L0_skeleton, nb::handle current_module) {
    static PyObject* router = nullptr;
    if (!router) {
        nb::object m = new_dict();
        const char* kinds[] = {"fxn", "class", "import", "include", "instruction"};
        for (long k = 0; k < 5; ++k) {
            nb::object index = host::steal(PyLong_FromLong(k));
            host::check(PyDict_SetItemString(m.ptr(), kinds[k], index.ptr()));
        }
        router = m.release().ptr();
    }
    nb::object t = get(item, key::type);
    PyObject* found = PyDict_GetItemWithError(router, t.ptr());
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, t.ptr());
        host::raise_pending();
    }
    nb::handle a = item, b = module_L0_skeleton, c = current_module;
    switch (host::read_int(found).value) {
        case 0:
            return host::call_late(self, c_read_fxn, read_fxn_to_skeleton, a, b, c);
        case 1:
            return host::call_late(self, c_read_class, read_class_to_skeleton, a, b, c);
        case 2:
            return host::call_late(self, c_read_import, read_import_to_skeleton, a, b, c);
        case 3:
            return host::call_late(self, c_read_include, read_include_to_skeleton, a, b, c);
        default:
            return host::call_late(self, c_read_instruction, read_instruction_to_skeleton, a, b, c);
    }
}

nb::object format_L0_skeleton(nb::handle item_skeleton, nb::handle current_module) {
    nb::object imports = new_dict();
    set(imports, key::alias_map, new_dict());
    nb::object ordered =
        host::call_late(self, c_read_ordered, read_ordered_L0_statements, item_skeleton);
    nb::object record = new_dict();
    set(record, key::includes, new_dict());
    set(record, key::imports, imports);
    set(record, key::ordered, ordered);
    set(record, key::classes, new_dict());
    set(record, key::functions, new_dict());
    set(record, key::variables, new_dict());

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
        host::call_late(self, c_assert_code_topology, assert_code_topology, current_module,
                        item_skeleton);
        nb::object modules =
            host::call_late(self, c_select_modules_to_read, select_modules_to_read, item_skeleton);
        nb::object outline = host::call_late(self, c_format_L0_skeleton, format_L0_skeleton,
                                             item_skeleton, current_module);
        return std::make_pair(modules, outline);
    });
    return nb::make_tuple(modules_to_read, module_L0_skeleton);
}

// Reads the whole file through `with open(src_dir, "r") as f: return f.read()`.
nb::object read_source(nb::handle src_dir) {
    return host::read_text(self.lookup(key::open), src_dir);
}

// Whether a source line is blank or a full-line comment.
bool is_blank_or_comment(nb::handle line) {
    if (PyUnicode_CheckExact(line.ptr())) {
        host::Text text(line);
        Py_ssize_t i = 0;
        while (i < text.size() && host::is_space(text.cp(i))) ++i;
        return i == text.size() || text.cp(i) == '#';
    }
    nb::object rest = host::steal(PyObject_CallMethod(line.ptr(), "lstrip", nullptr));
    if (host::check(PyObject_Size(rest.ptr())) == 0) return true;
    return same(get(rest, host::int_obj(0).ptr()), key::hash);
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
    nb::object lines = host::steal(PyObject_CallMethod(code.ptr(), "splitlines", nullptr));
    nb::object out = new_list();
    nb::object iter = host::steal(PyObject_GetIter(lines.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object line = nb::steal(raw);
        host::append(out,
                     is_blank_or_comment(line) ? nb::handle(key::empty.ptr()) : nb::handle(line));
    }
    if (PyErr_Occurred()) host::raise_pending();
    host::append(out, key::empty.ptr());
    return host::steal(PyUnicode_Join(key::newline, out.ptr()));
}

// Modules are read depth first from a stack of names; a module is marked
// visited once its outline is built, so cycles and repeats are read once.
nb::object select_code_skeletons(nb::handle target_module, nb::handle module_dir) {
    nb::object q = host::text_list({target_module});
    nb::object L0_skeleton = new_dict();
    nb::object visited_modules = new_dict();
    nb::object included_c_exts_map = new_dict();
    Site site;
    nb::object importers = new_dict();  // name -> (importing module, its file, its items)

    while (PyList_GET_SIZE(q.ptr()) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(q.ptr()) - 1;
        nb::object current_module = nb::borrow(PyList_GET_ITEM(q.ptr(), last));
        host::check(PyList_SetSlice(q.ptr(), last, last + 1, nullptr));
        if (host::check(PyDict_Contains(visited_modules.ptr(), current_module.ptr()))) continue;

        auto note = [&] { return site.note(); };
        site.at_import_of(importers, current_module);
        nb::object src_dir = host::noting([&] {
            nb::object locate = self.attr(key::source_locator, key::select_module_src_dir);
            return host::call(locate.ptr(), {module_dir.ptr(), current_module.ptr()});
        }, note);
        site.at(current_module, src_dir);
        nb::object code = host::noting(
            [&] { return host::call_late(self, c_fmt_code, fmt_code, nb::handle(src_dir)); }, note);
        site.text = code;

        nb::object item_skeleton = protect(src_dir.ptr(), [&] {
            nb::object read_scope = self.attr(key::parser, key::read_scope);
            nb::object result = host::call(
                read_scope.ptr(), {code.ptr(), host::int_obj(0).ptr(), host::int_obj(0).ptr()});
            return host::from_host<host::Pair>(result).first;
        });

        nb::object outline_pair = host::call_late(self, c_read_L0_skeleton, read_L0_skeleton,
                                       nb::handle(current_module), nb::handle(item_skeleton));
        auto [modules_to_read, module_L0_skeleton] = host::from_host<host::Pair>(outline_pair);
        host::check(
            PyDict_SetItem(visited_modules.ptr(), current_module.ptr(), host::int_obj(1).ptr()));
        nb::object importer = nb::make_tuple(current_module, src_dir, item_skeleton);
        nb::object to_read = host::steal(PyObject_GetIter(modules_to_read.ptr()));
        while (PyObject* raw = PyIter_Next(to_read.ptr())) {
            nb::object name = nb::steal(raw);
            if (host::check(PyDict_Contains(visited_modules.ptr(), name.ptr()))) continue;
            host::append(q, name);
            host::check(PyDict_SetItem(importers.ptr(), name.ptr(), importer.ptr()));
        }
        if (PyErr_Occurred()) host::raise_pending();
        host::check(
            PyDict_SetItem(L0_skeleton.ptr(), current_module.ptr(), module_L0_skeleton.ptr()));

        nb::object items = host::steal(PyObject_GetIter(item_skeleton.ptr()));
        while (PyObject* raw = PyIter_Next(items.ptr())) {
            nb::object item = nb::steal(raw);
            if (!has_type(item, key::include)) continue;
            nb::object name = include_name(get(item, key::expression));
            host::check(
                PyDict_SetItem(included_c_exts_map.ptr(), name.ptr(), host::int_obj(1).ptr()));
        }
        if (PyErr_Occurred()) host::raise_pending();
    }

    nb::object namespace_mapping = new_dict();
    host::check(
        PyDict_SetItem(L0_skeleton.ptr(), key::namespace_mapping, namespace_mapping.ptr()));
    nb::object keys = host::steal(PyDict_Keys(included_c_exts_map.ptr()));
    host::check(PyDict_SetItem(namespace_mapping.ptr(), key::included_c_exts, keys.ptr()));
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
    self.bind(m);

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
