/*
 * Hands a failure to a host error service that must raise it; a service that returns becomes a
 * RuntimeError, and the user-error service is looked up through the module each call.
 */
#include "host/error_service.hpp"

#include "host/calls.hpp"
#include "host/late_binding.hpp"

namespace zrv::host {

void call_error_service(PyObject* fn, std::initializer_list<PyObject*> args) {
    call(fn, args);
    raise(PyExc_RuntimeError, "the error service returned instead of raising");
}

void raise_user_error(Module& module, nb::handle error_msgs) {
    static Key exceptions{"exceptions"};
    static Key raise_exception_ue{"raise_exception_ue"};
    nb::object fn = module.attr(exceptions, raise_exception_ue);
    call_error_service(fn.ptr(), {error_msgs.ptr()});
}

}  // namespace zrv::host
