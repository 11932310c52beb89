// Helpers shared by the type rewriters (kind_relator, signature_reader) and
// the header readers (signature_service).
//
// `TypeConstants` fetches the constants service's native-extension prefix and
// primitive set through a module's own `constants` binding, once per
// rewriting level, exactly as the Python-level code would; while the service
// functions are our own unpatched ones, their fixed values stand in for the
// call. The rest are small pieces of host semantics the rewriters need:
// tuple unpacking, `+` on texts, f-string formatting and `str.strip`.
#pragma once

#include <string_view>
#include <utility>

#include "host/late_bound.hpp"
#include "host/text.hpp"

namespace zrv::core {

namespace nb = nanobind;

using host::module_attr;

// The prefix and the primitive set of one call, fetched in that order.
class TypeConstants {
public:
    // The call sites of one module: its `constants` binding and the two service
    // functions of the package it imports the service from.
    struct Sites {
        host::Callee constants;
        host::Callee select_item_prefix;
        host::Callee select_primitives;
    };

    // constants.select_item_prefix("c_ext_type_prefix"), then
    // constants.select_primitives(), each found through `ns` now.
    static TypeConstants fetch(const host::Namespace& ns, Sites& sites);

    // `s1 in primitives_map` for the space-free text `s1` (an exact str).
    bool is_primitive(const host::Text& s1) const;
    // `s1[0:3] == c_ext_type_prefix`.
    bool has_ext_prefix(const host::Text& s1) const;

private:
    nb::object prefix_;      // null while the service is our own: the fixed prefix
    nb::object primitives_;  // likewise, the fixed primitive names
};

// `a, b = obj`.
inline host::Pair unpack2(nb::handle obj) { return host::from_host<host::Pair>(nb::borrow(obj)); }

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
    return host::steal(PyObject_Format(obj.ptr(), nullptr));
}

// `text.replace(old, new)` on any value: a str in place, anything else through
// its own `replace` method, as the host would call it.
nb::object replace(nb::handle text, const char* old_text, const char* new_text);

// `text.strip()` for a str.
nb::object strip(const host::Text& text);

// `sep.join(items)`.
nb::object join(const char* sep, nb::handle items);

// A new str from ASCII text.
inline nb::object ascii(std::string_view t) {
    return host::steal(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
}

// `a != b` as the host's `!=` operator gives it (no identity shortcut).
bool not_equal(nb::handle a, nb::handle b);

// Appends to a host list.
inline void append(nb::handle list, nb::handle item) { host::check(PyList_Append(list.ptr(), item.ptr())); }

// Calls `exceptions.raise_exception_ue(error_msgs)`, the `exceptions` binding
// being found through `ns` now; a service that returns gets a RuntimeError.
[[noreturn]] void raise_user_error(const host::Namespace& ns, PyObject* exceptions_key,
                                   nb::handle error_msgs);

// A host list of texts.
nb::object text_list(std::initializer_list<nb::handle> items);

}  // namespace zrv::core
