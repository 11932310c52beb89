// One host byte string grown in place while a value is encoded.
//
// The bytes object is allocated once and enlarged geometrically with
// _PyBytes_Resize; each payload is copied straight into it, and the final
// trim to the written size is the only further copy (and usually none).
#pragma once

#include <cstring>

#include "host/errors.hpp"

namespace zrv::core {

class ByteSink {
public:
    ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;
    ~ByteSink() { Py_XDECREF(bytes_); }

    // Room for n more bytes at the end; the pointer is valid until the next call.
    unsigned char* extend(Py_ssize_t n) {
        if (n > cap_ - size_) grow(n);
        unsigned char* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes_)) + size_;
        size_ += n;
        return p;
    }

    void push(unsigned char b) { *extend(1) = b; }

    void append(const void* data, Py_ssize_t n) {
        if (n > 0) std::memcpy(extend(n), data, static_cast<size_t>(n));
    }

    // Appends the bytes of any object with the buffer protocol, as `bytes + obj` accepts.
    void append_object(PyObject* obj) {
        if (PyBytes_Check(obj)) {
            append(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
            return;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(obj)->tp_name);
            host::raise_pending();
        }
        // Copy before releasing: the exporter may run code on release.
        try {
            append(view.buf, view.len);
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
        PyBuffer_Release(&view);
    }

    Py_ssize_t size() const { return size_; }

    // Drops what was written after `mark` (the room stays allocated).
    void truncate(Py_ssize_t mark) { size_ = mark; }

    // The finished byte string.
    nanobind::object finish() {
        if (!bytes_) return host::steal(PyBytes_FromStringAndSize(nullptr, 0));
        if (size_ != cap_ && _PyBytes_Resize(&bytes_, size_) < 0) host::raise_pending();
        PyObject* out = bytes_;
        bytes_ = nullptr;
        size_ = cap_ = 0;
        return nanobind::steal(out);
    }

private:
    void grow(Py_ssize_t n) {
        if (n > PY_SSIZE_T_MAX - size_) host::raise(PyExc_OverflowError, "encoded value too large");
        Py_ssize_t want = size_ + n;
        Py_ssize_t cap = cap_ < 64 ? 64 : cap_;
        while (cap < want) cap = cap > PY_SSIZE_T_MAX / 2 ? want : cap * 2;
        if (!bytes_) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, cap);
            if (!bytes_) host::raise_pending();
        } else if (_PyBytes_Resize(&bytes_, cap) < 0) {
            host::raise_pending();  // bytes_ is already released and null
        }
        cap_ = cap;
    }

    PyObject* bytes_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t cap_ = 0;
};

}  // namespace zrv::core
