// source_locator: finds and reads the source file of a dotted module name,
// and turns records into JSON text.
//
// The module binds the host's `os` and `json` modules and the error service;
// every function finds them, and the host's `open` and `print`, by name at
// call time (the module's own namespace first, then the host's built-ins), so
// paths, encodings and output behave exactly as the host's own do, patches
// included.
#include "core/text_scanner.hpp"
#include "host/bind.hpp"
#include "host/error_service.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lists.hpp"
#include "host/notes.hpp"
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/text.hpp"
#include "host/with_open.hpp"
#include "source_locator_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

host::Module ns{"lib_zrv_parse.utils.source_locator"};
host::Key g_os{"os"};
host::Key g_json{"json"};
host::Key g_open{"open"};
host::Key g_print{"print"};
namespace key {
host::Key dumps{"dumps"};
host::Key path{"path"};
host::Key exists{"exists"};
host::Key dot{"."};
host::Key slash{"/"};
}  // namespace key
host::KwNames kw_indent{"indent"};

// json.dumps(py_dict, indent=<indent>), `json` found now.
nb::object dumps(nb::handle py_dict, int indent) {
    nb::object indent_obj = nb::int_(indent);
    return host::call_method(ns.lookup(g_json), key::dumps, {py_dict.ptr(), indent_obj.ptr()},
                             kw_indent);
}

// f"{module_dir}/{target_module.replace('.', '/')}.zrv", reported through the
// error service unless os.path.exists says something is there. The error
// keeps the service's two lines; a note (3.11+) gives the path looked for.
nb::object existing_source_path(nb::handle module_dir, nb::handle target_module) {
    nb::object x1 = host::replace(target_module, key::dot, key::slash);
    nb::object dir_text = host::format(module_dir);
    nb::object name_text = host::format(x1);
    nb::object result = host::concat({dir_text, "/", name_text, ".zrv"});
    nb::object os_path = host::getattr(ns.lookup(g_os), key::path);
    if (host::truth(host::call_method(os_path.ptr(), key::exists, {result.ptr()}))) return result;
    auto report = [&] {
        host::raise_user_error(ns, host::text_list({host::ascii("module does not exist:"),
                                                    host::concat({"module: ", target_module})}));
    };
    host::noting(report, [&] { return host::concat({"looked for ", result}); });
    return result;
}

// ---- the module's functions ----------------------------------------------------------

nb::object format_indent(nb::handle indent_str, nb::handle multiline_str) {
    return core::text_scanner::indent_multiline_str(indent_str, multiline_str);
}

nb::object serialize_json(nb::handle py_dict) {
    return dumps(py_dict, 1);
}

nb::object print_json(nb::handle py_dict) {
    nb::object result = dumps(py_dict, 4);
    host::call(ns.lookup(g_print), {result.ptr()});
    return nb::int_(1);
}

nb::object select_module_src_dir(nb::handle module_dir, nb::handle target_module) {
    return existing_source_path(module_dir, target_module);
}

// A failure to read (a folder, text not valid in the default encoding) gets
// a note naming the module and its file, as a walk's failures do.
nb::object read_module_src(nb::handle module_dir, nb::handle target_module) {
    nb::object result = existing_source_path(module_dir, target_module);
    return host::noting(
        [&] { return host::read_text(ns.lookup(g_open), result); },
        [&] {
            return host::concat({"in module ", host::str(target_module), ", file ", result});
        });
}

}  // namespace

ZRV_MODULE(source_locator, m) {
    m.attr("os") = host::import("os");
    m.attr("json") = host::import("json");
    m.attr("exceptions") = host::import("lib_zrv_parse.utils.exceptions");
    ns.bind(m);

    m.doc() = doc::module;
    host::def(m, doc::format_indent, &format_indent, arg("indent_str"), arg("multiline_str"));
    host::def(m, doc::serialize_json, &serialize_json, arg("py_dict"));
    host::def(m, doc::print_json, &print_json, arg("py_dict"));
    host::def(m, doc::select_module_src_dir, &select_module_src_dir, arg("module_dir"),
              arg("target_module"));
    host::def(m, doc::read_module_src, &read_module_src, arg("module_dir"), arg("target_module"));
}
