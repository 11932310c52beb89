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
// entered only while the current thread's stack keeps a reserve below the
// level's frame, and while the recursion limit allows it.
//
// The reserve is what the deepest level leaves to what it calls: a patched
// Python callee may do deep C work of its own before it calls back in
// (compile an expression nested 40 deep, take the repr of a list nested 600
// deep: 70 to 95 KiB on 3.11 and 3.13, about twice that under the sanitizer
// build), which no count bounds from 3.12 on. It is half the thread's stack,
// at most 256 KiB (512 KiB under the sanitizer): a fixed reserve would be more
// than the whole stack of a 64 KiB thread, and half of the main thread's
// 8 MiB would cost our own levels thousands of the levels the recursion limit
// grants them. A level must also leave a window (8 KiB, 16 KiB under the
// sanitizer) above the reserve, unless it lies within the window below the
// outermost level's frame (and a window above the stack's end).
//
// The outermost level (none of ours active on the thread, in any module) is
// admitted wherever its frame lies: it holds no stack that refusing it would
// give back, and plain Python would make the call. The levels within the
// window below it are admitted too, so a call made with the stack mostly used
// still runs with flat input (its first levels), while deep input and a cycle
// through host code stop within a window. Every module links its own copy of
// this library, so the record of a thread's levels is one that every module
// reaches (recursion.cpp): a call that passes through several modules is
// judged as one, and where the outermost level began above the reserve and
// the window, the deepest callee keeps the reserve less at most one turn of
// the cycle (the frames between two of our levels).
//
// Where the stack ends: a thread's stack as the platform reports it; for the
// main thread, whatever RLIMIT_STACK allows as the limit stands when the
// bounds are learned (down to the next mapping where the limit is larger or
// unlimited). They are learned again when a level below them, or one about to
// be refused, finds the limit changed, so a limit raised at run time is
// followed; one lowered after the bounds were learned is not. A frame below
// the thread's stack altogether lies on another stack (a coroutine
// library's) and is admitted: there is nothing to judge it by.
//
// Levels are held to the recursion limit on every release, counted where the
// host keeps a greenlet's own depth: before 3.12 by the host's count, which
// counts our levels with Python's; on 3.12 and 3.13 in the thread state's
// count of Python frames, which we count our levels in too. Where that count
// is not reached (3.14, or a build on the public C API only), each thread
// holds its levels to the limit itself, and a greenlet's suspended levels
// count against the others on its thread. A level may hold memory in
// proportion to what it reads (a copy of the type text it was handed, say), so
// deep input costs no more than it did before 3.12.
//
// What remains: a callee whose own C recursion needs more than the reserve
// (compiling an expression nested 80 deep on a 256 KiB thread, or even
// compile("1") on a 32 KiB thread on 3.12) overflows the stack below the
// deepest level, where its plain-Python twin, whose turns take less stack than
// ours, may still raise RecursionError. Trace, profile and monitoring hooks
// are such callees too. An outermost call made with its thread's stack
// already nearly full may overflow it, as the same call made by plain Python
// would. Whether a level is the outermost one is judged per thread, not per
// greenlet: while one greenlet is suspended inside our code, another's call
// is judged as a nested level.
#pragma once

#include <cstdint>

#include "host/errors.hpp"

namespace zrv::host {

namespace stack {

inline constexpr uintptr_t kUnknown = UINTPTR_MAX;

// Frames are several times larger under AddressSanitizer: its build keeps
// more.
#if defined(__SANITIZE_ADDRESS__)
#define ZRV_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRV_STACK_ASAN 1
#endif
#endif
#ifdef ZRV_STACK_ASAN
inline constexpr uintptr_t kReserveCap = 512 * 1024;
inline constexpr uintptr_t kWindow = 16 * 1024;
#else
inline constexpr uintptr_t kReserveCap = 256 * 1024;
inline constexpr uintptr_t kWindow = 8 * 1024;
#endif

// The reserve kept free below the deepest level (see above): room for what a
// level calls that does not recurse (host calls, a patched Python callee and
// the C code it reaches), for raising the error and for unwinding.
inline constexpr uintptr_t reserve(uintptr_t stack_size) {
    return stack_size / 2 < kReserveCap ? stack_size / 2 : kReserveCap;
}

// How levels are held to the recursion limit (see above).
enum class Limit {
    ByHostCount,     // before 3.12: Py_EnterRecursiveCall counts them
    ByPythonCount,   // 3.12 and 3.13: the thread state's count of Python frames
    ByThreadRecord,  // elsewhere: Thread::levels, held to the limit here
};
#if PY_VERSION_HEX < 0x030C0000
inline constexpr Limit kLimit = Limit::ByHostCount;
#elif PY_VERSION_HEX < 0x030E0000 && !defined(ZRV_PUBLIC_CAPI)
inline constexpr Limit kLimit = Limit::ByPythonCount;
#else
inline constexpr Limit kLimit = Limit::ByThreadRecord;
#endif

// What the guard keeps per thread: one record for every module of ours on
// the thread (recursion.cpp), reached through `t_record`.
struct Thread {
    // The lowest frame address at which a level is admitted without further
    // judgement (stacks grow downward on every platform we build for): the
    // reserve and the window above the stack's low end. kUnknown until the
    // thread's stack bounds are learned (on its first guarded level); 0 where
    // they cannot be learned, which admits every level.
    uintptr_t floor = kUnknown;
    // The levels active on the thread, and the frame of the outermost one.
    int levels = 0;
    uintptr_t outer = 0;
    // With Limit::ByThreadRecord: sys.getrecursionlimit() as read on
    // entering the outermost level (read again before refusing one).
    int limit = 0;
    // The stack's bounds as learned: its low end and size; and, for the main
    // thread, the RLIMIT_STACK soft limit they follow.
    uintptr_t low = 0;
    uintptr_t size = 0;
    bool main = false;
    uintptr_t rlimit = 0;
};

// Stands for a thread's record until a module first reaches the real one on
// that thread: its unknown floor sends the first level to the slow path,
// which never writes it.
inline constinit Thread g_unattached{};
inline constinit thread_local Thread* t_record = &g_unattached;

// The slow path of `enter`: attaches this module to the thread's record,
// learns the stack's bounds when they are not known yet, and judges `frame`.
// Returns the record, or null with RecursionError set.
Thread* admit_slow(uintptr_t frame, const char* where);

// Counts one level against the recursion limit where the host does not
// already: false with RecursionError set.
inline bool count(Thread& t, const char* where) {
    if constexpr (kLimit == Limit::ByThreadRecord) {
        if (t.levels == 0 || t.levels >= t.limit) [[unlikely]] {
            t.limit = Py_GetRecursionLimit();
            if (t.levels >= t.limit) {
                PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
                return false;
            }
        }
    }
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(ZRV_PUBLIC_CAPI)
    if constexpr (kLimit == Limit::ByPythonCount) {
        // A greenlet switch saves and restores this count with the thread
        // state's other fields, so each greenlet's levels count for itself.
        PyThreadState* ts = PyThreadState_Get();
        if (ts->py_recursion_remaining <= 0) [[unlikely]] {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return false;
        }
        if (Py_EnterRecursiveCall(where) != 0) return false;
        --ts->py_recursion_remaining;
        return true;
    }
#endif
    return Py_EnterRecursiveCall(where) == 0;
}

inline void uncount() {
    Py_LeaveRecursiveCall();
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(ZRV_PUBLIC_CAPI)
    ++PyThreadState_Get()->py_recursion_remaining;
#endif
}

// Enters one level whose frame lies at `frame`: one compare while the frame
// is above the floor. The record, or null with RecursionError set.
[[gnu::always_inline]] inline Thread* enter(uintptr_t frame, const char* where) {
    Thread* t = t_record;
    if (frame <= t->floor) [[unlikely]] {
        t = admit_slow(frame, where);
        if (!t) return nullptr;
    }
    if (!count(*t, where)) [[unlikely]] return nullptr;
    if (t->levels++ == 0) t->outer = frame;
    return t;
}

inline void leave(Thread& t) {
    uncount();
    --t.levels;
}

}  // namespace stack

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where = "")
        : thread_(stack::enter(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), where)) {
        if (!thread_) raise_pending();
    }
    ~RecursionGuard() { stack::leave(*thread_); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    // The same without throwing, for callers that report deep input their
    // own way: true when the level was entered (`leave` must follow), false
    // with RecursionError set.
    [[gnu::always_inline]] static bool enter(const char* where) {
        // Inlined into the level, this is the level's own frame.
        const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        return stack::enter(frame, where) != nullptr;
    }
    static void leave() { stack::leave(*stack::t_record); }

private:
    stack::Thread* thread_;
};

}  // namespace zrv::host
