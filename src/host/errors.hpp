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
[[noreturn]] inline void raise_pending() {
    throw nb::python_error();
}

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
inline nb::object steal(PyObject* result) {
    return nb::steal(check(result));
}

// True when the interpreter runs with assertions switched off (python -O).
bool assertions_disabled();

// A host `assert cond` with no message: skipped under -O, like the interpreter's own.
inline void host_assert(bool cond) {
    if (!cond && !assertions_disabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        raise_pending();
    }
}

}  // namespace zrv::host
