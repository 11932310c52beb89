#include "host/notes.hpp"

namespace zrv::host {

// Taking the exception out normalizes it: a note needs the exception object.
PendingError::PendingError() {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    exc_ = value;
#endif
}

PendingError::~PendingError() {
    if (!exc_) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc_));
    Py_INCREF(type);
    PyErr_Restore(type, exc_, PyException_GetTraceback(exc_));
#endif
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
