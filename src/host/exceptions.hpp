// Host exceptions caught in C++: taken out, raised again, chained to one
// another, and handled as the host's own `except` and `finally` blocks do.
//
// A host error crosses C++ as an nb::python_error. Code that must act while
// one is in flight takes one of the two forms below instead of a try/catch of
// its own: `finally`, whose cleanup runs on every way out, and
// `while_handling`, which runs code as an `except` block runs it, so that an
// error raised there carries the caught one as its __context__.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/errors.hpp"
#include "host/thread_exit.hpp"

namespace zrv::host {

// The pending exception taken out, normalized and carrying its traceback, as
// a new reference (null when none is pending); no exception is set after.
inline PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Makes `exception` (a reference stolen) the pending exception again, with
// its own traceback.
inline void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The exception object of a caught error, normalized (before 3.12 a caught
// error may still be a bare type and message); the error is consumed.
nb::object take_exception(nb::python_error& error);
// Raises `exception` again, with its own traceback.
[[noreturn]] void raise_exception(nb::handle exception);
// Raises `later` with `context` as its __context__; `later` is consumed.
[[noreturn]] void raise_chained(nb::python_error& later, nb::handle context);

// Runs `handler()` as the body of an `except` block that caught `caught`
// runs: an error the handler raises gets the caught exception as its
// __context__. Returns what the handler returns.
template <class Handler>
auto while_handling(nb::handle caught, Handler&& handler) -> decltype(handler()) {
    try {
        return handler();
    } catch (nb::python_error& raised) {
        raise_chained(raised, caught);
    }
}
// The same for a caught error, which stays in flight unless the handler fails.
template <class Handler>
auto while_handling(nb::python_error& caught, Handler&& handler) -> decltype(handler()) {
    try {
        return handler();
    } catch (nb::python_error& raised) {
        raise_chained(raised, take_exception(caught));
    }
}

// `try: return body()` / `finally: cleanup()`: the cleanup runs on every way
// out. When both fail, the cleanup's error wins and the body's becomes its
// __context__. A failure of the body that is no host error (a C++ exception)
// has no host exception to chain to: an error of the cleanup is then
// reported as unraisable, and the C++ failure goes on. The cleanup runs
// after the C++ handler that caught the body's failure has ended: a thread
// that the host ends inside the cleanup is parked there as anywhere else,
// where inside a handler its unwinding would end the process.
template <class Body, class Cleanup>
[[ZRV_CATCHES_FORCED_UNWIND]] auto finally(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        finally(
            [&] {
                body();
                return true;
            },
            cleanup);
    } else {
        std::optional<Result> result;
        std::optional<nb::python_error> error;
        std::exception_ptr failed;
        try {
            result.emplace(body());
        } catch (nb::python_error& e) {
            error.emplace(std::move(e));
#ifdef ZRV_FORCED_UNWIND
        } catch (abi::__forced_unwind&) {
            // The host is ending the thread, which has no thread state now:
            // the cleanup must not run, and the thread keeps what it holds,
            // as a Python thread ended inside its `try` would
            // (host/thread_exit.hpp).
            throw;
#endif
        } catch (...) {
            failed = std::current_exception();
        }
        if (error) {
            while_handling(*error, cleanup);
            throw std::move(*error);
        }
        if (failed) {
            try {
                cleanup();
            } catch (nb::python_error& cleanup_error) {
                cleanup_error.discard_as_unraisable(nb::handle());
            }
            std::rethrow_exception(failed);
        }
        cleanup();
        return std::move(*result);
    }
}

}  // namespace zrv::host
