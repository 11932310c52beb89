// The bodies of signature_reader's functions.
//
// They run inside signature_reader's namespace wherever they are called from:
// calls between them, and calls into text_scanner, kind_relator and the error
// and constants services, are resolved through that module's globals at call
// time. Other modules that find one of these functions still unpatched behind
// their own late-bound name call the body here directly (see `dispatch_*`).
#pragma once

#include <utility>

#include "host/late_bound.hpp"
#include "host/text.hpp"

namespace zrv::core::signature {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "lib_py_parse.helper.signature_reader";

// Attaches the bodies to signature_reader's namespace. The module's own init
// calls `bind`; any other image attaches on first use by importing it.
void bind(nb::handle module);

// [name, type] of one declaration, as a host list.
nb::object extract_id_var_tuple(nb::handle S2);
// (fparam_ids, arg_types_zorva), the two new host lists.
std::pair<nb::object, nb::object> read_fxn_params(nb::handle arg_str);
nb::object fmt_type_module_space_aware_module_L0_skeleton(nb::handle input_zorva_type,
                                                          nb::handle current_module,
                                                          nb::handle module_L0_skeleton);

// For other modules: call `fn`, the object their own late-bound name found,
// taking the direct path when it is signature_reader's unpatched function.
// read_fxn_params' pair comes back unpacked into two, as every caller unpacks it.
std::pair<nb::object, nb::object> dispatch_read_fxn_params(PyObject* fn, nb::handle arg_str);
nb::object dispatch_fmt_type(PyObject* fn, nb::handle input_zorva_type, nb::handle current_module,
                             nb::handle module_L0_skeleton);

// The interned names of those two, for callers that find them as attributes
// of their `signature_reader` binding.
PyObject* name_read_fxn_params();
PyObject* name_fmt_type();

}  // namespace zrv::core::signature
