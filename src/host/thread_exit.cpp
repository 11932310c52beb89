#include "host/thread_exit.hpp"

#include <unistd.h>

namespace zrv::host {

void park_thread() {
    // Signals only interrupt the sleep; the thread never runs again.
    for (;;) pause();
}

[[ZRV_CATCHES_FORCED_UNWIND]] void take_gil_back(PyThreadState* state, PyThread_type_lock taken) {
#ifdef ZRV_FORCED_UNWIND
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        if (taken) PyThread_release_lock(taken);
        park_thread();
    }
#else
    (void)taken;
    PyEval_RestoreThread(state);
#endif
}

}  // namespace zrv::host
