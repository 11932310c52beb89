// number_codec: integers and doubles as fixed-width little-endian bytes.
//
// The module binds the host's `struct` module, which the double codecs call
// through this namespace at call time; the bodies live in core/number_codec.cpp,
// where other modules' fast paths reach them too.
#include "core/number_codec.hpp"
#include "host/bind.hpp"
#include "host/late_binding.hpp"
#include "number_codec_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
namespace num = zrv::core::number_codec;
using host::arg;

namespace {

nb::object deserialize_int(nb::handle int_val_repr) { return num::deserialize_int(int_val_repr); }

// The width is the argument's length, not the name's: the same reading.
nb::object deserialize_int32(nb::handle int_val_repr) { return num::deserialize_int(int_val_repr); }

nb::object serialize_int(nb::handle int_val_arg) { return num::serialize_int(int_val_arg); }

nb::object serialize_int32(nb::handle int_val_arg) { return num::serialize_int32(int_val_arg); }

nb::object deserialize_dbl(nb::handle dbl_val_repr) { return num::deserialize_dbl(dbl_val_repr); }

nb::object serialize_dbl(nb::handle dbl_val_arg) { return num::serialize_dbl(dbl_val_arg); }

}  // namespace

ZRV_MODULE(number_codec, m) {
    m.attr("struct") = host::import("struct");
    num::bind(m);

    m.doc() = doc::module;
    host::def(m, doc::deserialize_int, &deserialize_int, arg("int_val_repr"));
    host::def(m, doc::deserialize_int32, &deserialize_int32, arg("int_val_repr"));
    host::def(m, doc::serialize_int, &serialize_int, arg("int_val_arg"));
    host::def(m, doc::serialize_int32, &serialize_int32, arg("int_val_arg"));
    host::def(m, doc::deserialize_dbl, &deserialize_dbl, arg("dbl_val_repr"));
    host::def(m, doc::serialize_dbl, &serialize_dbl, arg("dbl_val_arg"));
}
