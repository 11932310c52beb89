// Code-point access to a host `str`, read in place by its storage kind.
//
// Positions are code-point indices, exactly as Python indexes the string.
// `at()` follows Python's indexing (negative positions count from the end,
// anything else out of range is an IndexError); `cp()` is the unchecked read
// for loops that have already bounded their position.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "host/errors.hpp"

namespace zrv::host {

using cp_t = Py_UCS4;

class Text {
public:
    // Throws TypeError unless `obj` is a str (subclasses included).
    explicit Text(nb::handle obj, const char* what = "text");

    nb::handle object() const { return obj_; }
    Py_ssize_t size() const { return size_; }

    cp_t cp(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

    // The character at `i` with Python's indexing rules.
    cp_t at(Py_ssize_t i) const {
        if (i < 0) i += size_;
        if (i < 0 || i >= size_) raise(PyExc_IndexError, "string index out of range");
        return cp(i);
    }

    // The character at `i`, where -size() <= i < size() is already known.
    cp_t wrap(Py_ssize_t i) const { return cp(i < 0 ? i + size_ : i); }

    // s[begin:end] with Python's slice rules, as bounds and as a new str.
    std::pair<Py_ssize_t, Py_ssize_t> slice_bounds(Py_ssize_t begin, Py_ssize_t end) const;
    nb::object slice(Py_ssize_t begin, Py_ssize_t end) const;
    // Whether s[begin:end] equals the ASCII text `lit`.
    bool slice_equals(Py_ssize_t begin, Py_ssize_t end, std::string_view lit) const;

    // The first occurrence of `needle` at or after `start`, or -1 (str.find).
    Py_ssize_t find(nb::handle needle, Py_ssize_t start) const;


private:
    nb::handle obj_;
    int kind_;
    const void* data_;
    Py_ssize_t size_;
};

// The host's whitespace test (str.isspace on one character).
inline bool is_space(cp_t c) { return Py_UNICODE_ISSPACE(c); }

// A new one-character str.
nb::object char_str(cp_t c);

// If `obj` is a one-character str, its code point; otherwise a value that no
// character of a text ever equals. Used where the host compares one character
// of a text with an arbitrary value with `==`.
inline constexpr cp_t kNoChar = 0xFFFFFFFF;
cp_t single_char(nb::handle obj);

}  // namespace zrv::host
