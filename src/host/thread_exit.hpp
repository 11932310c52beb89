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
// in our own frame nearest to where the thread asked, and that frame sleeps
// until the process ends. It never rethrows (the unwinding would go on into
// the binding) and never returns (the C library aborts when a forced
// unwinding is caught and dropped). Nothing between the wait and the catching
// frame is ours, so nothing of ours runs without a thread state.
//
// The catching frames, one mechanism for every module:
// - `or_park(f)` around each call into host code: host::vectorcall, and with
//   it host::call, host::call_method and the late-bound calls that take a
//   callee's ordinary road through them. A body makes each call that may wait
//   (a callee, a constructor, a method of an outside package, a join) through
//   these.
// - `without_gil(work)`: our own release of the GIL. It takes the GIL back
//   in a frame of its own with the catch, never in a destructor (destructors
//   are noexcept: the unwinding would end the process there).
// - `entry(&body)`: the backstop at every binding (host::def, def_method, a
//   function made with nb::cpp_function), for a wait in host code that a body
//   reached through the binding library's object API (`obj.attr(x)()`). The
//   body's own frames unwind before it: a C++ `finally` lets the unwinding
//   through without running its cleanup (see host/exceptions.hpp), but a
//   reference the body held is let go without a thread state, which is why
//   the calls that may wait go through the funnels above.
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
