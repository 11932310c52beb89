// Host locks held around native code.
//
// An object's lock is whatever its lock field holds when the operation starts:
// host code may hold the same lock (`with obj.mutex:`) and so exclude the
// operation. The lock is taken with its own `acquire()`, called through the
// host, which waits with the GIL released, and let go with its `release()` on
// every way out, errors included.
//
// On the releases whose lock objects we know (see lock.cpp), the host's own
// lock type is also taken and let go directly, without the method calls,
// once a check against the host's own methods has confirmed the layout: a
// free lock is taken with a non-blocking attempt, and only a lock that is held
// is waited for through `acquire()`, so waiting never holds the GIL.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

// Takes `lock` as `lock.acquire()` would, waiting with the GIL released.
void acquire(PyObject* lock);
// Lets go of `lock` as `lock.release()` would, raising as it would.
void release(PyObject* lock);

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
    acquire(lock.ptr());
    nb::object result;
    try {
        result = body();
    } catch (nb::python_error& error) {
        release_after(lock.ptr(), error);
    } catch (...) {
        release_after_native_error(lock.ptr());
        throw;
    }
    release(lock.ptr());
    return result;
}

}  // namespace zrv::host
