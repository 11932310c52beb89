// Operations on any host object, spelled as Python spells them: truth, `in`,
// slice bounds, `str.encode` and the bytes-like check.
#pragma once

#include <utility>

#include "host/errors.hpp"
#include "host/protocol.hpp"

namespace zrv::host {

// The truth of `obj`, as `if obj:` takes it.
inline bool truth(nb::handle obj) {
    return py_int(PyObject_IsTrue, obj.ptr()) == 1;
}

// `item in container`, by the container's own protocol (`__contains__`,
// else iteration), which nanobind's object API offers only on dicts and sets.
inline bool contains(nb::handle container, nb::handle item) {
    return py_int(PySequence_Contains, container.ptr(), item.ptr()) == 1;
}

// The bounds that `s[begin:end]` takes of a sequence of length n (step 1):
// negative bounds count from the end, and everything is clamped to 0..n.
inline std::pair<Py_ssize_t, Py_ssize_t> slice_bounds(Py_ssize_t n, Py_ssize_t begin,
                                                      Py_ssize_t end) {
    auto adjust = [n](Py_ssize_t i) {
        if (i < 0) i += n;
        return i < 0 ? 0 : (i > n ? n : i);
    };
    begin = adjust(begin);
    end = adjust(end);
    return {begin, end < begin ? begin : end};
}

// `obj.encode(encoding)` with strict errors when `obj` is a str (subclasses
// included), through the host's codec registry; `obj` itself otherwise.
nb::object encode_if_text(PyObject* obj, PyObject* encoding);

// TypeError unless `obj` offers the buffer protocol (bytes, bytearray,
// memoryview...), worded as the host's binary files word it.
void require_bytes_like(PyObject* obj);

}  // namespace zrv::host
