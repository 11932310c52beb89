// Interned keys: the names a module looks up (its globals, the attributes and
// dict keys it reads) and the literals it uses on every call, each an
// interned str made once; and the module's memo of looking them up.
//
// Looking a key up in a namespace dict is remembered while that dict keeps
// its version tag (CPython before 3.12; see host/compat.hpp): an equal tag
// means the same, unchanged dict, which still holds the object found. The
// memo belongs to the module, one table for all its keys and namespaces, so a
// key looked up in two namespaces is remembered for each. From 3.12 on the
// host keeps no tags and every lookup is made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/compat.hpp"
#include "host/errors.hpp"

namespace zrv::host {

namespace lookup_memo {

// One remembered lookup: dict[key] was `value` (borrowed; null for a missing
// key) while the dict had version tag `tag`.
struct Entry {
    PyObject* dict = nullptr;
    PyObject* key = nullptr;
    uint64_t tag = 0;
    PyObject* value = nullptr;
};

// The module's table, in sets of two entries chosen by the dict and the key
// (the module image's own copy, as with every static of host/).
inline constexpr size_t kSets = 512;
struct Set {
    Entry recent, older;
};
extern Set g_sets[kSets];

// A key's place in the table, mixed from its address once: each dict it is
// looked up in then picks one set of that key's spread.
inline uint32_t spread(PyObject* key) {
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> 40);
}
inline Set& set_of(PyObject* dict, uint32_t key_spread) {
    return g_sets[(key_spread ^ (reinterpret_cast<uintptr_t>(dict) >> 4)) & (kSets - 1)];
}

// dict[key] looked up now (borrowed, null when missing), and remembered.
PyObject* look_up(Set& set, PyObject* dict, PyObject* key, uint64_t tag);

}  // namespace lookup_memo

// dict[key] (borrowed, null when missing) for a `key` kept for the process
// lifetime (an interned Key, whose spread is given): remembered while the
// dict is unchanged.
inline PyObject* dict_get(PyObject* dict, PyObject* key, uint32_t key_spread) {
    if constexpr (kDictVersions) {
        lookup_memo::Set& set = lookup_memo::set_of(dict, key_spread);
        const uint64_t tag = dict_version(dict);
        const lookup_memo::Entry& a = set.recent;
        if (a.dict == dict && a.key == key && a.tag == tag) return a.value;
        const lookup_memo::Entry& b = set.older;
        if (b.dict == dict && b.key == key && b.tag == tag) return b.value;
        return lookup_memo::look_up(set, dict, key, tag);
    } else {
        PyObject* value = PyDict_GetItemWithError(dict, key);
        if (!value && PyErr_Occurred()) raise_pending();
        return value;
    }
}

// An interned str: a dict key, an attribute name or a literal used on every
// call. Interned on first use and never freed, so its address identifies it.
class Key {
public:
    constexpr explicit Key(const char* text) : text_(text) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    PyObject* ptr() {
        if (!obj_) {
            obj_ = check(PyUnicode_InternFromString(text_));
            spread_ = lookup_memo::spread(obj_);
        }
        return obj_;
    }
    operator PyObject*() { return ptr(); }  // NOLINT: a key reads as the str it is
    operator nb::handle() { return ptr(); }  // NOLINT: `obj.attr(key::x)`, `obj[key::x]`
    nb::handle handle() { return ptr(); }
    const char* text() const { return text_; }

    // dict[key] (borrowed, null when missing), for lookups in namespaces.
    PyObject* in(PyObject* dict) {
        PyObject* key = ptr();
        return dict_get(dict, key, spread_);
    }

private:
    const char* text_;
    PyObject* obj_ = nullptr;
    uint32_t spread_ = 0;
};

// An interned str kept for the process lifetime.
inline PyObject* intern(const char* text) {
    return check(PyUnicode_InternFromString(text));
}

}  // namespace zrv::host
