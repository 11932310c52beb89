#include "host/late_binding.hpp"

#include <cstring>

#include "host/ints.hpp"
#include "host/protocol.hpp"

namespace zrv::host {

bool Callee::remember(PyObject* fn) {
    bool verdict = false;
    if (std::strcmp(Py_TYPE(fn)->tp_name, "nanobind.nb_func") == 0) {
        nb::object mod = nb::steal(PyObject_GetAttrString(fn, "__module__"));
        nb::object name = nb::steal(PyObject_GetAttrString(fn, "__name__"));
        PyErr_Clear();
        verdict = mod && name && PyUnicode_Check(mod.ptr()) && PyUnicode_Check(name.ptr()) &&
                  PyUnicode_CompareWithASCIIString(mod.ptr(), module_) == 0 &&
                  PyUnicode_CompareWithASCIIString(name.ptr(), name_.text()) == 0;
    }
#ifdef ZRV_ORDINARY_ROADS
    // A build that tests the ordinary roads: every callee counts as patched,
    // so every call goes through the host and no fast road is taken.
    verdict = false;
#endif
    // Once the module has let go of its references (while the interpreter
    // finalizes), nothing is held any more and every call decides anew.
    if (!holding()) return verdict;
    // Both are in place before the old object is dropped (last, in reset):
    // that may run arbitrary code that re-enters this call site.
    verdict_ = verdict;
    seen_.reset(nb::borrow(fn));
    return verdict;
}

void Module::bind(nb::handle module) {
    dict_.reset(nb::borrow(check(PyModule_GetDict(module.ptr()))));
    if (!builtins_) {
        nb::object builtins = loaded_module("builtins");
        if (!builtins) raise(PyExc_ImportError, "the builtins module is not loaded");
        builtins_.reset(nb::borrow(check(PyModule_GetDict(builtins.ptr()))));
    }
}

void Module::bind_at_init() {
    if (dict_) return;
    // The first module made under that name, whoever imported it. None is
    // recorded when no such module has been made: then this init did not
    // import it either, no late-bound name of this image leads to its
    // bodies, and one reached some other way raises unbound()'s error.
    if (nb::object first = first_module(name_)) bind(first);
}

void Module::unbound() const {
    PyErr_Format(PyExc_RuntimeError,
                 "the namespace of %s is not bound here: the module whose code reads it did not "
                 "import it, or has been freed",
                 name_);
    raise_pending();
}

PyObject* Module::find(PyObject* name) {
    for (PyObject* dict : {this->dict(), builtins_.get()}) {
        if (PyObject* found = PyDict_GetItemWithError(dict, name)) return found;
        if (PyErr_Occurred()) raise_pending();
    }
    return nullptr;
}

PyObject* Module::find(Key& name) {
    if (PyObject* found = name.in(dict())) return found;
    if (PyObject* found = PyDict_GetItemWithError(builtins_, name)) return found;
    if (PyErr_Occurred()) raise_pending();
    return nullptr;
}

[[noreturn]] static void not_defined(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_pending();
}

PyObject* Module::lookup(PyObject* name) {
    if (PyObject* found = find(name)) return found;
    not_defined(name);
}

PyObject* Module::lookup_builtin(PyObject* name) {
    if (PyObject* found = PyDict_GetItemWithError(builtins_, name)) return found;
    if (PyErr_Occurred()) raise_pending();
    not_defined(name);
}

nb::object Module::attr(Key& binding, Key& name) {
    return module_attr(lookup(binding), name);
}

nb::object module_attr(PyObject* owner, PyObject* name) {
    if (PyModule_CheckExact(owner)) {
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(owner), name);
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) raise_pending();
    }
    return host::getattr(owner, name);
}

nb::object module_attr(PyObject* owner, Key& name) {
    if (PyModule_CheckExact(owner))
        if (PyObject* found = name.in(PyModule_GetDict(owner))) return nb::borrow(found);
    return host::getattr(owner, name);
}

nb::object import(const char* dotted_name) {
    return py(PyImport_ImportModule, dotted_name);
}

template <>
Py_ssize_t from_host<Py_ssize_t>(nb::object result) {
    return to_position(result);
}

nb::object to_host(Py_ssize_t v) {
    return int_obj(v);
}

}  // namespace zrv::host
