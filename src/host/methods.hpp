// Methods bound as the host's own method descriptors.
//
// The hot methods of the store classes are bound as plain CPython method
// descriptors (vectorcall, METH_FASTCALL or METH_NOARGS) rather than through
// the binding library's overload dispatch, which costs more than the work of
// a lookup in a warm database. Arguments bind as a Python function's do: by
// position, then by keyword, missing ones from their defaults.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "host/bind.hpp"
#include "host/doc.hpp"
#include "host/errors.hpp"
#include "host/recursion.hpp"
#include "host/thread_exit.hpp"

namespace zrv::host {

// The parameters of one method after `self`: names, and defaults for the last ones.
class Signature {
public:
    Signature(const char* fn, std::initializer_list<const char*> names,
              std::initializer_list<nb::handle> defaults, const char* text);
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

// Runs a body behind the recursion guard, turning a C++ exception back into
// the host's pending error. The host counts a descriptor's call against the
// recursion limit before 3.12, and from 3.12 on only against a fixed C limit
// of thousands of levels, which a small thread's stack does not hold; so the
// guard is the one host::def gives every binding, which checks the stack
// itself (and the interpreter). The body runs behind the backstop for a
// thread that the host ends inside it (host/thread_exit.hpp), which parks it
// before the guard would be left.
template <class F>
PyObject* guarded(F&& f) {
    try {
        BindingGuard guard;
        return or_park(f).release().ptr();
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
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    constexpr size_t n = arity<decltype(Body)>::value;
    return fastcall<Body>(self, args, nargs, kwnames, std::make_index_sequence<n>());
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return guarded([&] { return Body(nb::handle(self)); });
}

// Raises RuntimeError at init: `name`'s body is already bound as a method.
[[noreturn]] void bound_twice(const char* name);

// Adds a method descriptor for `def` (kept for the process lifetime) to `cls`.
void add_method(nb::handle cls, PyMethodDef* def);

}  // namespace detail

// Defines `Body` (nb::object(nb::handle self, nb::handle...)) as the method
// `stub.name` of `cls`, with the parameter names and trailing defaults given
// and the stub's docstring.
template <auto Body>
void def_method(nb::handle cls, const doc::Function& stub,
                std::initializer_list<const char*> params = {},
                std::initializer_list<nb::handle> defaults = {}) {
    const char* name = stub.name;
    // The entry point finds its signature through `Body` alone, so one body
    // serves one method: a second binding would silently rename the first.
    if (detail::g_signature<Body>) detail::bound_twice(name);
    auto* sig = new Signature(name, params, defaults, stub.text);  // lives as long as the class
    detail::g_signature<Body> = sig;
    auto* def = new PyMethodDef{name, nullptr, 0, sig->doc()};
    if constexpr (detail::arity<decltype(Body)>::value == 0) {
        def->ml_meth = &detail::noargs_entry<Body>;
        def->ml_flags = METH_NOARGS;
    } else {
        def->ml_meth = reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)()>(&detail::fastcall_entry<Body>));
        def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    }
    detail::add_method(cls, def);
}

}  // namespace zrv::host
