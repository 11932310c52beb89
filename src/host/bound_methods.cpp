#include "host/bound_methods.hpp"

#if ZRV_PATCH_BOUND_METHODS

#include "host/compat.hpp"
#include "host/errors.hpp"

namespace zrv::host {

namespace {

// The method type's own descriptor get, which this image's wrapper calls.
descrgetfunc g_untracked_get = nullptr;

PyObject* tracked_get(PyObject* method, PyObject* instance, PyObject* type) {
    PyObject* bound = g_untracked_get(method, instance, type);
    if (bound && instance && PyObject_IS_GC(bound) && !gc_is_tracked(bound))
        PyObject_GC_Track(bound);
    return bound;
}

}  // namespace

void track_bound_methods() {
    // A method of our domain: the binding library made its type in the
    // current domain's internals, which every module of ours shares.
    nb::object probe = nb::cpp_function([](nb::handle) {}, nb::is_method());
    PyTypeObject* method_type = Py_TYPE(probe.ptr());
    descrgetfunc get = method_type->tp_descr_get;
    if (!get) return;
    nb::object bound = steal(get(probe.ptr(), Py_None, nullptr));
    // Patched already, by this image or another of ours (each has its own
    // copy of the wrapper, so the pointer tells nothing): the bound method
    // is tracked. Wrapping the wrapper would make it call itself.
    if (!PyObject_IS_GC(bound.ptr()) || gc_is_tracked(bound.ptr())) return;
    // The bound method type's own clear empties the fields its dealloc then
    // releases unchecked, so the collector must never call it. Without it a
    // cycle is still broken at the instance, whose clear empties its __dict__.
    Py_TYPE(bound.ptr())->tp_clear = nullptr;
    g_untracked_get = get;
    method_type->tp_descr_get = tracked_get;
}

}  // namespace zrv::host

#endif
