#include "host/lock.hpp"

#include "host/bound_at_init.hpp"
#include "host/calls.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/thread_exit.hpp"

#include <pythread.h>

namespace zrv::host {

namespace {
Key acquire_name{"acquire"};
Key release_name{"release"};
Key locked_name{"locked"};
}  // namespace

// ---- the host's lock objects, taken directly --------------------------------------

#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && !defined(ZRV_PUBLIC_CAPI)
// The layout of the host's lock objects from 3.8 to 3.13; `locked` mirrors
// the state of `lock_lock` for the host's own `locked()` and `release()`. The
// layout is also checked at run time (below); a build that does not match
// goes through the methods, as do newer releases and the public-API build
// (see host/compat.hpp).
struct LockObject {
    PyObject_HEAD
    PyThread_type_lock lock_lock;
    PyObject* in_weakreflist;
    char locked;
};

bool is_locked(LockObject* view) { return view->locked != 0; }

bool try_lock(LockObject* view) {
    if (!view->lock_lock || !PyThread_acquire_lock(view->lock_lock, NOWAIT_LOCK)) return false;
    view->locked = 1;
    return true;
}

void unlock(LockObject* view) {
    view->locked = 0;
    PyThread_release_lock(view->lock_lock);
}

namespace {
Key allocate_lock_name{"allocate_lock"};
}  // namespace

// The host's lock type when its objects are laid out as LockObject, checked
// against what the host's own acquire and release do to a fresh lock from
// `thread_module`; null otherwise (then every lock goes through its methods).
PyTypeObject* check_lock_layout(PyObject* thread_module) {
    nb::object lock = call(module_attr(thread_module, allocate_lock_name).ptr(), {});
    PyTypeObject* tp = Py_TYPE(lock.ptr());
    auto* view = reinterpret_cast<LockObject*>(lock.ptr());
    if (tp->tp_basicsize != static_cast<Py_ssize_t>(sizeof(LockObject)) || is_locked(view))
        return nullptr;
    call_method(lock.ptr(), acquire_name);
    bool held = is_locked(view) && !try_lock(view);
    call_method(lock.ptr(), release_name);
    bool freed = !is_locked(view) && try_lock(view);
    if (freed) unlock(view);
    nb::object still = call_method(lock.ptr(), locked_name);
    return held && freed && still.ptr() == Py_False ? tp : nullptr;
}

// Settled at the init of this image's module (every image binds at its
// init, whether its bodies take locks or not), under the GIL (the check
// waits for nothing), and held by that module until it goes: a first lock
// taken while the interpreter finalizes can import nothing. `_thread` is
// loaded before any script runs. Once the module let go of the type, every
// lock goes through its methods.
namespace {
struct DirectLockType final : BoundAtInit {
    bool checked = false;
    Ref type;

    void bind_at_init() override {
        if (checked) return;
        if (nb::object thread_module = loaded_module("_thread"))
            if (PyTypeObject* tp = check_lock_layout(thread_module.ptr()))
                type.reset(nb::borrow(reinterpret_cast<PyObject*>(tp)));
        checked = true;
    }
};
DirectLockType direct_lock;
}  // namespace

PyTypeObject* direct_lock_type() {
    return reinterpret_cast<PyTypeObject*>(direct_lock.type.get());
}

// Both run under the GIL, which every other taker and releaser of a host
// lock holds too, so a lock seen held here stays held until unlock().
bool try_acquire_directly(PyObject* lock) {
    return Py_TYPE(lock) == direct_lock_type() && try_lock(reinterpret_cast<LockObject*>(lock));
}

// Waits for a held lock of the host's type as its acquire() waits (the GIL
// released, signal handlers run between tries), in a frame of ours. A daemon
// thread that the host ends here, when it asks for the GIL back with the lock
// just taken, lets the lock go before it is parked (host/thread_exit.hpp).
// The host's own acquire takes the lock and then asks for the GIL, so a plain
// Python thread ended there may keep the lock, and a `with obj.mutex:` in a
// __del__ run at exit after it then waits for good; a parked thread of ours
// holds the lock only where a plain thread ended at the same point would
// (inside the operation's body: the mutex an operation holds while its body
// waits in host code stays held, as a `with` block's lock stays held).
bool wait_directly(PyObject* lock) {
    if (Py_TYPE(lock) != direct_lock_type()) return false;
    auto* view = reinterpret_cast<LockObject*>(lock);  // the caller holds the lock object
    for (;;) {
        PyThreadState* state = PyEval_SaveThread();
        PyLockStatus r = PyThread_acquire_lock_timed(view->lock_lock, -1, /*intr_flag=*/1);
        take_gil_back(state, r == PY_LOCK_ACQUIRED ? view->lock_lock : nullptr);
        if (r == PY_LOCK_ACQUIRED) {
            view->locked = 1;
            return true;
        }
        if (Py_MakePendingCalls() < 0) raise_pending();  // interrupted: a KeyboardInterrupt, say
    }
}

bool release_directly(PyObject* lock) {
    if (Py_TYPE(lock) != direct_lock_type()) return false;
    auto* view = reinterpret_cast<LockObject*>(lock);
    if (!is_locked(view)) return false;  // the host's release raises for this one
    unlock(view);
    return true;
}
#else
// Every lock goes through its methods.
bool try_acquire_directly(PyObject*) { return false; }
bool wait_directly(PyObject*) { return false; }
bool release_directly(PyObject*) { return false; }
#endif

void acquire(PyObject* lock) {
    if (!try_acquire_directly(lock) && !wait_directly(lock)) call_method(lock, acquire_name);
}

void release(PyObject* lock) {
    if (!release_directly(lock)) call_method(lock, release_name);
}

}  // namespace zrv::host
