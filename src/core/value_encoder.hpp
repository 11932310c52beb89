// The body of serialization's `serialize_data`: values to the typed value
// encoding, steered by a type text and a class table.
//
// It runs inside serialization's namespace: `number_codec` and `text_scanner`
// are found there at call time (see core/typed_values.hpp for how a plan or a
// callee is reused between elements), and the result is built in one growing
// byte string.
#pragma once

#include <nanobind/nanobind.h>

namespace zrv::core::value_encoder {

namespace nb = nanobind;

// Attaches the body to serialization's namespace; the module's init calls it.
void bind(nb::handle module);

nb::object serialize_data(nb::handle target_value, nb::handle target_type, nb::handle classes);

}  // namespace zrv::core::value_encoder
