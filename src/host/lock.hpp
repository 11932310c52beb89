// Host locks held around native code, and method calls through the host.
//
// An object's lock is whatever its lock field holds when the operation starts:
// host code may hold the same lock (`with obj.mutex:`) and so exclude the
// operation. The lock is taken with its own `acquire()`, called through the
// host, which waits with the GIL released, and let go with its `release()` on
// every way out, errors included.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

// `obj.name()` through the host.
nb::object call_method(PyObject* obj, PyObject* name);
// `obj.name(arg)` through the host.
nb::object call_method(PyObject* obj, PyObject* name, PyObject* arg);

// The interned method names "acquire" and "release".
PyObject* lock_acquire_name();
PyObject* lock_release_name();

// Lets go of `lock` after `body` failed with `error`. When the release fails
// too, its exception wins, with `error` as its context, as a `finally:` block
// of the host's would have it; otherwise `error` stands.
[[noreturn]] void release_after(PyObject* lock, nb::python_error& error);
// The same for a C++ failure, which carries no host exception to chain to: a
// failed release is reported as unraisable.
void release_after_native_error(PyObject* lock);

// Runs `body()` holding the lock found in `owner.<field>` and returns its result.
template <class Body>
nb::object with_lock(nb::handle owner, PyObject* field, Body&& body) {
    nb::object lock = steal(PyObject_GetAttr(owner.ptr(), field));
    call_method(lock.ptr(), lock_acquire_name());
    nb::object result;
    try {
        result = body();
    } catch (nb::python_error& error) {
        release_after(lock.ptr(), error);
    } catch (...) {
        release_after_native_error(lock.ptr());
        throw;
    }
    call_method(lock.ptr(), lock_release_name());
    return result;
}

}  // namespace zrv::host
