// Threads that the interpreter ends while they are inside one of our calls.
//
// Up to 3.13, a thread that asks for the GIL back once the interpreter has
// begun to finalize (a daemon thread, when the script's main thread is done)
// is ended right there with pthread_exit. On glibc that is a forced unwinding
// (abi::__forced_unwind) which runs the destructors of every C++ frame on its
// way up: ours would run without a thread state (a recursion guard leaving its
// level, a reference let go, a list freed, a lock released through its
// method), and then the binding library's dispatcher, which is noexcept and
// catches everything, would end the process. 3.14 leaves such a thread
// hanging where it asked instead; so do we, earlier: the unwinding is caught
// in the frame of ours that made the C API call in which the thread asked,
// and that frame sleeps until the process ends. It never rethrows (the
// unwinding would go on into the binding) and never returns (the C library
// aborts when a forced unwinding is caught and dropped). Between the wait and
// the catch lie only the interpreter's own frames, which are C and clean
// nothing up, so nothing of ours runs without a thread state.
//
// The catching frames, one mechanism for every module:
// - `or_park(f)` around each C API call that may run host code: the road
//   from a body into Python, spelled once in host/protocol.hpp (attribute,
//   item, length, iteration, truth and membership, hash, comparison, text and
//   number conversion, slice, buffer, and `py(...)` for any other such call)
//   and host/calls.hpp (host::call, call_method, call_tuple, vectorcall, and
//   the late-bound calls' ordinary roads through them); host::import and the
//   host helpers (fields, ints, text, files, unpacking, `with open`) go
//   through the same. A body reaches Python only through these
//   (CONTRIBUTING.md, step 3).
// - `without_gil(work)`, our own release of the GIL, and `take_gil_back`,
//   with which host::acquire waits for a host lock (host/lock.cpp): each
//   takes the GIL back in a frame of its own with the catch, never in a
//   destructor (destructors are noexcept: the unwinding would end the
//   process there).
// - The backstops, for a wait that some other road reached: `entry(&body)`
//   at every binding (host::def, a function made with nb::cpp_function),
//   `guarded` for the plain method descriptors (host/methods.hpp), and the
//   catch of init_module (host/module_init.cpp), which is noexcept. There the
//   frames below the backstop have unwound already: a C++ `finally` lets the
//   unwinding through without running its cleanup (host/exceptions.hpp), but
//   a reference those frames held is let go without a thread state. No road
//   of ours leads there; the backstops keep a road of nanobind's object API
//   (`obj.attr(x)()`) from ending the process in the binding's dispatcher.
//
// A catch works only outside a C++ handler: a forced unwinding that starts
// while another exception is being handled ends the process. So no call that
// may wait is made inside a `catch` block: `finally`, `with_open` and
// `without_gil` take the failure out and run their host code after it.
//
// Host code that runs where our code asks for none is outside every catch: a
// `__del__` that the last reference let go of in one of our destructors runs
// (a thread ended there ends the process in std::terminate, destructors being
// noexcept), and a finalizer that the collector runs inside one of our
// allocations (the unwinding passes our frames on its way to a backstop).
//
// A parked thread keeps what it held when it asked for the GIL, as a plain
// Python thread ended at the same point keeps it: the `mutex` of an operation
// whose body waited in host code or for file work stays held, as a `with`
// block's lock does. One wait differs: the host's acquire takes the lock and
// only then asks for the GIL, so a plain thread ended there may keep a lock it
// never got to use, and a __del__ run at exit that takes it then waits
// forever. host::acquire waits for the host's own locks in a frame of ours
// that lets such a lock go before parking (host/lock.cpp). No C++ lock of ours
// is held across a release of the GIL or a call that may wait.
#pragma once

#include <Python.h>
#include <pythread.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define ZRV_FORCED_UNWIND 1
#endif

#include <exception>
#include <type_traits>
#include <utility>

namespace zrv::host {

// Sleeps until the process ends: the end of a thread that the host ended.
[[noreturn]] void park_thread();

// The catch of a forced unwinding binds its reference to no object (the
// unwinding carries none): UndefinedBehaviorSanitizer would report it, so the
// functions that catch one are not checked.
#define ZRV_CATCHES_FORCED_UNWIND gnu::no_sanitize("undefined")

// Runs `f()` and returns its result; a thread that the host ends inside it is
// parked here.
template <class F>
[[gnu::always_inline, ZRV_CATCHES_FORCED_UNWIND]] inline decltype(auto) or_park(F&& f) {
#ifdef ZRV_FORCED_UNWIND
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
#else
    return f();
#endif
}

// PyEval_RestoreThread(state), parking the thread if the host ends it there;
// a host lock the thread took while it was without the GIL (`taken`) is let
// go first, which needs no thread state.
void take_gil_back(PyThreadState* state, PyThread_type_lock taken = nullptr);

// Runs `work()` with the GIL released and returns its result, the GIL taken
// back on every way out. `work` touches nothing of Python.
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
    using R = decltype(work());
    PyThreadState* state = PyEval_SaveThread();
    // Taken back outside any catch handler: a forced unwinding caught while
    // another exception is being handled ends the process.
    std::exception_ptr failed;
    if constexpr (std::is_void_v<R>) {
        try {
            work();
        } catch (...) {
            failed = std::current_exception();
        }
        take_gil_back(state);
        if (failed) std::rethrow_exception(failed);
    } else {
        R result{};
        try {
            result = work();
        } catch (...) {
            failed = std::current_exception();
        }
        take_gil_back(state);
        if (failed) std::rethrow_exception(failed);
        return result;
    }
}

// `body` for a binding: the same function, behind the backstop above.
template <class R, class... A>
auto entry(R (*body)(A...)) {
    return [body](A... args) -> R {
        return or_park([&]() -> R { return body(std::forward<A>(args)...); });
    };
}

}  // namespace zrv::host
