// `a, b, ... = obj`: unpacking a host value into a fixed number of values,
// with the host's own errors.
#pragma once

#include <array>
#include <cstddef>

#include "host/errors.hpp"

namespace zrv::host {

// `a, b, ... = obj` into N values, with the host's errors for a wrong count
// ("too many values to unpack (expected N)", "not enough values to unpack
// (expected N, got M)") or a value that is not iterable.
void unpack_into(nb::handle obj, nb::object* out, Py_ssize_t n);
// The first of those errors, for a caller that knows the count is too large.
[[noreturn]] void raise_too_many_values(Py_ssize_t expected);
template <size_t N>
std::array<nb::object, N> unpack(nb::handle obj) {
    std::array<nb::object, N> out;
    unpack_into(obj, out.data(), static_cast<Py_ssize_t>(N));
    return out;
}

}  // namespace zrv::host
