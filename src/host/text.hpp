// Host `str` values: code-point access, read in place by the storage kind,
// and the str operations (concatenation, formatting, replace, strip, join)
// as the host evaluates them.
//
// Positions are code-point indices, exactly as Python indexes the string.
// `at()` follows Python's indexing (negative positions count from the end,
// anything else out of range is an IndexError); `cp()` is the unchecked read
// for loops that have already bounded their position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/protocol.hpp"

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
    bool slice_equals(Py_ssize_t begin, Py_ssize_t end, std::string_view lit) const {
        // The common case, a prefix test on a one-byte text, compares bytes in place.
        if (kind_ == PyUnicode_1BYTE_KIND && begin >= 0 && end >= begin && end <= size_)
            return static_cast<size_t>(end - begin) == lit.size() &&
                   std::memcmp(static_cast<const char*>(data_) + begin, lit.data(), lit.size()) ==
                       0;
        return slice_equals_slow(begin, end, lit);
    }

    // The first occurrence of `needle` at or after `start`, or -1 (str.find).
    Py_ssize_t find(nb::handle needle, Py_ssize_t start) const;

private:
    bool slice_equals_slow(Py_ssize_t begin, Py_ssize_t end, std::string_view lit) const;

    nb::handle obj_;
    int kind_;
    const void* data_;
    Py_ssize_t size_;
};

// A text as the host receives it, for a late-bound call (see host::call_late).
inline nb::object to_host(const Text& t) {
    return nb::borrow(t.object());
}

// The host's whitespace test (str.isspace on one character).
inline bool is_space(cp_t c) {
    return Py_UNICODE_ISSPACE(c);
}

// A new one-character str.
nb::object char_str(cp_t c);

// If `obj` is a one-character str, its code point; otherwise a value that no
// character of a text ever equals. Used where the host compares one character
// of a text with an arbitrary value with `==`.
inline constexpr cp_t kNoChar = 0xFFFFFFFF;
cp_t single_char(nb::handle obj);

// ---- str values as the host builds them --------------------------------------

// One piece of a text being built: an ASCII literal or a host value.
struct Piece {
    Piece(const char* lit) : literal(lit) {}  // NOLINT: literals read naturally
    Piece(nb::handle obj) : value(obj) {}     // NOLINT
    std::string_view literal;
    nb::handle value;
};

// `p0 + p1 + ...` as the host evaluates it, left to right. When every value is
// an exact str the result is built in one allocation; otherwise each `+` goes
// through the host, so a non-text fails with the host's TypeError.
nb::object concat(std::initializer_list<Piece> pieces);

// `f"{obj}"`: the host's formatting with an empty format spec.
inline nb::object format(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return nb::borrow(obj);
    return py(PyObject_Format, obj.ptr(), nullptr);
}

// `text.replace(old, new)` on any value: a str in place, anything else through
// its own `replace` method, as the host would call it.
nb::object replace(nb::handle text, PyObject* old_text, PyObject* new_text);

// `text.strip()` for a str.
nb::object strip(const Text& text);

// `sep.join(items)`.
nb::object join(const char* sep, nb::handle items);

// A new str from ASCII text.
inline nb::object ascii(std::string_view t) {
    return steal(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
}

}  // namespace zrv::host
