// Late binding: a module's namespace and the callees its functions find
// there at call time, each declared in one line.
//
// A Python module function finds its callees through its module's globals at
// call time, so a monkeypatch of a module attribute is seen by every caller.
// Our modules do the same: every call into another function (a sibling, or a
// function of another module reached through a module binding) looks the name
// up now. When the object found is still the callee's own native function the
// shared C++ body runs directly (the fast path); otherwise the object is
// called through the host.
//
// "The callee's own native function" is recognised by what the object is, not
// by any marker attribute: its type is nanobind's function type and its
// __module__ and __name__ are the callee's. Each `Callee` caches that verdict
// for the last object it saw, holding a strong reference to it so that its
// address cannot be reused by another object while the verdict stands.
//
// All of this state lives in static storage. The references it keeps (the
// last object each callee saw, the namespaces) belong to the module whose
// image holds them (host/held.hpp): the interpreter traverses them through
// that module and drops them when it frees the module, so a patch, and all
// that the patch holds, is not kept beyond the interpreter's life.
//
// How a module declares and uses it (serialization, whose values reach
// `number_codec.serialize_int` through its `number_codec` binding):
//
//     namespace {
//     host::Module ns{"lib_compute.serialization"};     // its namespace
//     host::Key g_number_codec{"number_codec"};         // a global it reads
//     host::Callee c_serialize_int{core::number_codec::kModuleName, "serialize_int"};
//     namespace key {                                   // interned keys and literals
//     host::Key little{"little"};
//     }
//     }
//
//     ZRV_MODULE(serialization, m) { ns.bind(m); ... }
//
//     // number_codec.serialize_int(value), both names found now:
//     nb::object out = host::call_late(ns, g_number_codec, c_serialize_int,
//                                      core::number_codec::serialize_int, value);
//
//     // read_header(text), a sibling bound in the module's own namespace:
//     host::call_late(ns, c_read_header, read_header, text);
//
//     // Two roads that differ in more than the call (an in-place reading, an
//     // answer taken apart): `native()` while the object found is the callee's
//     // own function, `ordinary(fn)` with that object otherwise.
//     host::call_late(ns, g_number_codec, c_deserialize_int,
//                     host::roads([&] { return read_in_place(); },
//                                 [&](nb::handle fn) {
//                                     return host::call(fn.ptr(), {header.ptr()});
//                                 }));
//
// `host::dispatch` is the same call with an object found earlier: for a
// callee looked up once for a whole loop, or held across host code.
//
// A body in core/ that runs inside its module's namespace declares the same
// `Module` by name; in another module's image it is bound at that image's
// module init to the namespace the module's own functions read
// (host/bound_at_init.hpp). A body returning something other than `nb::object`
// (a pair, a bool, a position) gets a patched callee's result converted the
// way its caller would use it: unpacked into two, tested for truth, or read
// as a host int.
//
// A `Key` (host/keys.hpp) converts to the `PyObject*` it interns (pass
// `.ptr()` where an `nb::handle` is wanted).
#pragma once

#include <initializer_list>
#include <utility>

#include "host/bound_at_init.hpp"
#include "host/calls.hpp"
#include "host/errors.hpp"
#include "host/held.hpp"
#include "host/keys.hpp"
#include "host/protocol.hpp"
#include "host/unpack.hpp"

namespace zrv::host {

// One late-bound callee: its name, looked up on every call, and the
// recognition of its own native function (of module `module`).
class Callee {
public:
    constexpr Callee(const char* module, const char* name) : module_(module), name_(name) {}

    // The interned name to look up.
    PyObject* key() { return name_.ptr(); }
    Key& name() { return name_; }

    // Whether `fn` is the callee's own native function (and not a patch).
    bool is_native(PyObject* fn) {
        if (fn == seen_.get()) return verdict_;
        return remember(fn);
    }

    // Whether `fn` (null: nothing found) is the object last judged and it was
    // judged ours: the common case, decided without a call.
    bool seen_native(PyObject* fn) const { return fn && fn == seen_.get() && verdict_; }

    // Whether the namespace dict `ns` binds the callee's name to its own
    // native function now.
    bool native_in(PyObject* ns) {
        PyObject* fn = name_.in(ns);
        return fn && is_native(fn);
    }

private:
    bool remember(PyObject* fn);

    const char* module_;
    Key name_;
    Ref seen_;
    bool verdict_ = false;
};

// Whether `binding` of the namespace dict `ns` is a plain module now (whose
// attributes are read from its dict) and binds each callee to its own native
// function.
template <class... Callees>
bool natives_in(PyObject* ns, Key& binding, Callees&... callees) {
    PyObject* module = binding.in(ns);
    if (!module || !PyModule_CheckExact(module)) return false;
    PyObject* dict = PyModule_GetDict(module);
    return (callees.native_in(dict) && ...);
}

// A module's global namespace, as the module's own functions see it. The
// module's init binds its own; an image that runs bodies of another module
// binds that one at its init, to the module its imports loaded.
class Module final : public BoundAtInit {
public:
    explicit Module(const char* name) : name_(name) {}

    const char* name() const { return name_; }

    // Binds to the module object; its init calls this first.
    void bind(nb::handle module);

    // The module's dict (borrowed).
    PyObject* dict() {
        if (!dict_) [[unlikely]] unbound();
        return dict_;
    }

    // The object bound to `name` (borrowed), found as a global name of the
    // module's own code is: in its dict, then among the builtins; NameError
    // if neither has it.
    PyObject* lookup(PyObject* name);
    PyObject* lookup(Key& name) {
        if (PyObject* found = name.in(dict())) return found;
        return lookup_builtin(name);
    }
    PyObject* lookup(Callee& callee) { return lookup(callee.name()); }
    // The same, or null when nothing is bound to `name`.
    PyObject* find(PyObject* name);
    PyObject* find(Key& name);

    // `<binding>.<name>`: the module bound under `binding` now, and its
    // attribute now (read straight from a plain module's dict).
    nb::object attr(Key& binding, Key& name);
    nb::object attr(Key& binding, Callee& callee) { return attr(binding, callee.name()); }
    // The same (borrowed) where it is read straight from dicts without a call:
    // `binding` is in the module's own dict and is a plain module whose dict
    // binds the name. Null otherwise (then `attr` finds what the host finds).
    PyObject* attr_in_place(Key& binding, Callee& callee) {
        PyObject* module = binding.in(dict());
        if (!module || !PyModule_CheckExact(module)) return nullptr;
        return callee.name().in(PyModule_GetDict(module));
    }

private:
    void bind_at_init() override;
    [[noreturn]] void unbound() const;
    PyObject* lookup_builtin(PyObject* name);

    const char* name_;
    Ref dict_;
    Ref builtins_;
};

// Imports a module by dotted name.
nb::object import(const char* dotted_name);

// `owner.name`. A plain module's attribute is read straight from its dict,
// which is what the host's attribute lookup finds there for any name the
// module type itself does not define; anything else goes through the host.
nb::object module_attr(PyObject* owner, PyObject* name);
nb::object module_attr(PyObject* owner, Key& name);

// What a late-bound name finds now in `module`'s namespace, held strongly.
inline nb::object global(Module& module, Key& name) {
    return nb::borrow(module.lookup(name));
}

// Two values, as every caller of a pair-returning body uses them.
using Pair = std::pair<nb::object, nb::object>;

// What a patched callee returned, taken the way the caller of the body uses it.
template <class R>
R from_host(nb::object result) = delete;
template <>
inline nb::object from_host<nb::object>(nb::object result) {
    return result;
}
template <>
inline Pair from_host<Pair>(nb::object result) {
    auto [a, b] = unpack<2>(result);
    return {std::move(a), std::move(b)};
}
template <>
inline bool from_host<bool>(nb::object result) {
    return py_int(PyObject_IsTrue, result.ptr()) == 1;
}
template <>
Py_ssize_t from_host<Py_ssize_t>(nb::object result);

// An argument as the host receives it: objects as they are, positions as new ints.
inline nb::object to_host(nb::handle h) {
    return nb::borrow(h);
}
nb::object to_host(Py_ssize_t v);

// The two roads of one late-bound call: `native()`, run while the object
// found is the callee's own native function, and `ordinary(fn)`, given that
// object otherwise. Both answer the same type.
template <class Native, class Ordinary>
struct Roads {
    Native native;
    Ordinary ordinary;
};
template <class Native, class Ordinary>
Roads<Native, Ordinary> roads(Native native, Ordinary ordinary) {
    return {std::move(native), std::move(ordinary)};
}

// The roads of `body(args...)`: the body itself, or `fn(*args)` through the
// host with its result converted to what `body` returns.
template <class Body, class... Args>
auto body_roads(Body& body, Args&... args) {
    using R = decltype(body(args...));
    return roads(
        [&]() -> R { return body(args...); },
        [&](nb::handle fn) -> R { return from_host<R>(call(fn.ptr(), {to_host(args).ptr()...})); });
}

// Calls `fn`, an object that a late-bound name found earlier, by the road it
// calls for: `native()` while it is the callee's own native function,
// `ordinary(fn)` otherwise. Every late-bound call picks its road here.
template <class Native, class Ordinary>
auto dispatch(Callee& callee, nb::handle fn, Roads<Native, Ordinary> roads) {
    if (callee.is_native(fn.ptr())) return roads.native();
    return roads.ordinary(fn);
}
// The same for `body(args...)`: the body directly, or `fn(*args)` through
// the host, its result converted to what `body` returns.
template <class Body, class... Args>
auto dispatch(Callee& callee, nb::handle fn, Body body, Args... args) -> decltype(body(args...)) {
    return dispatch(callee, fn, body_roads(body, args...));
}

// `<callee>(...)`, a sibling looked up in `module`'s namespace now.
template <class Native, class Ordinary>
auto call_late(Module& module, Callee& callee, Roads<Native, Ordinary> roads) {
    return dispatch(callee, module.lookup(callee), std::move(roads));
}
template <class Body, class... Args>
auto call_late(Module& module, Callee& callee, Body body, Args... args) -> decltype(body(args...)) {
    return call_late(module, callee, body_roads(body, args...));
}

// `<binding>.<callee>(...)`: the module bound under `binding` in `module`'s
// namespace now, and its attribute now. The common case (a plain module
// binding the function last judged ours) is read in place and holds nothing;
// anything else is found as the host finds it and held while it is judged
// and called.
template <class Native, class Ordinary>
auto call_late(Module& module, Key& binding, Callee& callee, Roads<Native, Ordinary> roads) {
    if (callee.seen_native(module.attr_in_place(binding, callee))) return roads.native();
    return dispatch(callee, module.attr(binding, callee), std::move(roads));
}
template <class Body, class... Args>
auto call_late(Module& module, Key& binding, Callee& callee, Body body, Args... args)
    -> decltype(body(args...)) {
    return call_late(module, binding, callee, body_roads(body, args...));
}

}  // namespace zrv::host
