// Host sequences (token lists) read item by item, as Python code reads them.
//
// Items are fetched anew at every access and held by a strong reference while
// in use: comparing an item may run Python code (__eq__, __hash__) that
// mutates the list, so no borrowed pointer into the list outlives a callback,
// and every access re-checks the bounds against the list's current size.
#pragma once

#include "host/errors.hpp"
#include "host/protocol.hpp"

namespace zrv::host {

class Seq {
public:
    explicit Seq(nb::handle obj) : obj_(obj), list_(PyList_CheckExact(obj.ptr())) {}

    nb::handle object() const { return obj_; }

    // len(seq), read now.
    Py_ssize_t size() const {
        if (list_) return PyList_GET_SIZE(obj_.ptr());
        return host::len(obj_);
    }

    // seq[i] with Python's indexing (negative from the end), a new reference.
    nb::object at(Py_ssize_t i) const {
        if (list_) {
            Py_ssize_t n = PyList_GET_SIZE(obj_.ptr());
            if (i < 0) i += n;
            if (i < 0 || i >= n) raise(PyExc_IndexError, "list index out of range");
            return nb::borrow(PyList_GET_ITEM(obj_.ptr(), i));
        }
        nb::object index = steal(PyLong_FromSsize_t(i));
        return host::getitem(obj_, index);
    }

    // The item at 0 <= i < size() when the sequence is a plain list and the
    // item an exact str, borrowed; null otherwise. Comparing such an item with
    // another exact str runs no host code, so the borrow is safe until the
    // caller next calls back into the host.
    PyObject* peek_text(Py_ssize_t i) const {
        if (!list_ || i < 0 || i >= PyList_GET_SIZE(obj_.ptr())) return nullptr;
        PyObject* item = PyList_GET_ITEM(obj_.ptr(), i);
        return PyUnicode_CheckExact(item) ? item : nullptr;
    }

    // seq[begin:end] with Python's slice rules.
    nb::object slice(Py_ssize_t begin, Py_ssize_t end) const {
        if (!list_) return host::slice(obj_, begin, end);
        // PyList_GetSlice clamps negative bounds to 0; Python counts them from the end.
        Py_ssize_t n = PyList_GET_SIZE(obj_.ptr());
        if (begin < 0) begin += n;
        if (end < 0) end += n;
        return steal(PyList_GetSlice(obj_.ptr(), begin, end));
    }

private:
    nb::handle obj_;
    bool list_;
};

}  // namespace zrv::host
