// The bodies of kind_relator's functions.
//
// They run inside kind_relator's namespace wherever they are called from:
// calls between them, and calls into text_scanner and the error and constants
// services, are resolved through that module's globals at call time. Other
// modules that find one of these functions still unpatched behind their own
// late-bound name call the body here directly, through host::call_late.
#pragma once

#include <utility>

#include "host/late_binding.hpp"

namespace zrv::core::kind_relator {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "lib_zrv_parse.helper.kind_relator";

// Attaches the bodies to kind_relator's namespace. The module's own init
// calls `bind`; any other image that runs them binds it at its own init
// (host/bound_at_init.hpp).
void bind(nb::handle module);

// (module, text), the parts of a rel_type_pair.
using Pair = host::Pair;

nb::object reduce_rel_type(nb::handle target_module, nb::handle current_module, nb::handle rel_type,
                           nb::handle reverse_imports_map);
Pair compute_relative_type(nb::handle abs_type, nb::handle current_module,
                           nb::handle reverse_imports_map);
Pair resolve_map_type_L0_skeleton(nb::handle zorva_map_type, nb::handle L0_skeleton);
nb::object read_tuple_types_zorva_L0_skeleton(nb::handle ws_removed_zorva_tuple_type,
                                              nb::handle L0_skeleton);
Pair read_args_ret_from_fxn_zorva_type(nb::handle ws_removed_zorva_fxn_type);

// Whether rewriting a type text (compute_relative_type, then reduce_rel_type)
// can run no host code now: every function the two reach through
// kind_relator's namespace and its text_scanner and constants bindings is our
// own unpatched one. Only then does the same space-free text, written for the
// same module against the same plain map, always come out the same, so that a
// caller may keep one rewrite for every copy of a text until host code may
// have run.
bool rewrite_fast_applies();

// reduce_rel_type(*compute_relative_type(abs_type, current_module, rim), rim)
// for a caller that knows `rewrite_fast_applies()` now, worked out on the text
// itself with only the result built as a host str. `abs_type` and
// `current_module` are exact strs; `imports` is current_module's entry of the
// map (null when it has none), a dict of exact strs. Null, with nothing
// raised, for a text the ordinary road must handle (one that fails there, or
// nests deeper than this keeps on its own): the caller then rewrites it that
// way.
nb::object rewrite_fast(PyObject* abs_type, PyObject* current_module, PyObject* imports);

// Whether `o` is a dict whose keys are all exact strs, so that looking a str
// up in it runs no host code.
bool str_keyed(PyObject* o);

// Whether `module`'s entry of the str-keyed map `rim` is plain as
// rewrite_fast needs it: none (`imports` is then null), or a str-keyed dict
// of exact strs (`imports` is then that dict).
bool plain_imports(PyObject* rim, PyObject* module, PyObject*& imports);

}  // namespace zrv::core::kind_relator
