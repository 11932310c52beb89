// Calls into the front-end's error services, which report a failure by
// raising it.
#pragma once

#include <initializer_list>

#include "host/errors.hpp"

namespace zrv::host {

class Module;

// Calls an error-reporting service that must raise. Its exception propagates;
// if it returns instead, the caller must not carry on with unsound input, so
// a RuntimeError is raised in its place.
[[noreturn]] void call_error_service(PyObject* fn, std::initializer_list<PyObject*> args);

// Calls `exceptions.raise_exception_ue(error_msgs)`, the `exceptions` binding
// being found through `module` now; a service that returns gets a RuntimeError.
[[noreturn]] void raise_user_error(Module& module, nb::handle error_msgs);

}  // namespace zrv::host
