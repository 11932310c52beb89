#include "host/notes.hpp"

#include "host/exceptions.hpp"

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
    if (PyObject* done = PyObject_CallMethod(exc_, "add_note", "O", text.ptr()))
        Py_DECREF(done);
    else
        PyErr_Clear();
}

}  // namespace zrv::host
