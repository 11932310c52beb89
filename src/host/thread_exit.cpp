#include "host/thread_exit.hpp"

#include <unistd.h>

namespace zrv::host {

void park_thread() {
    // Signals only interrupt the sleep; the thread never runs again.
    for (;;) pause();
}

void take_gil_back(PyThreadState* state) {
    or_park([&] { PyEval_RestoreThread(state); });
}

}  // namespace zrv::host
