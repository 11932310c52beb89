// The constants that the type rewriters (kind_relator, signature_reader) ask
// the constants service for.
//
// `TypeConstants` fetches the constants service's native-extension prefix and
// primitive set through a module's own `constants` binding, once per
// rewriting level, exactly as the Python-level code would; while the service
// functions are our own unpatched ones, their fixed values stand in for the
// call.
#pragma once

#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/text.hpp"

namespace zrv::core::type_text {

namespace nb = nanobind;

// The prefix and the primitive set of one call, fetched in that order.
class TypeConstants {
public:
    // The call sites of one module: its `constants` binding and the two service
    // functions of the service module it imports (`service`, a dotted name).
    struct Sites {
        explicit constexpr Sites(const char* service)
            : c_select_item_prefix(service, "select_item_prefix"),
              c_select_primitives(service, "select_primitives") {}
        host::Key g_constants{"constants"};
        host::Callee c_select_item_prefix;
        host::Callee c_select_primitives;
    };

    // constants.select_item_prefix("c_ext_type_prefix"), then
    // constants.select_primitives(), each found through `module` now.
    static TypeConstants fetch(host::Module& module, Sites& sites);

    // `s1 in primitives_map` for the space-free text `s1` (an exact str).
    bool is_primitive(const host::Text& s1) const;
    // `s1[0:3] == c_ext_type_prefix`.
    bool has_ext_prefix(const host::Text& s1) const;

private:
    nb::object prefix_;      // null while the service is our own: the fixed prefix
    nb::object primitives_;  // likewise, the fixed primitive names
};

}  // namespace zrv::core::type_text
