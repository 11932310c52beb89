// Host objects as a plain Python class's own code handles them: fields read
// and written on the instance, methods the class calls on `self`, attribute
// reads on an imported module, tuple unpacking, byte-string slicing and the
// encoding of text.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/module_state.hpp"

namespace zrv::host {

// What the host finds for `name` along the class's MRO (borrowed), or null:
// the lookup attribute access makes before it asks the instance (see
// compat.hpp's type_lookup).
PyObject* class_attr(PyTypeObject* tp, PyObject* name);

// The instance's own dict (borrowed), or null when it has none.
PyObject* instance_dict(PyObject* self);

// `owner.name`, a new reference.
inline nb::object getattr(PyObject* owner, PyObject* name) { return steal(PyObject_GetAttr(owner, name)); }

// An interned str kept for the process lifetime.
inline PyObject* intern(const char* text) { return check(PyUnicode_InternFromString(text)); }

// `owner.name = value`.
inline void setattr(PyObject* owner, PyObject* name, PyObject* value) {
    check(PyObject_SetAttr(owner, name, value));
}

// The name of a field: an ordinary instance attribute that a class's own
// code reads and writes on `self`. Where the host's generic lookup could find
// nothing but the instance dict's entry (a class with the generic getattr and
// setattr and no class attribute of that name: no descriptor, no class value
// to fall back to), the dict is read and written directly; anything else goes
// through the host's getattr/setattr. The verdict on the class last seen is
// remembered by its version tag: the host gives a class a new tag whenever it
// or one of its bases changes, and never reuses a tag.
class Field {
public:
    explicit constexpr Field(const char* name) : name_(name) {}
    PyObject* key() {
        if (!key_) key_ = intern(name_);
        return key_;
    }

    // The instance dict to use directly, or null for the host's own lookup.
    PyObject* dict_of(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        if (tp != tp_ || tp->tp_version_tag != tag_ || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
            if (!plain(tp)) return nullptr;
        }
        if (tp->tp_dictoffset > 0) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + tp->tp_dictoffset);
        return instance_dict(self);
    }

private:
    bool plain(PyTypeObject* tp);

    const char* name_;
    PyObject* key_ = nullptr;
    PyTypeObject* tp_ = nullptr;
    unsigned int tag_ = 0;
};

// A field of an instance, `self.name`, and its assignment, read and written
// as the host does (an absent field raises its AttributeError).
inline nb::object field(nb::handle self, Field& name) {
    if (PyObject* dict = name.dict_of(self.ptr())) {
        if (PyObject* value = PyDict_GetItemWithError(dict, name.key())) return nb::borrow(value);
        if (PyErr_Occurred()) raise_pending();
    }
    return getattr(self.ptr(), name.key());
}
inline void set_field(nb::handle self, Field& name, PyObject* value) {
    if (PyObject* dict = name.dict_of(self.ptr())) {
        check(PyDict_SetItem(dict, name.key(), value));
        return;
    }
    setattr(self.ptr(), name.key(), value);
}

// What a late-bound name finds now in `module`'s namespace, held strongly.
inline nb::object global(Module& module, Key& name) { return nb::borrow(module.lookup(name)); }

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
        if (class_attr(Py_TYPE(self), key_) != own_) return false;
        PyObject* dict = instance_dict(self);
        if (!dict) return true;
        if (PyDict_GetItemWithError(dict, key_)) return false;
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
              std::initializer_list<nb::handle> defaults);
    size_t size() const { return names_.size(); }
    // Binds a vectorcall's arguments to out[0..size()) (borrowed), or raises
    // the host's TypeError for too many, unknown, repeated or missing ones.
    void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
    // "name($self, a, b='x')\n--\n\n": the host reads the signature from it.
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
// `name` of `cls`, with the parameter names and trailing defaults given.
template <auto Body>
void def_method(nb::handle cls, const char* name, std::initializer_list<const char*> params = {},
                std::initializer_list<nb::handle> defaults = {}) {
    auto* sig = new Signature(name, params, defaults);  // lives as long as the class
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
