// Host exceptions caught in C++: taken out, raised again, and chained to one
// another as the host's own `except` and `finally` blocks chain them.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

// The pending exception taken out, normalized and carrying its traceback, as
// a new reference (null when none is pending); no exception is set after.
inline PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Makes `exception` (a reference stolen) the pending exception again, with
// its own traceback.
inline void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The exception object of a caught error, normalized (before 3.12 a caught
// error may still be a bare type and message); the error is consumed.
nb::object take_exception(nb::python_error& error);
// Raises `exception` again, with its own traceback.
[[noreturn]] void raise_exception(nb::handle exception);
// Raises `later` with `context` as its __context__; `later` is consumed.
[[noreturn]] void raise_chained(nb::python_error& later, nb::handle context);

}  // namespace zrv::host
