// serialization: values to the typed value encoding, steered by a type text.
//
// The module binds number_codec and text_scanner; every integer, double,
// length and count is written through `number_codec.serialize_int` /
// `serialize_dbl` and every map or tuple parameter list split through
// `text_scanner.read_delimited_types`, found through this namespace at call
// time. The body lives in core/value_encoder.cpp.
#include "core/value_encoder.hpp"
#include "host/bind.hpp"
#include "host/module_state.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

nb::object serialize_data(nb::handle target_value, nb::handle target_type, nb::handle classes) {
    return core::value_encoder::serialize_data(target_value, target_type, classes);
}

}  // namespace

NB_MODULE(serialization, m) {
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    m.attr("text_scanner") = host::import("lib_py_parse.utils.text_scanner");
    core::value_encoder::bind(m);

    m.def("serialize_data", &serialize_data, arg("target_value"), arg("target_type"), arg("classes"));
}
