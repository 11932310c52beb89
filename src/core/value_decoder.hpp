// The body of deserialization's `deserialize_data`: the reader of the typed
// value encoding.
//
// It runs inside deserialization's namespace: every part of a compound value
// is read through `deserialize_data` as bound there, every number through its
// `number_codec`, every parameter list split through its `text_scanner`, and
// class values are rebuilt by the constructor bound there under the class name
// (then among the host's built-ins). The buffer is untrusted: every count and
// length is checked against the bytes that remain before anything is read or
// allocated for it.
#pragma once

#include <nanobind/nanobind.h>

namespace zrv::core::value_decoder {

namespace nb = nanobind;

// Attaches the body to deserialization's namespace; the module's init calls it.
void bind(nb::handle module);

nb::object deserialize_data(nb::handle target_buffer, nb::handle target_type, nb::handle buffer_index,
                            nb::handle classes);

}  // namespace zrv::core::value_decoder
