// Host ints: positions read from them, and new ones made.
//
// A position argument is any host int (bool included, or anything with
// __index__). Values beyond the machine word are clamped to +/-kFar, far
// outside every possible text or list, so that the comparisons and Python
// indexing the algorithms do give the host's answers (an IndexError, a loop
// that never runs) without overflow; where the host hands such a value back
// untouched, `unchanged()` returns the caller's own object.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

inline constexpr Py_ssize_t kFar = PY_SSIZE_T_MAX / 4;

class Pos {
public:
    explicit Pos(nb::handle obj);

    Py_ssize_t value() const { return value_; }
    // The caller's object, for a result that is the argument itself.
    nb::object unchanged() const { return nb::borrow(obj_); }

private:
    nb::handle obj_;
    Py_ssize_t value_;
};

// Converts the result of a host call (a patched callee) to a position.
Py_ssize_t to_position(nb::handle obj);

// A new host int.
inline nb::object int_obj(Py_ssize_t v) {
    return steal(PyLong_FromSsize_t(v));
}

}  // namespace zrv::host
