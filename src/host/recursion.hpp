// The recursion guard: every recursive level of a C++ algorithm enters one,
// so input nested too deeply raises RecursionError instead of overflowing the
// C stack.
//
// The host's recursion count alone does not protect the C stack: pure Python
// recursion no longer uses it, so a raised recursion limit is a common and
// harmless setting for Python code, while each of our levels takes a few
// hundred bytes of C stack; a thread may have a small stack; and from 3.12 on
// the recursion limit no longer bounds native recursion at all. So a level is
// entered only while the current thread's stack still has a reserve left
// below the level's frame, and while the host's count allows it.
#pragma once

#include <cstdint>

#include "host/errors.hpp"

namespace zrv::host {

namespace stack {

// The lowest frame address at which a level may still begin on this thread
// (stacks grow downward on every platform we build for). kUnknown until the thread's stack bounds are learned (on its first guarded
// level); 0 where they cannot be learned, which admits every level.
inline constexpr uintptr_t kUnknown = UINTPTR_MAX;
inline constinit thread_local uintptr_t t_floor = kUnknown;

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
bool room_at_slow(uintptr_t frame);

// Whether a level whose frame lies at `frame` may begin: one compare while
// the frame is above the floor.
inline bool room_at(uintptr_t frame) {
    if (frame > t_floor) [[likely]] return true;
    return room_at_slow(frame);
}

}  // namespace stack

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where = "") {
        if (!enter(where)) raise_pending();
    }
    ~RecursionGuard() { leave(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    // The same without throwing, for callers that report deep input their
    // own way: true when the level was entered (`leave` must follow), false
    // with RecursionError set.
    [[gnu::always_inline]] static bool enter(const char* where) {
        // Inlined into the level, this is the level's own frame.
        const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (!stack::room_at(frame)) [[unlikely]] {
            PyErr_Format(PyExc_RecursionError,
                         "maximum recursion depth exceeded%s (the thread's C stack is nearly full)",
                         where);
            return false;
        }
        return Py_EnterRecursiveCall(where) == 0;
    }
    static void leave() { Py_LeaveRecursiveCall(); }
};

}  // namespace zrv::host
