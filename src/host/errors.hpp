// Raising host exceptions from C++.
//
// Every helper here either leaves a Python exception set and throws
// nb::python_error (which nanobind turns back into that exception at the
// binding boundary), or returns normally. C++ code never swallows a pending
// Python error.
#pragma once

#include <nanobind/nanobind.h>

namespace zrv::host {

namespace nb = nanobind;

// Throws the Python exception that is currently set.
[[noreturn]] inline void raise_pending() { throw nb::python_error(); }

// Throws `type(message)`.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    raise_pending();
}

// Throws `type(value)`, the form KeyError uses to carry the missing key.
[[noreturn]] inline void raise_with(PyObject* type, PyObject* value) {
    PyErr_SetObject(type, value);
    raise_pending();
}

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

// Throws unless `ok`: the check after a C API call that returns NULL or -1 on error.
inline PyObject* check(PyObject* result) {
    if (!result) raise_pending();
    return result;
}
inline int check(int result) {
    if (result < 0) raise_pending();
    return result;
}

// Steals a new reference returned by the C API, throwing if it is NULL.
inline nb::object steal(PyObject* result) { return nb::steal(check(result)); }

// True when the interpreter runs with assertions switched off (python -O).
bool assertions_disabled();

// A host `assert cond` with no message: skipped under -O, like the interpreter's own.
inline void host_assert(bool cond) {
    if (!cond && !assertions_disabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        raise_pending();
    }
}

// Calls an error-reporting service that must raise. Its exception propagates;
// if it returns instead, the caller must not carry on with unsound input, so
// a RuntimeError is raised in its place.
[[noreturn]] void call_error_service(PyObject* fn, std::initializer_list<PyObject*> args);

}  // namespace zrv::host
