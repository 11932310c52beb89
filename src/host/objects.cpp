#include "host/objects.hpp"

#include <algorithm>
#include <vector>

namespace zrv::host {

namespace {

// The argument vector of a vectorcall: the arguments after one free slot, which
// PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use (a bound method puts its
// self there), or which holds the owner of a method call.
class ArgVector {
public:
    ArgVector(PyObject* first, std::initializer_list<PyObject*> args) {
        if (args.size() + 1 > kInline) {
            heap_.resize(args.size() + 1);
            buf_ = heap_.data();
        }
        buf_[0] = first;
        std::copy(args.begin(), args.end(), buf_ + 1);
    }
    PyObject** data() { return buf_; }

private:
    static constexpr size_t kInline = 10;
    PyObject* inline_[kInline];
    std::vector<PyObject*> heap_;
    PyObject** buf_ = inline_;
};

size_t positional(std::initializer_list<PyObject*> args, PyObject* kwnames) {
    return args.size() - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
}

}  // namespace

nb::object call_kw(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    ArgVector v(nullptr, args);
    size_t npos = positional(args, kwnames);
    return steal(PyObject_Vectorcall(fn, v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object call_method(PyObject* owner, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    ArgVector v(owner, args);
    return steal(PyObject_VectorcallMethod(name, v.data(), positional(args, kwnames) + 1, kwnames));
#else
    nb::object fn = getattr(owner, name);
    return call_kw(fn.ptr(), args, kwnames);
#endif
}

PyObject* names_tuple(std::initializer_list<const char*> names) {
    PyObject* t = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* key = intern(name);
        Py_INCREF(key);
        PyTuple_SET_ITEM(t, i++, key);
    }
    return t;
}

void OwnMethod::attach(nb::handle cls) {
    if (!key_) key_ = intern(name_);
    PyObject* own = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), key_);
    if (!own) raise(PyExc_RuntimeError, "a class lacks a method its own code calls");
    Py_INCREF(own);  // held for the process lifetime, like the class itself
    own_ = own;
}

nb::object ModuleAttr::of(PyObject* module) {
    if (!key_) key_ = intern(name_);
    if (PyModule_CheckExact(module)) {
        // A module's own type defines none of the names we read, so its dict
        // answers first, as the module's getattr would.
        if (PyObject* found = memo_.get(PyModule_GetDict(module), key_)) return nb::borrow(found);
    }
    return getattr(module, key_);
}

std::pair<nb::object, nb::object> unpack_pair(PyObject* obj) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        if (n == 2) {
            PyObject** items = PySequence_Fast_ITEMS(obj);
            return {nb::borrow(items[0]), nb::borrow(items[1])};
        }
        if (n < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_pending();
    }
    PyObject* it = PyObject_GetIter(obj);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter && !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        raise_pending();
    }
    nb::object iter = nb::steal(it);
    nb::object parts[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) raise_pending();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", i);
            raise_pending();
        }
        parts[i] = nb::steal(item);
    }
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) raise_pending();
    return {std::move(parts[0]), std::move(parts[1])};
}

nb::object encode_if_text(PyObject* obj, PyObject* encoding) {
    if (!PyUnicode_Check(obj)) return nb::borrow(obj);
    if (PyUnicode_Check(encoding)) {
        Py_ssize_t n = 0;
        const char* name = PyUnicode_AsUTF8AndSize(encoding, &n);
        if (name && std::strlen(name) == static_cast<size_t>(n))
            return steal(PyUnicode_AsEncodedString(obj, name, "strict"));
        PyErr_Clear();
    }
    // Whatever str.encode itself says about this encoding argument.
    static PyObject* encode = nullptr;
    if (!encode) encode = intern("encode");
    return call_method(reinterpret_cast<PyObject*>(&PyUnicode_Type), encode, {obj, encoding});
}

void require_bytes_like(PyObject* obj) {
    if (PyObject_CheckBuffer(obj)) return;
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.100s'", Py_TYPE(obj)->tp_name);
    raise_pending();
}

}  // namespace zrv::host
