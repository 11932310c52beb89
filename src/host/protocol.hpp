// The road from a body into Python: every operation on a host object that
// may run Python code (an attribute or property, an item, a length, an
// iteration, a truth test, a hash, a comparison, a text or number
// conversion, a call, an import), each spelled once.
//
// Each runs its C API call inside `or_park` (host/thread_exit.hpp), so a
// daemon thread that the host ends there at exit is parked in that frame,
// before any frame of ours unwinds. nanobind's object API reaches the same C
// API from frames of its own (some noexcept), which a forced unwinding either
// ends the process in or unwinds through: a body reaches Python through
// these, and keeps nanobind's object API for objects it builds itself (its own
// lists, dicts, tuples, ints and str) and for tests that run no Python code
// (`is_none`, `is`, exact type checks).
#pragma once

#include <initializer_list>
#include <utility>

#include "host/calls.hpp"
#include "host/compat.hpp"
#include "host/errors.hpp"
#include "host/thread_exit.hpp"

namespace zrv::host {

// `r`, a new reference from a C API call that may run Python code, made
// inside the park: `py(PyObject_Repr, obj)`.
template <class F, class... A>
[[gnu::always_inline]] inline nb::object py(F&& f, A&&... args) {
    return steal(or_park([&] { return f(std::forward<A>(args)...); }));
}

// The same for a C API call that answers an int (-1 on error).
template <class F, class... A>
[[gnu::always_inline]] inline int py_int(F&& f, A&&... args) {
    return check(or_park([&] { return f(std::forward<A>(args)...); }));
}

// `obj.name`.
inline nb::object getattr(nb::handle obj, PyObject* name) {
    return py(PyObject_GetAttr, obj.ptr(), name);
}

// `obj.name = value`.
inline void setattr(nb::handle obj, PyObject* name, nb::handle value) {
    py_int(PyObject_SetAttr, obj.ptr(), name, value.ptr());
}

// `obj[key]`.
inline nb::object getitem(nb::handle obj, nb::handle key) {
    return py(PyObject_GetItem, obj.ptr(), key.ptr());
}

// `obj[key] = value`.
inline void setitem(nb::handle obj, nb::handle key, nb::handle value) {
    py_int(PyObject_SetItem, obj.ptr(), key.ptr(), value.ptr());
}

// `len(obj)`.
inline Py_ssize_t len(nb::handle obj) {
    Py_ssize_t n = or_park([&] { return PyObject_Size(obj.ptr()); });
    if (n < 0) raise_pending();
    return n;
}

// `hash(obj)`.
inline Py_hash_t hash(nb::handle obj) {
    Py_hash_t h = or_park([&] { return PyObject_Hash(obj.ptr()); });
    if (h == -1) raise_pending();
    return h;
}

// `a == b`, taken for its truth as `if a == b:` takes it.
inline bool equal(nb::handle a, nb::handle b) {
    return py_int(PyObject_RichCompareBool, a.ptr(), b.ptr(), Py_EQ) == 1;
}

// `str(obj)` and `repr(obj)`.
inline nb::object str(nb::handle obj) {
    return py(PyObject_Str, obj.ptr());
}
inline nb::object repr(nb::handle obj) {
    return py(PyObject_Repr, obj.ptr());
}

// `operator.index(obj)`: an int, by the object's own `__index__`.
inline nb::object index(nb::handle obj) {
    return py(PyNumber_Index, obj.ptr());
}

// `iter(obj)`.
inline nb::object iter(nb::handle obj) {
    return py(PyObject_GetIter, obj.ptr());
}

// `next(it)`, or a null object when the iterator is exhausted.
inline nb::object next(nb::handle it) {
    PyObject* item = or_park([&] { return PyIter_Next(it.ptr()); });
    if (!item && PyErr_Occurred()) raise_pending();
    return nb::steal(item);
}

// `for item in iterable: f(item)`, each item held while `f` runs.
template <class F>
void for_each(nb::handle iterable, F&& f) {
    nb::object it = host::iter(iterable);
    while (nb::object item = host::next(it)) f(nb::handle(item));
}

// `obj[begin:end]` (step 1), by the object's own slicing.
inline nb::object slice(nb::handle obj, Py_ssize_t begin, Py_ssize_t end) {
    return py(PySequence_GetSlice, obj.ptr(), begin, end);
}

// `tuple(iterable)`, as `*iterable` takes it.
inline nb::object tuple(nb::handle iterable) {
    return py(PySequence_Tuple, iterable.ptr());
}

// `a + b`.
inline nb::object add(nb::handle a, nb::handle b) {
    return py(PyNumber_Add, a.ptr(), b.ptr());
}

// `bytes(obj)`.
inline nb::object bytes(nb::handle obj) {
    return py(PyObject_Bytes, obj.ptr());
}

// The truth of `a op b` (Py_EQ, Py_NE, ...) as the operator gives it: the
// object's own comparison, with no identity shortcut.
inline bool compare(nb::handle a, nb::handle b, int op) {
    nb::object r = py(PyObject_RichCompare, a.ptr(), b.ptr(), op);
    return py_int(PyObject_IsTrue, r.ptr()) == 1;
}

// A view of the bytes of `obj` by the buffer protocol (whose exporter may
// be host code), let go with `release_buffer`.
inline void get_buffer(nb::handle obj, Py_buffer& view) {
    py_int(PyObject_GetBuffer, obj.ptr(), &view, PyBUF_SIMPLE);
}
inline void release_buffer(Py_buffer& view) {
    or_park([&] { PyBuffer_Release(&view); });
}

// A tuple of keyword names for host::call_method's `kwnames`, made of
// interned str on first use and kept for the process lifetime, as a Key is:
// `host::KwNames kw_get{"key_encoding"}`, then
// `call_method(store, key::get, {k.ptr(), enc.ptr()}, kw_get)`.
template <size_t N>
class KwNames {
public:
    template <class... T>
    constexpr explicit KwNames(T... names) : names_{names...} {}
    KwNames(const KwNames&) = delete;
    KwNames& operator=(const KwNames&) = delete;
    PyObject* ptr() {
        if (!tuple_) {
            nb::object names = steal(PyTuple_New(N));
            for (size_t i = 0; i < N; ++i)
                PyTuple_SET_ITEM(names.ptr(), i, check(PyUnicode_InternFromString(names_[i])));
            tuple_ = names.release().ptr();
        }
        return tuple_;
    }
    operator PyObject*() { return ptr(); }  // NOLINT: reads as the tuple it is

private:
    const char* names_[N];
    PyObject* tuple_ = nullptr;
};
template <class... T>
KwNames(T...) -> KwNames<sizeof...(T)>;

// `fn(*args)` with the last len(kwnames) arguments given by keyword.
inline nb::object call_kw(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    const size_t positional = args.size() - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    return steal(vectorcall(fn, args.begin(), positional, kwnames));
}

}  // namespace zrv::host
