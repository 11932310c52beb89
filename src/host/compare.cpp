#include "host/compare.hpp"

namespace zrv::host {

bool equals(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return text_equals(a, b);
    nb::object r = steal(PyObject_RichCompare(a, b, Py_EQ));
    return check(PyObject_IsTrue(r.ptr())) == 1;
}

bool not_equal(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return !text_equals(a.ptr(), b.ptr());
    nb::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    return check(PyObject_IsTrue(r.ptr())) == 1;
}

}  // namespace zrv::host
