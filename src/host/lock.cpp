#include "host/lock.hpp"

#include "host/late_bound.hpp"

namespace zrv::host {

nb::object call_method(PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x03090000
    PyObject* args[] = {obj};
    return steal(PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    return steal(PyObject_CallMethodObjArgs(obj, name, nullptr));
#endif
}

nb::object call_method(PyObject* obj, PyObject* name, PyObject* arg) {
#if PY_VERSION_HEX >= 0x03090000
    PyObject* args[] = {obj, arg};
    return steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    return steal(PyObject_CallMethodObjArgs(obj, name, arg, nullptr));
#endif
}

// Interned once and never freed (see late_bound.hpp on static lifetimes).
PyObject* lock_acquire_name() {
    static PyObject* name = intern("acquire");
    return name;
}

PyObject* lock_release_name() {
    static PyObject* name = intern("release");
    return name;
}

void release_after(PyObject* lock, nb::python_error& error) {
    PyObject* done = PyObject_CallMethodObjArgs(lock, lock_release_name(), nullptr);
    if (done) {
        Py_DECREF(done);
        throw;  // the body's error, still in flight
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyException_SetContext(value, error.value().inc_ref().ptr());  // steals the reference
    PyErr_Restore(type, value, tb);
    raise_pending();
}

void release_after_native_error(PyObject* lock) {
    PyObject* done = PyObject_CallMethodObjArgs(lock, lock_release_name(), nullptr);
    if (done)
        Py_DECREF(done);
    else
        PyErr_WriteUnraisable(lock);
}

}  // namespace zrv::host
