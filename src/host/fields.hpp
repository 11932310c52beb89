// Instance fields kept as ordinary attributes (a per-instance __dict__).
//
// Host code may read and assign them at any time, so an operation reads each
// field from the instance when it runs and writes its results back the same
// way; no C++ copy of a field can disagree with the attribute.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

// `self.<key>`, a new reference (`key` an interned name).
inline nb::object field(nb::handle self, PyObject* key) {
    return steal(PyObject_GetAttr(self.ptr(), key));
}

// `self.<key> = value`.
inline void set_field(nb::handle self, PyObject* key, nb::handle value) {
    check(PyObject_SetAttr(self.ptr(), key, value.ptr()));
}

// `self.<key> = value` for a C integer.
inline void set_int_field(nb::handle self, PyObject* key, long long value) {
    set_field(self, key, steal(PyLong_FromLongLong(value)));
}

}  // namespace zrv::host
