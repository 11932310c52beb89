// The bodies of signature_service's functions.
//
// They run inside signature_service's namespace wherever they are called
// from: calls between them, and calls into signature_reader and the error
// service, are resolved through that module's globals at call time. Other
// modules that find one of these functions still unpatched behind their own
// late-bound name call the body here directly, through host::call_late.
#pragma once

#include <nanobind/nanobind.h>

namespace zrv::core::signature_service {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "lib_zrv_parse.helper.signature_service";

// Attaches the bodies to signature_service's namespace. The module's own init
// calls `bind`; any other image that runs them binds it at its own init
// (host/bound_at_init.hpp).
void bind(nb::handle module);

nb::object resolve_func_type_from_arguments(nb::handle arguments);
nb::object resolve_args_only_func_type(nb::handle arguments);
nb::object resolve_func_type_from_arguments_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                                nb::handle current_module);
nb::object resolve_args_only_func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                           nb::handle current_module);
bool is_valid_var_name(nb::handle var_name);

// The _msa readers' results taken apart, for a caller that found the reader
// still our own and uses its parts directly: the same values as the tuple
// (return_type null for the parameters-only reader), without building it.
struct MsaParts {
    nb::object fparam_ids, arg_types, return_type;
};
MsaParts func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                       nb::handle current_module);
MsaParts args_only_func_type_msa(nb::handle arguments, nb::handle module_L0_skeleton,
                                 nb::handle current_module);

}  // namespace zrv::core::signature_service
