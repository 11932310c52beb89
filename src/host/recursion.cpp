#include "host/recursion.hpp"

#if defined(__linux__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace zrv::host::stack {

namespace {

// The lowest address of this thread's stack, learned with the floor; a frame
// below it is on some other stack.
constinit thread_local uintptr_t t_low = 0;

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

// This thread's stack, or {0, 0} where the platform does not tell.
Bounds thread_stack() {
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
#elif defined(__APPLE__)
    // The stack address given is its high end.
    b.high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
    b.low = b.high - pthread_get_stacksize_np(pthread_self());
#endif
    return b;
}

uintptr_t learn_floor() {
    Bounds b = thread_stack();
    if (b.high <= b.low) return 0;  // unknown: only the host's count guards
    if (is_main_thread() && b.high - b.low > kMainThreadCap) b.low = b.high - kMainThreadCap;
    t_low = b.low;
    return b.low + reserve(b.high - b.low);
}

}  // namespace

bool room_at_slow(Thread& t, uintptr_t frame) {
    if (t.floor == kUnknown) {
        t.floor = learn_floor();
        if (frame > t.floor) return true;
    }
    // Below the floor with no level of ours active: the outermost call,
    // which holds nothing that refusing it would give back.
    if (t.levels == 0) return true;
    // Below the floor but still on this thread's stack: too deep. Below the
    // stack altogether: a frame on another stack, which cannot be judged.
    return frame < t_low;
}

}  // namespace zrv::host::stack
