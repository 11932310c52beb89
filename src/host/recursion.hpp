// The recursion guard: every recursive level of a C++ algorithm enters one,
// so input nested too deeply raises RecursionError instead of overflowing the
// C stack; and so does every call of a function we bind (host/bind.hpp,
// host/methods.hpp), so host code that calls back into ours does the same.
//
// The host's recursion count alone does not protect the C stack: pure Python
// recursion no longer uses it, so a raised recursion limit is a common and
// harmless setting for Python code, while each of our levels takes a few
// hundred bytes of C stack; a thread may have a small stack; and from 3.12 on
// the recursion limit no longer bounds native recursion at all. So a level is
// entered only while the current thread's stack still has a reserve left
// below the level's frame, and while the host's count allows it.
//
// The recursion limit still bounds our levels on every release: from 3.12 on
// the host's count holds native levels only to a fixed C limit (thousands of
// levels), so there each thread also counts its levels itself. A level may
// hold memory in proportion to what it reads (a copy of the type text it was
// handed, say), so deep input costs no more than it did before 3.12.
#pragma once

#include <cstdint>

#include "host/errors.hpp"

namespace zrv::host {

namespace stack {

inline constexpr uintptr_t kUnknown = UINTPTR_MAX;

// Whether levels are counted against the recursion limit here: where the
// host's count no longer does it.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr bool kCountLevels = true;
#else
inline constexpr bool kCountLevels = false;
#endif

// What the guard keeps per thread, in one record so that a level finds it
// with one thread-local lookup (per extension module: each links its own
// copy of this library).
struct Thread {
    // The lowest frame address at which a level may still begin (stacks grow
    // downward on every platform we build for). kUnknown until the thread's
    // stack bounds are learned (on its first guarded level); 0 where they
    // cannot be learned, which admits every level.
    uintptr_t floor = kUnknown;
    // With kCountLevels: the levels entered, and sys.getrecursionlimit() as
    // read on entering the outermost level (read again before refusing one).
    int levels = 0;
    int limit = 0;
};
inline constinit thread_local Thread t_thread;

// This thread's record, looked up once: the empty asm hides where the
// pointer came from, so that the compiler keeps it instead of looking the
// thread-local up again after every call.
inline Thread& this_thread() {
    Thread* t = &t_thread;
    asm("" : "+r"(t));
    return *t;
}

// The reserve kept free below the deepest level: room for what a level calls
// that does not recurse (host calls, a patched Python callee and the C code
// it reaches), for raising the error and for unwinding. Frames are several
// times larger under AddressSanitizer, so its build keeps more.
#if defined(__SANITIZE_ADDRESS__)
#define ZRV_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRV_STACK_ASAN 1
#endif
#endif
#ifdef ZRV_STACK_ASAN
inline constexpr uintptr_t kReserve = 128 * 1024;
#else
inline constexpr uintptr_t kReserve = 64 * 1024;
#endif

// What is assumed of the main thread's stack at most. Its reported size
// follows RLIMIT_STACK, which may be unlimited (the stack then grows until it
// meets another mapping, wherever that lies).
inline constexpr uintptr_t kMainThreadCap = 8 * 1024 * 1024;

// The slow path of `room_at`: learns this thread's bounds when they are not
// known yet, then judges `frame` again. A frame outside the thread's own
// stack (a coroutine library's stack) is admitted: there is nothing to judge
// it by.
bool room_at_slow(Thread& t, uintptr_t frame);

// Whether a level whose frame lies at `frame` may begin: one compare while
// the frame is above the floor.
inline bool room_at(Thread& t, uintptr_t frame) {
    if (frame > t.floor) [[likely]] return true;
    return room_at_slow(t, frame);
}

// Whether one more level stays within the recursion limit, which is read
// anew for the outermost level and before a level is refused.
inline bool within_limit(Thread& t) {
    if (t.levels > 0 && t.levels < t.limit) [[likely]] return true;
    t.limit = Py_GetRecursionLimit();
    return t.levels < t.limit;
}

}  // namespace stack

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where = "") : thread_(&stack::this_thread()) {
        if (!enter(*thread_, where)) raise_pending();
    }
    ~RecursionGuard() { leave(*thread_); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    // The same without throwing, for callers that report deep input their
    // own way: true when the level was entered (`leave` must follow), false
    // with RecursionError set.
    [[gnu::always_inline]] static bool enter(const char* where) {
        return enter(stack::this_thread(), where);
    }
    static void leave() { leave(stack::this_thread()); }

private:
    [[gnu::always_inline]] static bool enter(stack::Thread& t, const char* where) {
        // Inlined into the level, this is the level's own frame.
        const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (!stack::room_at(t, frame)) [[unlikely]] {
            PyErr_Format(PyExc_RecursionError,
                         "maximum recursion depth exceeded%s (the thread's C stack is nearly full)",
                         where);
            return false;
        }
        if constexpr (stack::kCountLevels) {
            if (!stack::within_limit(t)) [[unlikely]] {
                PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
                return false;
            }
            if (Py_EnterRecursiveCall(where) != 0) return false;
            ++t.levels;
            return true;
        }
        return Py_EnterRecursiveCall(where) == 0;
    }
    static void leave(stack::Thread& t) {
        Py_LeaveRecursiveCall();
        if constexpr (stack::kCountLevels) --t.levels;
    }

    stack::Thread* thread_;
};

}  // namespace zrv::host
