// signature_service: reads function, method, constructor and destructor
// headers into parameter names, parameter types and return types, and tests
// variable names.
//
// The module binds signature_reader and the error service; every function
// finds its callees (its sibling functions and signature_reader's readers)
// through this module's namespace at call time, so patching any of them is
// seen by every caller. The bodies live in core/signature_service.cpp, where
// other modules' fast paths reach them too.
#include "core/signature_service.hpp"
#include "host/bind.hpp"
#include "host/doc.hpp"
#include "host/late_binding.hpp"
#include "signature_service_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
namespace service = zrv::core::signature_service;
using host::arg;

namespace {

nb::object resolve_func_type_from_arguments(nb::handle arguments) {
    return service::resolve_func_type_from_arguments(arguments);
}

nb::object resolve_args_only_func_type(nb::handle arguments) {
    return service::resolve_args_only_func_type(arguments);
}

nb::object resolve_func_type_from_arguments_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                                nb::handle current_module) {
    return service::resolve_func_type_from_arguments_msa(arguments, module_L0_skeleton,
                                                         current_module);
}

nb::object resolve_args_only_func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                           nb::handle current_module) {
    return service::resolve_args_only_func_type_msa(arguments, module_L0_skeleton, current_module);
}

bool is_valid_var_name(nb::handle var_name) { return service::is_valid_var_name(var_name); }

}  // namespace

ZRV_MODULE(signature_service, m) {
    m.attr("signature_reader") = host::import("lib_zrv_parse.helper.signature_reader");
    m.attr("exceptions") = host::import("lib_zrv_parse.utils.exceptions");
    service::bind(m);

    m.doc() = doc::module;
    host::def(m, doc::resolve_func_type_from_arguments, &resolve_func_type_from_arguments,
              arg("arguments"));
    host::def(m, doc::resolve_args_only_func_type, &resolve_args_only_func_type, arg("arguments"));
    host::def(m, doc::resolve_func_type_from_arguments_msa, &resolve_func_type_from_arguments_msa,
              arg("arguments"), arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::resolve_args_only_func_type_msa, &resolve_args_only_func_type_msa,
              arg("arguments"), arg("module_L0_skeleton"), arg("current_module"));
    host::def(m, doc::is_valid_var_name, &is_valid_var_name, arg("var_name"));
}
