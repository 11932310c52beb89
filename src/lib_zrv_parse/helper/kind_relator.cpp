// kind_relator: takes constructor types apart and rewrites absolute type text
// into the text that one module writes through its import aliases.
//
// The module binds text_scanner and the error and constants services; every
// function finds its callees (its sibling functions, text_scanner's splitters
// and the services) through this module's namespace at call time, so patching
// any of them is seen by every caller. The bodies live in
// core/kind_relator.cpp, where other modules' fast paths reach them too.
#include "core/kind_relator.hpp"
#include "host/bind.hpp"
#include "host/doc.hpp"
#include "host/late_binding.hpp"
#include "kind_relator_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
namespace kind = zrv::core::kind_relator;
using host::arg;

namespace {

nb::object as_tuple(const kind::Pair& pair) { return nb::make_tuple(pair.first, pair.second); }

nb::object reduce_rel_type(nb::handle target_module, nb::handle current_module, nb::handle rel_type,
                           nb::handle reverse_imports_map) {
    return kind::reduce_rel_type(target_module, current_module, rel_type, reverse_imports_map);
}

nb::object compute_relative_type(nb::handle abs_type, nb::handle current_module,
                                 nb::handle reverse_imports_map) {
    return as_tuple(kind::compute_relative_type(abs_type, current_module, reverse_imports_map));
}

nb::object resolve_map_type_L0_skeleton(nb::handle zorva_map_type, nb::handle L0_skeleton) {
    return as_tuple(kind::resolve_map_type_L0_skeleton(zorva_map_type, L0_skeleton));
}

nb::object read_tuple_types_zorva_L0_skeleton(nb::handle ws_removed_zorva_tuple_type,
                                              nb::handle L0_skeleton) {
    return kind::read_tuple_types_zorva_L0_skeleton(ws_removed_zorva_tuple_type, L0_skeleton);
}

nb::object read_args_ret_from_fxn_zorva_type(nb::handle ws_removed_zorva_fxn_type) {
    return as_tuple(kind::read_args_ret_from_fxn_zorva_type(ws_removed_zorva_fxn_type));
}

}  // namespace

ZRV_MODULE(kind_relator, m) {
    m.attr("text_scanner") = host::import("lib_zrv_parse.utils.text_scanner");
    m.attr("exceptions") = host::import("lib_zrv_parse.utils.exceptions");
    m.attr("constants") = host::import("lib_zrv_parse.utils.constants");
    kind::bind(m);

    m.doc() = doc::module;
    host::def(m, doc::reduce_rel_type, &reduce_rel_type, arg("target_module"),
              arg("current_module"), arg("rel_type"), arg("reverse_imports_map"));
    host::def(m, doc::compute_relative_type, &compute_relative_type, arg("abs_type"),
              arg("current_module"), arg("reverse_imports_map"));
    host::def(m, doc::resolve_map_type_L0_skeleton, &resolve_map_type_L0_skeleton,
              arg("zorva_map_type"), arg("L0_skeleton"));
    host::def(m, doc::read_tuple_types_zorva_L0_skeleton, &read_tuple_types_zorva_L0_skeleton,
              arg("ws_removed_zorva_tuple_type"), arg("L0_skeleton"));
    host::def(m, doc::read_args_ret_from_fxn_zorva_type, &read_args_ret_from_fxn_zorva_type,
              arg("ws_removed_zorva_fxn_type"));
}
