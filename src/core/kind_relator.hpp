// The bodies of kind_relator's functions.
//
// They run inside kind_relator's namespace wherever they are called from:
// calls between them, and calls into text_scanner and the error and constants
// services, are resolved through that module's globals at call time. Other
// modules that find one of these functions still unpatched behind their own
// late-bound name call the body here directly (see `dispatch_*`).
#pragma once

#include <utility>

#include "host/late_bound.hpp"
#include "host/text.hpp"

namespace zrv::core::kind {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "lib_zrv_parse.helper.kind_relator";

// Attaches the bodies to kind_relator's namespace. The module's own init
// calls `bind`; any other image attaches on first use by importing it.
void bind(nb::handle module);

// (module, text), the parts of a rel_type_pair.
using Pair = std::pair<nb::object, nb::object>;

nb::object reduce_rel_type(nb::handle target_module, nb::handle current_module, nb::handle rel_type,
                           nb::handle reverse_imports_map);
Pair compute_relative_type(nb::handle abs_type, nb::handle current_module,
                           nb::handle reverse_imports_map);
Pair resolve_map_type_L0_skeleton(nb::handle zorva_map_type, nb::handle L0_skeleton);
nb::object read_tuple_types_zorva_L0_skeleton(nb::handle ws_removed_zorva_tuple_type,
                                              nb::handle L0_skeleton);
Pair read_args_ret_from_fxn_zorva_type(nb::handle ws_removed_zorva_fxn_type);

// For other modules: call `fn`, the object their own late-bound name found,
// taking the direct path when it is kind_relator's unpatched function. The
// pair-returning ones hand back the result already unpacked into two, as
// every caller unpacks it.
nb::object dispatch_reduce_rel_type(PyObject* fn, nb::handle target_module, nb::handle current_module,
                                    nb::handle rel_type, nb::handle reverse_imports_map);
Pair dispatch_compute_relative_type(PyObject* fn, nb::handle abs_type, nb::handle current_module,
                                    nb::handle reverse_imports_map);
Pair dispatch_resolve_map_type(PyObject* fn, nb::handle text, nb::handle L0_skeleton);
nb::object dispatch_read_tuple_types(PyObject* fn, nb::handle text, nb::handle L0_skeleton);
Pair dispatch_read_args_ret(PyObject* fn, nb::handle text);

// The interned names of the readers, for callers that find them as
// attributes of their `kind_relator` binding.
PyObject* name_resolve_map_type();
PyObject* name_read_tuple_types();
PyObject* name_read_args_ret();

}  // namespace zrv::core::kind
