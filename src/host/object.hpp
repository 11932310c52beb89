// The host's generic object protocols, raising as the host does.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

// `owner.name`
inline nb::object getattr(nb::handle owner, PyObject* name) {
    return steal(PyObject_GetAttr(owner.ptr(), name));
}

// `owner.name = value`
inline void setattr(nb::handle owner, PyObject* name, nb::handle value) {
    check(PyObject_SetAttr(owner.ptr(), name, value.ptr()));
}

// `len(obj)`
inline Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) raise_pending();
    return n;
}

// `bool(obj)`
inline bool truth(nb::handle obj) { return check(PyObject_IsTrue(obj.ptr())) == 1; }

}  // namespace zrv::host
