#include "host/notes.hpp"

#include "host/calls.hpp"
#include "host/exceptions.hpp"
#include "host/keys.hpp"

namespace zrv::host {

// Taking the exception out normalizes it: a note needs the exception object.
PendingError::PendingError() : exc_(fetch_exception()) {}

PendingError::~PendingError() {
    if (exc_) restore_exception(exc_);
}

bool PendingError::ordinary() const {
    return exc_ && PyObject_TypeCheck(exc_, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

void PendingError::add_note(nb::handle text) {
    static Key add_note_name{"add_note"};
    try {
        call_method(exc_, add_note_name, {text.ptr()});
    } catch (nb::python_error&) {
        // The note is lost; the exception stands.
    }
}

}  // namespace zrv::host
