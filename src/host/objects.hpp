// Host objects as a plain Python class's own code handles them: fields read
// and written on the instance, methods the class calls on `self`, attribute
// reads on an imported module, tuple unpacking, byte-string slicing and the
// encoding of text.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/doc.hpp"
#include "host/fields.hpp"
#include "host/module_state.hpp"

namespace zrv::host {

// `owner.name`, a new reference.
inline nb::object getattr(nb::handle owner, PyObject* name) { return steal(PyObject_GetAttr(owner.ptr(), name)); }

// An interned str kept for the process lifetime.
inline PyObject* intern(const char* text) { return check(PyUnicode_InternFromString(text)); }

// `owner.name = value`.
inline void setattr(nb::handle owner, PyObject* name, nb::handle value) {
    check(PyObject_SetAttr(owner.ptr(), name, value.ptr()));
}

// `len(obj)`
inline Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) raise_pending();
    return n;
}

// What a late-bound name finds now in `module`'s namespace, held strongly.
inline nb::object global(Module& module, Key& name) { return nb::borrow(module.lookup(name)); }

// The host's True or False.
inline nb::object bool_obj(bool v) { return nb::borrow(v ? Py_True : Py_False); }

// The truth of `obj`, as `if obj:` takes it.
inline bool truth(nb::handle obj) { return check(PyObject_IsTrue(obj.ptr())) == 1; }

// `owner.name(*args)` with the arguments given by position, then `kwnames`
// (a tuple of keyword names, or null) for the last of them.
nb::object call_method(PyObject* owner, PyObject* name, std::initializer_list<PyObject*> args = {},
                       PyObject* kwnames = nullptr);

// `fn(*args)` with the last arguments given by the keywords in `kwnames`.
nb::object call_kw(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames);

// A tuple of interned names, kept for the process lifetime (for `kwnames`).
PyObject* names_tuple(std::initializer_list<const char*> names);

// (name, the method as `cls` defines it now, a new reference): what
// host::Fields::methods takes, and holds, to recognise a class's own methods.
std::pair<PyObject*, PyObject*> own_method(nb::handle cls, PyObject* name);

// The bounds that `s[begin:end]` takes of a sequence of length n (step 1):
// negative bounds count from the end, and everything is clamped to 0..n.
inline std::pair<Py_ssize_t, Py_ssize_t> slice_bounds(Py_ssize_t n, Py_ssize_t begin, Py_ssize_t end) {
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


// ---- methods as the host's own method descriptors --------------------------------------
//
// The hot methods of the store classes are bound as plain CPython method
// descriptors (vectorcall, METH_FASTCALL or METH_NOARGS) rather than through
// the binding library's overload dispatch, which costs more than the work of
// a lookup in a warm database. Arguments bind as a Python function's do: by
// position, then by keyword, missing ones from their defaults.

// The parameters of one method after `self`: names, and defaults for the last ones.
class Signature {
public:
    Signature(const char* fn, std::initializer_list<const char*> names,
              std::initializer_list<nb::handle> defaults, const char* text = "");
    size_t size() const { return names_.size(); }
    // Binds a vectorcall's arguments to out[0..size()) (borrowed), or raises
    // the host's TypeError for too many, unknown, repeated or missing ones.
    void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
    // "name(self, a, b='x')\n--\n\n" and the docstring `text`: the host reads
    // the signature from the first part and shows the rest as __doc__.
    const char* doc() const { return doc_.c_str(); }
    const char* name() const { return fn_; }

private:
    const char* fn_;
    std::vector<PyObject*> names_;
    std::vector<PyObject*> defaults_;  // one per parameter; null where required
    std::string doc_;
};

namespace detail {

template <class F>
struct arity;
template <class... A>
struct arity<nb::object (*)(nb::handle, A...)> {
    static constexpr size_t value = sizeof...(A);
};

template <auto Body>
inline Signature* g_signature = nullptr;

// Runs a body, turning a C++ exception back into the host's pending error.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return f().release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

template <auto Body, size_t... I>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::index_sequence<I...>) {
    return guarded([&] {
        PyObject* bound[sizeof...(I) + 1];
        g_signature<Body>->bind(args, nargs, kwnames, bound);
        return Body(nb::handle(self), nb::handle(bound[I])...);
    });
}

template <auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr size_t n = arity<decltype(Body)>::value;
    return fastcall<Body>(self, args, nargs, kwnames, std::make_index_sequence<n>());
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return guarded([&] { return Body(nb::handle(self)); });
}

// Adds a method descriptor for `def` (kept for the process lifetime) to `cls`.
void add_method(nb::handle cls, PyMethodDef* def);

}  // namespace detail

// Defines `Body` (nb::object(nb::handle self, nb::handle...)) as the method
// `entry.name` of `cls`, with the parameter names and trailing defaults given
// and the entry's docstring.
template <auto Body>
void def_method(nb::handle cls, const doc::Function& entry, std::initializer_list<const char*> params = {},
                std::initializer_list<nb::handle> defaults = {}) {
    const char* name = entry.name;
    auto* sig = new Signature(name, params, defaults, entry.text);  // lives as long as the class
    detail::g_signature<Body> = sig;
    auto* def = new PyMethodDef{name, nullptr, 0, sig->doc()};
    if constexpr (detail::arity<decltype(Body)>::value == 0) {
        def->ml_meth = &detail::noargs_entry<Body>;
        def->ml_flags = METH_NOARGS;
    } else {
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall_entry<Body>));
        def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    }
    detail::add_method(cls, def);
}

}  // namespace zrv::host
