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
// The reserve is half the thread's stack: it is what the deepest level leaves
// to what it calls, and a patched Python callee may do deep C work of its own
// before it calls back in (compile an expression nested 40 deep, take the
// repr of a list nested 600 deep: 70 to 95 KiB on 3.11 and 3.13), which no
// count bounds from 3.12 on. A fixed reserve would be too little for that on
// a 256 KiB thread and more than the whole stack of a 64 KiB one; half leaves
// our own levels room for a value nested about 400 deep on a 256 KiB thread.
//
// An outermost level (none of this module's active on the thread) is admitted
// wherever its frame lies: it holds no stack that refusing it would give
// back, and plain Python would make the call. The count is per module (each
// links its own copy of this library), so a call into a second module of ours
// from below the floor is admitted too, once, and its callee has the reserve
// less one turn of the cycle.
//
// What remains: a callee whose own C recursion needs more than the reserve
// (compiling an expression nested 80 deep, on a 256 KiB thread) overflows the
// stack below the deepest level, where its plain-Python twin, whose turns take
// less stack than ours, may still raise RecursionError. An outermost call
// made with its thread's stack already nearly full may overflow it too, as
// the same call made by plain Python would.
//
// The recursion limit still bounds our levels on every release: from 3.12 on
// the host's count holds native levels only to a fixed C limit (thousands of
// levels), so there each thread also holds its levels to the limit itself. A
// level may hold memory in proportion to what it reads (a copy of the type
// text it was handed, say), so deep input costs no more than it did before
// 3.12.
#pragma once

#include <cstdint>

#include "host/errors.hpp"

namespace zrv::host {

namespace stack {

inline constexpr uintptr_t kUnknown = UINTPTR_MAX;

// Levels are counted on every release, so that an outermost call is known;
// they are held to the recursion limit here only where the host's count no
// longer does it (before 3.12 it counts our levels and refuses first).
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr bool kLimitLevels = true;
#else
inline constexpr bool kLimitLevels = false;
#endif

// What the guard keeps per thread, in one record so that a level finds it
// with one thread-local lookup (per extension module: each links its own
// copy of this library).
struct Thread {
    // The lowest frame address at which a level may still begin while
    // another is active (stacks grow downward on every platform we build
    // for). kUnknown until the thread's stack bounds are learned (on its first
    // guarded level); 0 where they cannot be learned, which admits every
    // level.
    uintptr_t floor = kUnknown;
    // The levels active, and (with kLimitLevels) sys.getrecursionlimit() as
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

// The reserve kept free below the deepest level, a share of the thread's
// stack (see above): room for what a level calls that does not recurse (host
// calls, a patched Python callee and the C code it reaches), for raising the
// error and for unwinding.
inline constexpr uintptr_t reserve(uintptr_t stack_size) { return stack_size / 2; }

// What is assumed of the main thread's stack at most. Its reported size
// follows RLIMIT_STACK, which may be unlimited (the stack then grows until it
// meets another mapping, wherever that lies).
inline constexpr uintptr_t kMainThreadCap = 8 * 1024 * 1024;

// The slow path of `room_at`: learns this thread's bounds when they are not
// known yet, then judges `frame` again. An outermost level is admitted, and
// so is a frame outside the thread's own stack (a coroutine library's
// stack): there is nothing to judge it by.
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
    if constexpr (!kLimitLevels) return true;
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
        if (!stack::within_limit(t)) [[unlikely]] {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return false;
        }
        if (Py_EnterRecursiveCall(where) != 0) return false;
        ++t.levels;
        return true;
    }
    static void leave(stack::Thread& t) {
        Py_LeaveRecursiveCall();
        --t.levels;
    }

    stack::Thread* thread_;
};

}  // namespace zrv::host
