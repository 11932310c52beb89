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
#include <functional>

#include "host/errors.hpp"

namespace zrv::host {

// A lookup in one dict, remembered until the dict changes. CPython gives a
// dict a new version tag, drawn from one counter shared by all dicts, on every
// change; while the tag is the one recorded, looking the same key up again
// would find the same object, which the dict still holds. (Where the tag is
// not available the lookup is simply made every time.)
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

class DictMemo {
public:
    // dict[key] (borrowed), or null when the dict has no such key. `key` must
    // be a str kept alive for the process lifetime (an interned name): the
    // memo recognises it by its address.
    PyObject* get(PyObject* dict, PyObject* key) {
        const uint64_t tag = dict_version(dict);
        if (kDictVersions && dict == dict_ && key == key_ && tag == tag_) return value_;
        PyObject* value = PyDict_GetItemWithError(dict, key);
        if (!value && PyErr_Occurred()) raise_pending();
        dict_ = dict;
        key_ = key;
        tag_ = tag;
        value_ = value;
        return value;
    }

private:
    PyObject* dict_ = nullptr;
    PyObject* key_ = nullptr;
    uint64_t tag_ = 0;
    PyObject* value_ = nullptr;
};

// One late-bound callee: its name, looked up on every call, and the
// recognition of its own native function.
class Callee {
public:
    constexpr Callee(const char* module, const char* name) : module_(module), name_(name) {}

    // The memo of this callee's lookups in its module's dict.
    DictMemo& memo() { return memo_; }

    // The interned name to look up (created on first use, never freed).
    PyObject* key();

    // Whether `fn` is the callee's own native function (and not a patch).
    bool is_native(PyObject* fn) {
        if (fn == seen_) return verdict_;
        return remember(fn);
    }

private:
    bool remember(PyObject* fn);

    const char* module_;
    const char* name_;
    PyObject* key_ = nullptr;
    PyObject* seen_ = nullptr;
    bool verdict_ = false;
    DictMemo memo_;
};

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
    PyObject* lookup(Callee& callee) const {
        if (PyObject* found = callee.memo().get(dict_, callee.key())) return found;
        return lookup(callee.key());
    }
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

// Calls `fn(*args)` through the host.
nb::object call(PyObject* fn, std::initializer_list<PyObject*> args);

// `with open_fn(path, "r") as f: <local_name> = f.read()`, with the host's
// `with` semantics: the file is closed on the way out, the read's error stands
// unless __exit__ raises in turn (that one then wins, the first as its
// context), and a manager that swallows the error leaves `local_name` unbound.
nb::object read_text_with(PyObject* open_fn, nb::handle path, const char* local_name);

// `with open_fn(path, mode) as f: result = body(f)`, with the same `with`
// semantics. When the manager swallows an error, `*swallowed` is set and None
// returned: the caller decides what an unset result means.
nb::object with_open(PyObject* open_fn, nb::handle path, nb::handle mode,
                     const std::function<nb::object(nb::handle)>& body, bool* swallowed);

// Calls `fn`, the object a late-bound name found: `body(args...)` directly
// while it is the callee's own native function, `fn(*args)` through the host
// otherwise.
template <class Body, class... Args>
nb::object dispatch(Callee& callee, PyObject* fn, Body body, Args... args) {
    if (callee.is_native(fn)) return body(args...);
    return call(fn, {nb::handle(args).ptr()...});
}

// Looks `callee` up in `ns` now, then dispatches to what it finds.
template <class Body, class... Args>
nb::object call_late(const Namespace& ns, Callee& callee, Body body, Args... args) {
    return dispatch(callee, ns.lookup(callee), body, args...);
}

// Imports a module by dotted name.
nb::object import(const char* dotted_name);

}  // namespace zrv::host
