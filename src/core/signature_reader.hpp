// The bodies of signature_reader's functions.
//
// They run inside signature_reader's namespace wherever they are called from:
// calls between them, and calls into text_scanner, kind_relator and the error
// and constants services, are resolved through that module's globals at call
// time. Other modules that find one of these functions still unpatched behind
// their own late-bound name call the body here directly, through host::dispatch.
#pragma once

#include <utility>

#include "host/module_state.hpp"
#include "host/text.hpp"

namespace zrv::core::signature_reader {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "lib_py_parse.helper.signature_reader";

// Attaches the bodies to signature_reader's namespace. The module's own init
// calls `bind`; any other image attaches on first use by importing it.
void bind(nb::handle module);

// [name, type] of one declaration, as a host list.
nb::object extract_id_var_tuple(nb::handle S2);
// (fparam_ids, arg_types_zorva), the two new host lists.
host::Pair read_fxn_params(nb::handle arg_str);
nb::object fmt_type_module_space_aware_module_L0_skeleton(nb::handle input_zorva_type,
                                                          nb::handle current_module,
                                                          nb::handle module_L0_skeleton);

}  // namespace zrv::core::signature_reader
