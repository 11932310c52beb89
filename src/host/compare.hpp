// The host's `==` and `!=`, with two exact str objects compared in place.
#pragma once

#include <cstring>

#include "host/errors.hpp"

namespace zrv::host {

// `a == b` for two exact str objects.
inline bool text_equals(PyObject* a, PyObject* b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    // Strings are stored in their narrowest kind, so equal texts share a kind.
    if (n != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return false;
    if (n == 1)
        return PyUnicode_READ(kind, PyUnicode_DATA(a), 0) ==
               PyUnicode_READ(kind, PyUnicode_DATA(b), 0);
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

// The host's `a == b` as a truth value. Two exact str objects are compared
// in place; anything else goes through the host's rich comparison (no
// identity shortcut, as with the `==` operator).
bool equals(PyObject* a, PyObject* b);

// `a != b` as the host's `!=` operator gives it (no identity shortcut).
bool not_equal(nb::handle a, nb::handle b);

}  // namespace zrv::host
