#include "host/bound_at_init.hpp"

#include "host/errors.hpp"

namespace zrv::host {

namespace {

// This image's bindings, the last constructed first.
BoundAtInit* g_bound_at_init = nullptr;

// The key of the record of first modules in the main interpreter's state dict.
constexpr const char* kFirstModules = "zorva-libs first modules";

// The record: dotted name -> weak reference to the first module object, made
// on first use (null only when `create` is false and there is none yet).
PyObject* first_modules(bool create) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Main());  // borrowed
    if (!state) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "the interpreter keeps no state dict");
        raise_pending();
    }
    PyObject* record = PyDict_GetItemString(state, kFirstModules);  // borrowed
    if (record || !create) return record;
    nb::object made = steal(PyDict_New());
    check(PyDict_SetItemString(state, kFirstModules, made.ptr()));
    return made.ptr();
}

}  // namespace

BoundAtInit::BoundAtInit() : next_(g_bound_at_init) { g_bound_at_init = this; }

void bind_everything_at_init() {
    for (BoundAtInit* b = g_bound_at_init; b; b = b->next_) b->bind_at_init();
}

void record_first_module(nb::handle module) {
    nb::object name = steal(PyModule_GetNameObject(module.ptr()));
    nb::object ref = steal(PyWeakref_NewRef(module.ptr(), nullptr));
    check(PyDict_SetItem(first_modules(true), name.ptr(), ref.ptr()));
}

nb::object first_module(const char* dotted_name) {
    PyObject* record = first_modules(false);
    if (!record) return {};
    PyObject* ref = PyDict_GetItemString(record, dotted_name);  // borrowed
    if (!ref) return {};
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* module = nullptr;
    check(PyWeakref_GetRef(ref, &module));
    return nb::steal(module);
#else
    PyObject* module = PyWeakref_GetObject(ref);  // borrowed; None once it is gone
    if (!module) raise_pending();
    return module == Py_None ? nb::object() : nb::borrow(module);
#endif
}

nb::object loaded_module(const char* dotted_name) {
    nb::object name = steal(PyUnicode_FromString(dotted_name));
    PyObject* module = PyImport_GetModule(name.ptr());  // new reference, or null
    if (!module && PyErr_Occurred()) raise_pending();
    return nb::steal(module);
}

}  // namespace zrv::host
