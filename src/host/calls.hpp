// Calls of host objects: by position, with keywords, and of a method by name.
// A thread that the host ends inside one of them is parked there
// (host/thread_exit.hpp): a call that may wait goes through these.
#pragma once

#include <initializer_list>

#include "host/errors.hpp"

namespace zrv::host {

// `fn(*args)` through the host.
nb::object call(PyObject* fn, std::initializer_list<PyObject*> args);

// `fn(*args)` with the arguments in a tuple.
nb::object call_tuple(PyObject* fn, PyObject* args);

// `owner.name(*args)` with the arguments given by position, then `kwnames`
// (a tuple of keyword names, or null) for the last of them.
nb::object call_method(PyObject* owner, PyObject* name, std::initializer_list<PyObject*> args = {},
                       PyObject* kwnames = nullptr);

}  // namespace zrv::host
