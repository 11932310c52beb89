// The recursion guard: every recursive level of a C++ algorithm enters one,
// so input nested deeper than the host's recursion limit raises RecursionError
// instead of overflowing the C stack.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where = "") {
        if (Py_EnterRecursiveCall(where)) raise_pending();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace zrv::host
