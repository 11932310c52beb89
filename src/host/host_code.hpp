// Whether host code may have run since something was checked.
//
// A fast road rests on verdicts about the host's state: "this callee is our
// own unpatched function", "this dict holds str keys only". Only host code
// can undo such a verdict (a patched callee, a __eq__, a finalizer that
// rebinds a name), so a verdict holds until host code may have run. One
// `HostCode` counts, for one call, the points where it may have: every call
// into a callee that may be patched, every operation on an object that is not
// a plain built-in. A verdict keeps the `now()` at which it was checked, and
// `still(checked)` says whether it holds yet.
//
// Before CPython 3.12 the cyclic collector (and every finalizer it calls) may
// start inside any allocation of a tracked object; from 3.12 on it waits for
// the next bytecode. A verdict that allocations lie between it and its use is
// tested with `still_past_allocations`, which before 3.12 never holds.
#pragma once

#include <Python.h>

#include <cstdint>

namespace zrv::host {

class HostCode {
public:
    using Stamp = uint64_t;
    // A stamp no count reaches: a verdict never checked.
    static constexpr Stamp kNever = UINT64_MAX;
    static constexpr bool kRunsInAllocations = PY_VERSION_HEX < 0x030C0000;

    // Called where host code may have run.
    void may_have_run() { ++now_; }
    Stamp now() const { return now_; }
    // Whether nothing counted has run since `checked`.
    bool still(Stamp checked) const { return checked == now_; }
    // The same, for a verdict with allocations between it and its use.
    bool still_past_allocations(Stamp checked) const {
        return !kRunsInAllocations && still(checked);
    }

private:
    Stamp now_ = 0;
};

}  // namespace zrv::host
