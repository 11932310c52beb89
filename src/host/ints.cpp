#include "host/ints.hpp"

#include "host/protocol.hpp"

namespace zrv::host {

HostInt::HostInt(nb::handle obj)
    : obj_(PyLong_Check(obj.ptr()) ? nb::borrow(obj) : host::index(obj)) {
    static_cast<IntValue&>(*this) = read_int(obj_.ptr());
}

void raise_int_too_big() {
    // The wording of the host's own conversions (PyLong_AsLongLong, int.to_bytes).
    raise(PyExc_OverflowError, "int too big to convert");
}

}  // namespace zrv::host
