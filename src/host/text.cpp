/*
 * Implements the out-of-line parts of Text and the free str helpers declared in text.hpp. Text
 * reads a str's storage kind, data pointer and length once, and cp() then indexes that storage
 * directly, while slice_bounds clamps positions the way Python slicing does. concat, replace and
 * strip take in-place fast paths for exact str values and otherwise go through the host's own
 * operations, so subclasses and non-str values behave as Python code would see them. Host errors
 * surface through raise_pending or check.
 */
#include "host/text.hpp"

#include <algorithm>

#include "host/keys.hpp"

namespace zrv::host {

Text::Text(nb::handle obj, const char* what) : obj_(obj) {
    if (!PyUnicode_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what,
                     Py_TYPE(obj.ptr())->tp_name);
        raise_pending();
    }
    // Kind, data and length are read once here; cp() relies on them without rechecking.
    kind_ = PyUnicode_KIND(obj.ptr());
    data_ = PyUnicode_DATA(obj.ptr());
    size_ = PyUnicode_GET_LENGTH(obj.ptr());
}

std::pair<Py_ssize_t, Py_ssize_t> Text::slice_bounds(Py_ssize_t begin, Py_ssize_t end) const {
    // With size 5, (-2, 10) gives {3, 5}; (7, 2) clamps begin to 5 and gives the empty {5, 5}.
    if (begin < 0) begin = std::max<Py_ssize_t>(begin + size_, 0);
    if (end < 0) end = std::max<Py_ssize_t>(end + size_, 0);
    begin = std::min(begin, size_);
    end = std::min(end, size_);
    return {begin, std::max(begin, end)};
}

nb::object Text::slice(Py_ssize_t begin, Py_ssize_t end) const {
    auto [b, e] = slice_bounds(begin, end);
    return steal(PyUnicode_Substring(obj_.ptr(), b, e));
}

bool Text::slice_equals_slow(Py_ssize_t begin, Py_ssize_t end, std::string_view lit) const {
    auto [b, e] = slice_bounds(begin, end);
    // Lengths are compared first, so the loop reads only positions inside [b, e).
    if (static_cast<size_t>(e - b) != lit.size()) return false;
    for (size_t k = 0; k < lit.size(); ++k)
        if (cp(b + static_cast<Py_ssize_t>(k)) != static_cast<unsigned char>(lit[k])) return false;
    return true;
}

Py_ssize_t Text::find(nb::handle needle, Py_ssize_t start) const {
    // PyUnicode_Find adjusts a negative start as str.find does.
    Py_ssize_t r = PyUnicode_Find(obj_.ptr(), needle.ptr(), start, PY_SSIZE_T_MAX, 1);
    // -2 is PyUnicode_Find's error result; -1, meaning not found, is returned unchanged.
    if (r == -2) raise_pending();
    return r;
}

nb::object char_str(cp_t c) {
    return steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
}

cp_t single_char(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) == 1) return PyUnicode_READ_CHAR(o, 0);
    return kNoChar;
}

nb::object concat(std::initializer_list<Piece> pieces) {
    Py_ssize_t length = 0;
    // Starting at 127 keeps every ASCII literal within the kind chosen below.
    Py_UCS4 maxchar = 127;
    bool exact = true;
    for (const Piece& p : pieces) {
        if (!p.value) {
            length += static_cast<Py_ssize_t>(p.literal.size());
            continue;
        }
        // A subclass or a non-str may define its own +, so one such value sends the whole
        // concatenation through the host.
        if (!PyUnicode_CheckExact(p.value.ptr())) {
            exact = false;
            break;
        }
        length += PyUnicode_GET_LENGTH(p.value.ptr());
        maxchar = std::max<Py_UCS4>(maxchar, PyUnicode_MAX_CHAR_VALUE(p.value.ptr()));
    }
    if (!exact) {
        // The host's own `+`, one operand at a time.
        nb::object acc;
        for (const Piece& p : pieces) {
            nb::object operand = p.value ? nb::borrow(p.value) : ascii(p.literal);
            acc = acc ? host::add(acc, operand) : operand;
        }
        return acc;
    }
    // One allocation sized by the first pass; literals are ASCII, so each byte is written directly
    // as its code point.
    nb::object out = steal(PyUnicode_New(length, maxchar));
    const int kind = PyUnicode_KIND(out.ptr());
    void* data = PyUnicode_DATA(out.ptr());
    Py_ssize_t at = 0;
    for (const Piece& p : pieces) {
        if (p.value) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(p.value.ptr());
            check(static_cast<int>(PyUnicode_CopyCharacters(out.ptr(), at, p.value.ptr(), 0, n)));
            at += n;
        } else {
            for (char c : p.literal)
                PyUnicode_WRITE(kind, data, at++, static_cast<unsigned char>(c));
        }
    }
    return out;
}

nb::object replace(nb::handle text, PyObject* a, PyObject* b) {
    // Returns the same object only when a one-character old text never occurs in an exact str.
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_GET_LENGTH(a) == 1) {
        // Nothing to replace: str.replace hands back the text itself.
        Py_UCS4 c = PyUnicode_READ_CHAR(a, 0);
        if (PyUnicode_FindChar(text.ptr(), c, 0, PyUnicode_GET_LENGTH(text.ptr()), 1) == -1)
            return nb::borrow(text);
    }
    // Subclasses of str take PyUnicode_Replace here rather than their own replace method.
    if (PyUnicode_Check(text.ptr())) return steal(PyUnicode_Replace(text.ptr(), a, b, -1));
    static Key replace_name{"replace"};
    return call_method(text.ptr(), replace_name, {a, b});
}

nb::object strip(const Text& text) {
    Py_ssize_t begin = 0, end = text.size();
    while (begin < end && is_space(text.cp(begin))) ++begin;
    while (end > begin && is_space(text.cp(end - 1))) --end;
    // Nothing stripped from an exact str gives back the same object, as str.strip does.
    if (begin == 0 && end == text.size() && PyUnicode_CheckExact(text.object().ptr()))
        return nb::borrow(text.object());
    return steal(PyUnicode_Substring(text.object().ptr(), begin, end));
}

nb::object join(const char* sep, nb::handle items) {
    nb::object s = steal(PyUnicode_FromString(sep));
    return py(PyUnicode_Join, s.ptr(), items.ptr());
}

}  // namespace zrv::host
