#include "host/recursion.hpp"

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace zrv::host::stack {

namespace {

// ---- one record per thread, shared by every module -----------------------------------------

// Each module links its own copy of this library, and so has its own
// thread-locals; a level entered in one module must count in every other, or
// a call that passes through K modules is admitted K times as the outermost.
// So the first module to need it publishes a way to its own record in the
// main interpreter's state dict (a capsule that Python code cannot reach),
// and every module takes the record from there: once per module the way,
// once per thread the record. The name carries the record's layout version:
// modules of one build share it.
constexpr const char* kRecordName = "zrv.host.stack.Thread/1";

constinit thread_local Thread t_own;

struct Published {
    Thread* (*record)();
};
constexpr Published kPublished{[] { return &t_own; }};

// How this module reaches the thread's record; found once, with the GIL held.
const Published* g_published = nullptr;

const Published* find_or_publish() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (!dict) return &kPublished;  // the interpreter is going: this module's own
    PyObject* found = PyDict_GetItemString(dict, kRecordName);  // borrowed
    if (found && PyCapsule_IsValid(found, kRecordName))
        return static_cast<const Published*>(PyCapsule_GetPointer(found, kRecordName));
    // The record is never freed: the module that holds it stays loaded.
    PyObject* capsule =
        PyCapsule_New(const_cast<Published*>(&kPublished), kRecordName, nullptr);
    if (!capsule || PyDict_SetItemString(dict, kRecordName, capsule) != 0)
        PyErr_Clear();  // out of memory: this module counts on its own
    Py_XDECREF(capsule);
    return &kPublished;
}

Thread* attach() {
    if (!g_published) g_published = find_or_publish();
    t_record = g_published->record();
    return t_record;
}

// ---- the stack's bounds --------------------------------------------------------------------

struct Bounds {
    uintptr_t low = 0;   // lowest usable address
    uintptr_t high = 0;  // one past the highest
};

bool is_main_thread() {
#if defined(__linux__)
    return syscall(SYS_gettid) == getpid();
#elif defined(__APPLE__)
    return pthread_main_np() != 0;
#else
    return false;
#endif
}

// The main thread's RLIMIT_STACK soft limit, or 0 where it does not apply.
uintptr_t stack_rlimit() {
#if defined(__linux__)
    rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) != 0) return 0;
    return rl.rlim_cur == RLIM_INFINITY ? UINTPTR_MAX : static_cast<uintptr_t>(rl.rlim_cur);
#else
    return 0;  // the main thread's stack is sized once, at exec
#endif
}

// What the kernel keeps unmapped between a growing stack and the mapping
// below it (its default stack guard gap).
constexpr uintptr_t kGuardGap = 1024 * 1024;

// This thread's stack, or {0, 0} where the platform does not tell.
Bounds thread_stack(uintptr_t rlimit) {
    Bounds b;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        b.low = reinterpret_cast<uintptr_t>(addr);
        b.high = b.low + size;
    }
    pthread_attr_destroy(&attr);
    // For the main thread the size reported is the soft limit as it stands,
    // or the room down to the next mapping where that is less; the stack
    // stops short of that mapping by the guard gap.
    if (rlimit && size < rlimit && size > 2 * kGuardGap) b.low += kGuardGap;
#elif defined(__APPLE__)
    (void)rlimit;
    // The stack address given is its high end.
    b.high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
    b.low = b.high - pthread_get_stacksize_np(pthread_self());
#else
    (void)rlimit;
#endif
    return b;
}

void learn(Thread& t) {
    t.main = is_main_thread();
    t.rlimit = t.main ? stack_rlimit() : 0;
    const Bounds b = thread_stack(t.rlimit);
    if (b.high <= b.low) {  // unknown: only the host's count guards
        t.floor = 0;
        return;
    }
    t.low = b.low;
    t.size = b.high - b.low;
    t.floor = t.low + reserve(t.size) + kWindow;
}

// For the main thread: learns the bounds again when the limit they follow
// has changed since. True when they changed.
bool relearn(Thread& t) {
    if (!t.main || stack_rlimit() == t.rlimit) return false;
    learn(t);
    return true;
}

// ---- judging a level -----------------------------------------------------------------------

bool admitted(const Thread& t, uintptr_t frame) {
    if (frame > t.floor) return true;
    // The outermost level, which holds nothing that refusing it would give
    // back; and the first levels of a call, within the window below it.
    if (t.levels == 0) return true;
    return frame > t.outer - kWindow && frame > t.low + kWindow;
}

void refuse(const Thread& t, const char* where) {
    PyErr_Format(PyExc_RecursionError,
                 "maximum recursion depth exceeded%s (a level here would leave less than %zu KiB "
                 "of the thread's %zu KiB C stack)",
                 where, static_cast<size_t>((t.floor - t.low) / 1024),
                 static_cast<size_t>(t.size / 1024));
}

}  // namespace

Thread* admit_slow(uintptr_t frame, const char* where) {
    Thread* t = t_record == &g_unattached ? attach() : t_record;
    if (t->floor == kUnknown) learn(*t);
    if (admitted(*t, frame)) return t;
    // Below the bounds known: the main thread's limit may have been raised
    // since they were learned, or the frame lies on another stack, which
    // cannot be judged.
    if (relearn(*t) && admitted(*t, frame)) return t;
    if (frame < t->low) return t;
    refuse(*t, where);
    return nullptr;
}

}  // namespace zrv::host::stack
