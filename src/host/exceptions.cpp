/*
 * Turns caught host errors into exception objects and back, so they can be raised again or
 * chained.
 */
#include "host/exceptions.hpp"

namespace zrv::host {

nb::object take_exception(nb::python_error& error) {
    error.restore();
    return nb::steal(fetch_exception());
}

void raise_exception(nb::handle exception) {
    // Borrowing first supplies the reference that restore_exception steals.
    restore_exception(nb::borrow(exception).release().ptr());
    raise_pending();
}

void raise_chained(nb::python_error& later, nb::handle context) {
    nb::object error = take_exception(later);
    PyException_SetContext(error.ptr(), nb::borrow(context).release().ptr());
    raise_exception(error);
}

}  // namespace zrv::host
