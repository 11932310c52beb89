// deserialization: the reader of the typed value encoding.
//
// The module binds number_codec and text_scanner. Every part of a compound
// value is read by `deserialize_data` as found in this namespace at call time,
// every integer and double through `number_codec`, every map or tuple
// parameter list through `text_scanner.read_delimited_types`. Class values are
// rebuilt by the constructor bound under the class name in this namespace
// (host programs bind their classes here), then among the host's built-ins.
// The body lives in core/value_decoder.cpp.
#include "core/value_decoder.hpp"
#include "host/bind.hpp"
#include "host/module_state.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

nb::object deserialize_data(nb::handle target_buffer, nb::handle target_type, nb::handle buffer_index,
                            nb::handle classes) {
    return core::value_decoder::deserialize_data(target_buffer, target_type, buffer_index, classes);
}

}  // namespace

NB_MODULE(deserialization, m) {
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    m.attr("text_scanner") = host::import("lib_py_parse.utils.text_scanner");
    core::value_decoder::bind(m);

    m.def("deserialize_data", &deserialize_data, arg("target_buffer"), arg("target_type"),
          arg("buffer_index"), arg("classes"));
}
