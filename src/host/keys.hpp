// Interned keys: the names a module looks up (its globals, the attributes and
// dict keys it reads) and the literals it uses on every call, each an
// interned str made once. Looking a key up in a namespace remembers the
// answer while that dict keeps its version tag (see LookupMemo): the tag is
// gone from CPython 3.12 on, where every lookup is simply made.
#pragma once

#include <cstdint>

#include "host/compat.hpp"
#include "host/errors.hpp"

namespace zrv::host {

// One lookup of a name in a namespace dict, remembered while the dict keeps
// its version tag: looking the name up again would find the same object,
// which the dict still holds. Where the host keeps no tags (3.12 and later)
// nothing is remembered and every lookup is made.
class LookupMemo {
public:
    // Whether the remembered answer for `dict` still stands; it is then `value()`.
    bool holds(PyObject* dict) const {
        return kDictVersions && dict == dict_ && dict_version(dict) == tag_;
    }
    PyObject* value() const { return value_; }

    // dict[name] (borrowed), or null when the dict has no such key.
    PyObject* get(PyObject* dict, PyObject* name) {
        if (holds(dict)) return value_;
        PyObject* value = lookup(dict, name);
        dict_ = dict;
        tag_ = dict_version(dict);
        value_ = value;
        return value;
    }

private:
    static PyObject* lookup(PyObject* dict, PyObject* name) {
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (!value && PyErr_Occurred()) raise_pending();
        return value;
    }

    PyObject* dict_ = nullptr;
    uint64_t tag_ = 0;
    PyObject* value_ = nullptr;
};

// An interned str: a dict key, an attribute name or a literal used on every
// call. Interned on first use and never freed, so its address identifies it.
class Key {
public:
    constexpr explicit Key(const char* text) : text_(text) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    PyObject* ptr() {
        if (!obj_) obj_ = check(PyUnicode_InternFromString(text_));
        return obj_;
    }
    operator PyObject*() { return ptr(); }  // NOLINT: a key reads as the str it is
    nb::handle handle() { return ptr(); }
    const char* text() const { return text_; }

    // dict[key] (borrowed, null when missing), for lookups in namespaces.
    PyObject* in(PyObject* dict) {
        return memo_.holds(dict) ? memo_.value() : memo_.get(dict, ptr());
    }

private:
    const char* text_;
    PyObject* obj_ = nullptr;
    LookupMemo memo_;
};

// An interned str kept for the process lifetime.
inline PyObject* intern(const char* text) {
    return check(PyUnicode_InternFromString(text));
}

}  // namespace zrv::host
