// source_locator: finds and reads the source file of a dotted module name,
// and turns records into JSON text.
//
// The module binds the host's `os` and `json` modules and the error service;
// every function finds them, and the host's `open` and `print`, by name at
// call time (the module's own namespace first, then the host's built-ins), so
// paths, encodings and output behave exactly as the host's own do, patches
// included.
#include "core/text_scanner.hpp"
#include "core/type_text.hpp"
#include "host/bind.hpp"
#include "host/compat.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

constexpr const char* kModuleName = "lib_zrv_parse.utils.source_locator";

host::Namespace g_ns;
host::Callee c_os{kModuleName, "os"};
host::Callee c_json{kModuleName, "json"};
host::Callee c_exceptions{kModuleName, "exceptions"};


// `name` as the module's own code finds it: its globals, then the built-ins.
nb::object find_name(PyObject* key) { return nb::borrow(g_ns.lookup(key)); }

// json.dumps(py_dict, indent=<indent>), `json` found now.
nb::object dumps(nb::handle py_dict, long indent) {
    static PyObject* k_dumps = host::intern("dumps");
    static PyObject* kwnames = nullptr;
    if (!kwnames) kwnames = host::steal(Py_BuildValue("(s)", "indent")).release().ptr();
    nb::object fn = host::getattr(g_ns.lookup(c_json), k_dumps);
    nb::object indent_obj = host::steal(PyLong_FromLong(indent));
    PyObject* args[] = {py_dict.ptr(), indent_obj.ptr()};
    return host::steal(host::vectorcall(fn.ptr(), args, 1, kwnames));
}

// f"{module_dir}/{target_module.replace('.', '/')}.zrv", reported through the
// error service unless os.path.exists says something is there.
nb::object existing_source_path(nb::handle module_dir, nb::handle target_module) {
    static PyObject* k_path = host::intern("path");
    static PyObject* k_exists = host::intern("exists");
    nb::object x1 = core::replace(target_module, ".", "/");
    nb::object dir_text = core::format(module_dir);
    nb::object name_text = core::format(x1);
    nb::object result = core::concat({dir_text, "/", name_text, ".zrv"});
    nb::object path = host::getattr(g_ns.lookup(c_os), k_path);
    nb::object exists = host::call(host::getattr(path.ptr(), k_exists).ptr(), {result.ptr()});
    if (host::check(PyObject_IsTrue(exists.ptr())) != 1) {
        nb::object lines = core::text_list(
            {core::ascii("module does not exist:"), core::concat({"module: ", target_module})});
        core::raise_user_error(g_ns, c_exceptions.key(), lines);
    }
    return result;
}

// ---- the module's functions ----------------------------------------------------------

nb::object format_indent(nb::handle indent_str, nb::handle multiline_str) {
    return core::scanner::indent_multiline_str(indent_str, multiline_str);
}

nb::object serialize_json(nb::handle py_dict) { return dumps(py_dict, 1); }

nb::object print_json(nb::handle py_dict) {
    static PyObject* k_print = host::intern("print");
    nb::object result = dumps(py_dict, 4);
    nb::object print = find_name(k_print);
    host::call(print.ptr(), {result.ptr()});
    return host::int_obj(1);
}

nb::object select_module_src_dir(nb::handle module_dir, nb::handle target_module) {
    return existing_source_path(module_dir, target_module);
}

// with open(result, "r") as f: module_src = f.read()
nb::object read_module_src(nb::handle module_dir, nb::handle target_module) {
    static PyObject* k_open = host::intern("open");
    nb::object result = existing_source_path(module_dir, target_module);
    nb::object open = find_name(k_open);
    return host::read_text_with(open.ptr(), result, "module_src");
}

}  // namespace

NB_MODULE(source_locator, m) {
    m.attr("os") = host::import("os");
    m.attr("json") = host::import("json");
    m.attr("exceptions") = host::import("lib_zrv_parse.utils.exceptions");
    g_ns.attach(m);

    m.def("format_indent", &format_indent, arg("indent_str"), arg("multiline_str"));
    m.def("serialize_json", &serialize_json, arg("py_dict"));
    m.def("print_json", &print_json, arg("py_dict"));
    m.def("select_module_src_dir", &select_module_src_dir, arg("module_dir"), arg("target_module"));
    m.def("read_module_src", &read_module_src, arg("module_dir"), arg("target_module"));
}
