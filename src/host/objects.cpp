/*
 * Encodes a str argument the way `str.encode` does and checks that an object is bytes-like, each
 * raising through `raise_pending` or the call helpers as Python would.
 */
#include "host/objects.hpp"

#include <cstring>

#include "host/calls.hpp"
#include "host/keys.hpp"

namespace zrv::host {

nb::object encode_if_text(PyObject* obj, PyObject* encoding) {
    if (!PyUnicode_Check(obj)) return nb::borrow(obj);
    if (PyUnicode_Check(encoding)) {
        Py_ssize_t n = 0;
        const char* name = PyUnicode_AsUTF8AndSize(encoding, &n);
        // An encoding name with an embedded NUL would be cut short as a C string, so it goes to
        // `str.encode` instead.
        if (name && std::strlen(name) == static_cast<size_t>(n))
            return py(PyUnicode_AsEncodedString, obj, name, "strict");
        PyErr_Clear();
    }
    // Whatever str.encode itself says about this encoding argument.
    static PyObject* encode = nullptr;
    if (!encode) encode = intern("encode");
    // Calling `str.encode` unbound on `obj` lets the host word any error about a non-str or
    // unknown encoding.
    return call_method(reinterpret_cast<PyObject*>(&PyUnicode_Type), encode, {obj, encoding});
}

void require_bytes_like(PyObject* obj) {
    if (PyObject_CheckBuffer(obj)) return;
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.100s'",
                 Py_TYPE(obj)->tp_name);
    raise_pending();
}

}  // namespace zrv::host
