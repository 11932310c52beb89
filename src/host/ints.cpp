#include "host/ints.hpp"

namespace zrv::host {

Py_ssize_t to_position(nb::handle obj) {
    nb::object index = PyLong_Check(obj.ptr()) ? nb::borrow(obj) : steal(PyNumber_Index(obj.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) raise_pending();
    if (overflow > 0 || v > kFar) return kFar;
    if (overflow < 0 || v < -kFar) return -kFar;
    return static_cast<Py_ssize_t>(v);
}

Pos::Pos(nb::handle obj) : obj_(obj), value_(to_position(obj)) {}

}  // namespace zrv::host
