// Instance fields kept as ordinary attributes (a per-instance __dict__).
//
// Host code may read and assign them at any time, so an operation reads each
// field from the instance when it runs and writes its results back the same
// way; no C++ copy of a field can disagree with the attribute.
#pragma once

#include <utility>
#include <vector>

#include "host/compat.hpp"
#include "host/errors.hpp"
#include "host/held.hpp"
#include "host/protocol.hpp"

namespace zrv::host {

// The fields of one class, read and written straight in the instance's
// __dict__ whenever that is exactly what attribute access would do: the
// instance's type gets and sets attributes the generic way, has a dict slot,
// and neither it nor a base defines anything under a field's name (no
// descriptor stands in front of the dict). The verdict is remembered for the
// last type seen together with that type's version tag, which the host
// changes whenever the type or one of its bases is modified. Otherwise, and
// for a field missing from the dict, the host's own attribute access runs.
// The same verdict tells whether the class's own methods are still the ones
// that attribute lookup finds, so that a method may call another directly.
// The shortcut reads the type's version tag and the instance's dict slot from
// the object layout: it is taken on the releases known to have them, never in
// a ZRV_PUBLIC_CAPI build, where every access goes through the host. Nor in a
// ZRV_ORDINARY_ROADS build: there no instance counts as plain, so a method
// calls another through the host and no fast road that reads the dict runs.
//
// A Fields object has static storage duration: it holds the class's own
// methods for its module (host/held.hpp).
class Fields final : public Holder {
public:
    // The field names (interned, kept for the process lifetime).
    void names(std::initializer_list<PyObject*> keys) { names_.assign(keys); }

    // The class's own methods, each (name, the function in the class dict,
    // a new reference that the module holds from now on). A type whose lookup
    // of one of these names finds anything else is not plain.
    void methods(std::initializer_list<std::pair<PyObject*, PyObject*>> own) {
        enlist();
        clear();
        methods_.assign(own);
    }

    int traverse(visitproc visit, void* arg) override {
        for (auto& method : methods_) Py_VISIT(method.second);
        return 0;
    }
    // Without its methods a class is judged as one whose own methods are unknown.
    void clear() override {
        std::vector<std::pair<PyObject*, PyObject*>> gone;
        gone.swap(methods_);
        type_ = nullptr;
        for (auto& method : gone) Py_DECREF(method.second);
    }

    // The instance's __dict__ (borrowed) when the fields, and the methods,
    // can be taken straight from it and from the class; null otherwise.
    PyObject* plain_dict(PyObject* self) {
#if PY_VERSION_HEX >= 0x030E0000 || defined(ZRV_PUBLIC_CAPI) || defined(ZRV_ORDINARY_ROADS)
        (void)self;
        return nullptr;
#else
        PyTypeObject* type = Py_TYPE(self);
        const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
        if (!(type == type_ && tagged && type->tp_version_tag == tag_)) judge(type);
        if (!plain_) return nullptr;
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + type->tp_dictoffset);
#endif
    }

    // Whether `self.<name>` finds the class's own method: the class is plain
    // and the instance's dict does not shadow the name.
    bool own_method(nb::handle self, PyObject* name) {
        if (methods_.empty()) return false;  // the class's own are unknown
        PyObject* dict = plain_dict(self.ptr());
        if (!dict) return false;
        PyObject* shadow = PyDict_GetItemWithError(dict, name);
        if (!shadow && PyErr_Occurred()) raise_pending();
        return !shadow;
    }

    nb::object get(nb::handle self, PyObject* key) {
        if (PyObject* dict = plain_dict(self.ptr())) {
            if (PyObject* value = PyDict_GetItemWithError(dict, key)) return nb::borrow(value);
            if (PyErr_Occurred()) raise_pending();
        }
        return host::getattr(self, key);
    }

    void set(nb::handle self, PyObject* key, nb::handle value) {
        if (PyObject* dict = plain_dict(self.ptr())) {
            check(PyDict_SetItem(dict, key, value.ptr()));
            return;
        }
        host::setattr(self, key, value);
    }

    void set_int(nb::handle self, PyObject* key, long long value) {
        set(self, key, steal(PyLong_FromLongLong(value)));
    }

private:
    void judge(PyTypeObject* type) {
        bool plain = type->tp_getattro == PyObject_GenericGetAttr &&
                     type->tp_setattro == PyObject_GenericSetAttr && type->tp_dictoffset > 0;
        PyObject* found = nullptr;
        for (PyObject* key : names_)
            if (plain && (!type_lookup(type, key, &found) || found)) plain = false;
        for (auto [name, own] : methods_)
            if (plain && (!type_lookup(type, name, &found) || found != own)) plain = false;
        // Looking names up gives the type a version tag when it had none.
        type_ = type;
        tag_ = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
        if (!tag_) type_ = nullptr;  // judge again next time
        plain_ = plain;
    }

    std::vector<PyObject*> names_;
    std::vector<std::pair<PyObject*, PyObject*>> methods_;
    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
    bool plain_ = false;
};

// (name, the method as `cls` defines it now, a new reference): what
// Fields::methods takes, and holds, to recognise a class's own methods.
inline std::pair<PyObject*, PyObject*> own_method(nb::handle cls, PyObject* name) {
    PyObject* own = nullptr;
    if (!type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name, &own) || !own)
        raise(PyExc_RuntimeError, "a class lacks a method its own code calls");
    Py_INCREF(own);  // for the module to hold (Fields::methods)
    return {name, own};
}

}  // namespace zrv::host
