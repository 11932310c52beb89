#include "host/errors.hpp"

namespace zrv::host {

bool assertions_disabled() {
    // sys.flags.optimize is fixed at start-up, so one reading serves for good.
    static int optimize = -1;
    if (optimize < 0) {
        PyObject* flags = PySys_GetObject("flags");  // borrowed
        if (!flags) raise(PyExc_RuntimeError, "sys.flags is missing");
        nb::object level = steal(PyObject_GetAttrString(flags, "optimize"));
        optimize = PyObject_IsTrue(level.ptr()) ? 1 : 0;
    }
    return optimize == 1;
}

}  // namespace zrv::host
