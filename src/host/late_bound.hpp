// Late-bound calls: names resolved in a module's namespace on every call.
//
// A Python module function finds its callees through its module's globals at
// call time, so a monkeypatch of the module attribute is seen by every caller.
// Our modules do the same: `Namespace::lookup` reads the module dict on every
// call. When the object found is still the callee's own native function, the
// caller runs the shared C++ body directly (the fast path); otherwise it calls
// the object through the host.
//
// "Our own native function" is recognised by what the object is, not by any
// marker attribute: its type is nanobind's function type and its __module__
// and __name__ are the callee's. The verdict is cached per call site for the
// last object seen, and that object is held by a strong reference so that its
// address cannot be reused by another object while the verdict stands.
//
// Instances live in static storage and are deliberately never destroyed: no
// C++ static destructor may touch a Python object after the interpreter is gone.
#pragma once

#include <cstdint>

#include "host/module_state.hpp"

namespace zrv::host {

// A dict's version tag, where the host keeps one: it changes with every
// change of the dict, drawn from one counter shared by all dicts, so an equal
// tag means an unchanged dict. kDictVersions is false where the tag is gone
// (CPython 3.12 deprecates it); callers then treat every dict as changed.
#if PY_VERSION_HEX < 0x030C0000
inline constexpr bool kDictVersions = true;
inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#else
inline constexpr bool kDictVersions = false;
inline uint64_t dict_version(PyObject*) { return 0; }
#endif

// A module's global namespace, as the module's own functions see it.
class Namespace {
public:
    // The module's dict itself (borrowed), for callers that watch it change.
    PyObject* dict() const { return dict_; }
    // Binds to the module's dict; keeps a reference for the process lifetime.
    void attach(nb::handle module);
    // Binds to the module with this dotted name, importing it if needed.
    void attach(const char* dotted_name);
    bool attached() const { return dict_ != nullptr; }

    // The object currently bound to `name` (borrowed), found as a global name
    // of the module's own code is: in its dict, then among the builtins.
    // NameError if neither has it.
    PyObject* lookup(PyObject* name) const;
    PyObject* lookup(Callee& callee) const { return lookup(callee.key()); }
    // The same, or null when nothing is bound to `name`.
    PyObject* find(PyObject* name) const;

private:
    PyObject* dict_ = nullptr;
    PyObject* builtins_ = nullptr;
};

// An interned str for a name looked up on every call; created once, never freed.
PyObject* intern(const char* name);

// `owner.name`, a new reference.
inline nb::object getattr(PyObject* owner, PyObject* name) {
    return steal(PyObject_GetAttr(owner, name));
}

// `with open_fn(path, "r") as f: <local_name> = f.read()`, with the host's
// `with` semantics: the file is closed on the way out, the read's error stands
// unless __exit__ raises in turn (that one then wins, the first as its
// context), and a manager that swallows the error leaves `local_name` unbound.
nb::object read_text_with(PyObject* open_fn, nb::handle path, const char* local_name);

// Looks `callee` up in `ns` now, then dispatches to what it finds.
template <class Body, class... Args>
auto call_late(const Namespace& ns, Callee& callee, Body body, Args... args) -> decltype(body(args...)) {
    return dispatch(callee, ns.lookup(callee), body, args...);
}

// Imports a module by dotted name.
nb::object import(const char* dotted_name);

}  // namespace zrv::host
