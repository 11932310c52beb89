// signature_reader: reads parameter lists into names and type texts, and
// rewrites a type as a module wrote it into absolute type text.
//
// The module binds the constants and error services, text_scanner and
// kind_relator; every function finds its callees (its sibling functions and
// those modules' functions) through this module's namespace at call time, so
// patching any of them is seen by every caller. The bodies live in
// core/signature_reader.cpp, where other modules' fast paths reach them too.
#include "core/signature_reader.hpp"
#include "host/bind.hpp"
#include "host/doc.hpp"
#include "host/late_binding.hpp"
#include "signature_reader_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
namespace sig = zrv::core::signature_reader;
using host::arg;

namespace {

nb::object extract_id_var_tuple(nb::handle S2) { return sig::extract_id_var_tuple(S2); }

nb::object read_fxn_params(nb::handle arg_str) {
    auto [fparam_ids, arg_types_zorva] = sig::read_fxn_params(arg_str);
    return nb::make_tuple(fparam_ids, arg_types_zorva);
}

nb::object fmt_type_module_space_aware_module_L0_skeleton(nb::handle input_zorva_type,
                                                          nb::handle current_module,
                                                          nb::handle module_L0_skeleton) {
    return sig::fmt_type_module_space_aware_module_L0_skeleton(input_zorva_type, current_module,
                                                               module_L0_skeleton);
}

}  // namespace

ZRV_MODULE(signature_reader, m) {
    m.attr("constants") = host::import("lib_py_parse.utils.constants");
    m.attr("exceptions") = host::import("lib_py_parse.utils.exceptions");
    m.attr("text_scanner") = host::import("lib_py_parse.utils.text_scanner");
    m.attr("kind_relator") = host::import("lib_py_parse.helper.kind_relator");
    sig::bind(m);

    m.doc() = doc::module;
    host::def(m, doc::extract_id_var_tuple, &extract_id_var_tuple, arg("S2"));
    host::def(m, doc::read_fxn_params, &read_fxn_params, arg("arg_str"));
    host::def(m, doc::fmt_type_module_space_aware_module_L0_skeleton,
              &fmt_type_module_space_aware_module_L0_skeleton, arg("input_zorva_type"),
              arg("current_module"), arg("module_L0_skeleton"));
}
