/*
 * Unpacks a host value into exactly n objects with the host's own errors: exact tuples and lists
 * are checked by size and read in place, anything else is iterated, and one extra step afterwards
 * detects surplus values.
 */
#include "host/unpack.hpp"

#include "host/protocol.hpp"

namespace zrv::host {

void raise_too_many_values(Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    raise_pending();
}

void unpack_into(nb::handle obj, nb::object* out, Py_ssize_t n) {
    PyObject* o = obj.ptr();
    auto too_many = [n] { raise_too_many_values(n); };
    auto not_enough = [n](Py_ssize_t got) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                     got);
        raise_pending();
    };
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
        // Counts are checked before any slot is filled, so a tuple of 3 for n = 2 reports
        // "expected 2".
        if (size > n) too_many();
        if (size < n) not_enough(size);
        for (Py_ssize_t k = 0; k < n; ++k) out[k] = nb::borrow(PySequence_Fast_GET_ITEM(o, k));
        return;
    }
    PyObject* it = or_park([&] { return PyObject_GetIter(o); });
    if (!it) {
        // Only a type with neither iteration nor sequence support gets the rewritten message; an
        // error from its own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter &&
            !PySequence_Check(o)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(o)->tp_name);
        }
        raise_pending();
    }
    nb::object iter = nb::steal(it);
    for (Py_ssize_t k = 0; k < n; ++k) {
        out[k] = host::next(iter);
        // An empty result means the iterator ended, and k items were read: for n = 3 and two items
        // the error says "got 2".
        if (!out[k]) not_enough(k);
    }
    if (host::next(iter)) too_many();
}

}  // namespace zrv::host
