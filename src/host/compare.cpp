/*
 * Gives the host's == and != as truth values: two exact str objects are compared in place, and
 * every other pair goes through the host's rich comparison.
 */
#include "host/compare.hpp"

#include "host/protocol.hpp"

namespace zrv::host {

bool equals(PyObject* a, PyObject* b) {
    // Only exact str on both sides skips the host, since a str subclass may define its own __eq__.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return text_equals(a, b);
    return host::compare(a, b, Py_EQ);
}

bool not_equal(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return !text_equals(a.ptr(), b.ptr());
    return host::compare(a, b, Py_NE);
}

}  // namespace zrv::host
