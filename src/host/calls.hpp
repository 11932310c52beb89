// Calls of host objects: by position, with keywords, and of a method by name.
#pragma once

#include <initializer_list>

#include "host/errors.hpp"

namespace zrv::host {

// `fn(*args)` through the host.
nb::object call(PyObject* fn, std::initializer_list<PyObject*> args);

// `owner.name(*args)` with the arguments given by position, then `kwnames`
// (a tuple of keyword names, or null) for the last of them.
nb::object call_method(PyObject* owner, PyObject* name, std::initializer_list<PyObject*> args = {},
                       PyObject* kwnames = nullptr);

}  // namespace zrv::host
