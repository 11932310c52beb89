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
// free lock is taken with a non-blocking attempt, and a lock that is held is
// waited for as `acquire()` waits, with the GIL released, but in a frame of
// ours, so that a daemon thread ended at exit while it waits keeps no lock
// (lock.cpp).
#pragma once

#include "host/errors.hpp"
#include "host/exceptions.hpp"

namespace zrv::host {

// Takes `lock` as `lock.acquire()` would, waiting with the GIL released.
void acquire(PyObject* lock);
// Lets go of `lock` as `lock.release()` would, raising as it would.
void release(PyObject* lock);

// Runs `body()` holding `lock` (the object an owner's lock field holds now)
// and returns its result; the lock is let go on every way out, as a `with`
// block does.
template <class Body>
nb::object with_lock(nb::handle lock, Body&& body) {
    acquire(lock.ptr());
    return finally(body, [&] { release(lock.ptr()); });
}

}  // namespace zrv::host
