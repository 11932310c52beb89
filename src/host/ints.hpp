// Host ints read into C, and C values made into host ints.
//
// A host int has any size; C code works on machine words. There is one
// reader: `read_int` takes an int object's value in place, or tells on which
// side of the 64-bit range it lies; `read_index` does the same for any value
// the host takes as an int (bool included, or anything with __index__), and
// `HostInt` keeps that int object too, for what only the host can do with it.
// The rest are the ways callers take a value:
//
//   to_position  a position: clamped to +/-kFar, far outside every possible
//                text or list, so that the comparisons and the Python
//                indexing the algorithms do give the host's answers (an
//                IndexError, a loop that never runs) without overflow;
//   Pos          the same for an argument, keeping the caller's object for a
//                result that the host would hand back untouched;
//   to_i64       a 64-bit value, or the host's OverflowError beyond.
#pragma once

#include <cstdint>

#include "host/errors.hpp"

namespace zrv::host {

inline constexpr Py_ssize_t kFar = PY_SSIZE_T_MAX / 4;

// A host int as C reads it: its value when that fits in 64 bits, else the
// side of that range it lies beyond.
struct IntValue {
    long long value = 0;  // meaningful when it fits
    int overflow = 0;     // +1 above, -1 below the 64-bit range; 0 when it fits

    bool fits() const { return overflow == 0; }
    bool negative() const { return overflow < 0 || (overflow == 0 && value < 0); }
    // The value as a position, clamped to +/-kFar.
    Py_ssize_t position() const {
        if (overflow > 0 || value > kFar) return kFar;
        if (overflow < 0 || value < -kFar) return -kFar;
        return static_cast<Py_ssize_t>(value);
    }
};

// The value of an int object (bool and subclasses of int included), read in
// place: runs no host code and sets no error.
inline IntValue read_int(PyObject* v) {
#if PY_VERSION_HEX < 0x030C0000 && PyLong_SHIFT == 30 && !defined(ZRV_PUBLIC_CAPI)
    // Read straight from the digits, for the loops over many ints: up to
    // three 30-bit digits whose top one is below 8 hold at most 63 bits. The
    // layout is the one the releases before 3.12 share (see host/compat.hpp).
    const Py_ssize_t size = Py_SIZE(v);
    const digit* d = reinterpret_cast<PyLongObject*>(v)->ob_digit;
    const Py_ssize_t len = size < 0 ? -size : size;
    if (len <= 3 && (len < 3 || d[2] < 8)) {
        uint64_t mag = 0;
        for (Py_ssize_t k = len; k-- > 0;) mag = (mag << 30) | d[k];
        return {size < 0 ? -static_cast<long long>(mag) : static_cast<long long>(mag), 0};
    }
#endif
    IntValue r;
    r.value = PyLong_AsLongLongAndOverflow(v, &r.overflow);
    return r;
}

// Any value the host takes as an int, read: an int (bool included) as it is,
// anything else through its __index__ (the host's TypeError when it has
// none). Keeps the int object.
class HostInt : public IntValue {
public:
    explicit HostInt(nb::handle obj);

    // The int itself: the caller's own object when it was an int.
    nb::handle object() const { return obj_; }

private:
    nb::object obj_;
};

// The same read, for a caller that needs only the value.
inline IntValue read_index(nb::handle value) {
    if (PyLong_Check(value.ptr())) return read_int(value.ptr());
    return HostInt(value);
}

// A host int (anything with __index__) as a position, clamped to +/-kFar:
// a position argument's value, or the result of a patched callee.
inline Py_ssize_t to_position(nb::handle value) {
    return read_index(value).position();
}

// The host's OverflowError for an int beyond a C conversion's range.
[[noreturn]] void raise_int_too_big();

// A host int (anything with __index__) as a 64-bit value; beyond that range,
// the host's OverflowError.
inline long long to_i64(nb::handle value) {
    IntValue r = read_index(value);
    if (!r.fits()) raise_int_too_big();
    return r.value;
}

// A position argument: its value, and the caller's own object.
class Pos {
public:
    explicit Pos(nb::handle obj) : obj_(obj), value_(to_position(obj)) {}

    Py_ssize_t value() const { return value_; }
    // The caller's object, for a result that is the argument itself.
    nb::object unchanged() const { return nb::borrow(obj_); }

private:
    nb::handle obj_;
    Py_ssize_t value_;
};

// A new host int.
inline nb::object int_obj(Py_ssize_t v) {
    return steal(PyLong_FromSsize_t(v));
}

}  // namespace zrv::host
