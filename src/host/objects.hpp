// Host objects as a plain Python class's own code handles them: fields read
// and written on the instance, methods the class calls on `self`, attribute
// reads on an imported module, tuple unpacking, byte-string slicing and the
// encoding of text.
#pragma once

#include <cstring>
#include <utility>

#include "host/late_bound.hpp"

namespace zrv::host {

// `owner.name = value`.
inline void setattr(PyObject* owner, PyObject* name, PyObject* value) {
    check(PyObject_SetAttr(owner, name, value));
}

// A field of an instance, `self.name`, and its assignment.
inline nb::object field(nb::handle self, PyObject* name) { return getattr(self.ptr(), name); }
inline void set_field(nb::handle self, PyObject* name, PyObject* value) { setattr(self.ptr(), name, value); }

// What a late-bound name finds now in `ns`, held strongly.
inline nb::object global(const Namespace& ns, Callee& name) { return nb::borrow(ns.lookup(name)); }

// The host's True or False.
inline nb::object bool_obj(bool v) { return nb::borrow(v ? Py_True : Py_False); }

// The truth of `obj`, as `if obj:` takes it.
inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) == 1; }

// `owner.name(*args)` with the arguments given by position, then `kwnames`
// (a tuple of keyword names, or null) for the last of them.
nb::object call_method(PyObject* owner, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr);

// `fn(*args)` with the last arguments given by the keywords in `kwnames`.
nb::object call_kw(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames);

// A tuple of interned names, kept for the process lifetime (for `kwnames`).
PyObject* names_tuple(std::initializer_list<const char*> names);

// A method that a class's own code calls on an instance (`self.name()`).
// The host finds it in the instance's dict first, then along the type's MRO;
// while that still finds the class's own native method, the caller may run
// the method's body directly instead of going through the host.
class OwnMethod {
public:
    explicit constexpr OwnMethod(const char* name) : name_(name) {}

    // Records the method that `cls` defines now; call once the class is bound.
    void attach(nb::handle cls);
    PyObject* key() const { return key_; }

    // Whether `self.name` would find the class's own method.
    bool is_native(PyObject* self) const {
        if (_PyType_Lookup(Py_TYPE(self), key_) != own_) return false;
        PyObject** dict = _PyObject_GetDictPtr(self);
        if (!dict || !*dict) return true;
        if (PyDict_GetItemWithError(*dict, key_)) return false;
        if (PyErr_Occurred()) raise_pending();
        return true;
    }

    // `body(self)` while the method is the class's own, `self.name()` otherwise.
    template <class Body>
    nb::object call(PyObject* self, Body body) const {
        if (is_native(self)) return body(nb::handle(self));
        return call_method(self, key_, {});
    }

private:
    const char* name_;
    PyObject* key_ = nullptr;
    PyObject* own_ = nullptr;
};

// `module.name`, where `module` is what a late-bound module name found. A
// plain module's dict is read through a memo (see DictMemo); anything else,
// and a name the dict lacks, goes through the host's getattr.
class ModuleAttr {
public:
    explicit constexpr ModuleAttr(const char* name) : name_(name) {}
    nb::object of(PyObject* module);

private:
    const char* name_;
    PyObject* key_ = nullptr;
    DictMemo memo_;
};

// `a, b = obj`: the two items of an exact tuple or list, or of anything the
// host can iterate, with the host's ValueError for another count and
// TypeError for a value that cannot be unpacked.
std::pair<nb::object, nb::object> unpack_pair(PyObject* obj);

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

}  // namespace zrv::host
