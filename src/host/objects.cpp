#include "host/objects.hpp"

#include "host/compat.hpp"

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
    return steal(vectorcall(fn, v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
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

std::pair<PyObject*, PyObject*> own_method(nb::handle cls, PyObject* name) {
    PyObject* own = nullptr;
    if (!type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name, &own) || !own)
        raise(PyExc_RuntimeError, "a class lacks a method its own code calls");
    Py_INCREF(own);  // for the module to hold (host::Fields::methods)
    return {name, own};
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

namespace zrv::host {

Signature::Signature(const char* fn, std::initializer_list<const char*> names,
                     std::initializer_list<nb::handle> defaults, const char* text)
    : fn_(fn) {
    for (const char* name : names) names_.push_back(intern(name));
    defaults_.assign(names_.size() - defaults.size(), nullptr);
    for (nb::handle d : defaults) {
        Py_INCREF(d.ptr());  // held for the process lifetime
        defaults_.push_back(d.ptr());
    }
    doc_ = std::string(fn) + "(self";
    for (size_t i = 0; i < names_.size(); ++i) {
        doc_ += ", ";
        doc_ += PyUnicode_AsUTF8(names_[i]);
        if (defaults_[i]) {
            nb::object r = steal(PyObject_Repr(defaults_[i]));
            doc_ += "=";
            doc_ += PyUnicode_AsUTF8(r.ptr());
        }
    }
    doc_ += ")\n--\n\n";
    doc_ += text;
}

void Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    const Py_ssize_t n = static_cast<Py_ssize_t>(names_.size());
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", fn_, n, nargs);
        raise_pending();
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < n && names_[static_cast<size_t>(i)] != key) ++i;
        if (i == n) {  // not the interned name itself: compare the text
            i = 0;
            while (i < n && !(PyUnicode_Check(key) && PyUnicode_Compare(key, names_[static_cast<size_t>(i)]) == 0))
                ++i;
        }
        if (i == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fn_, key);
            raise_pending();
        }
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", fn_, key);
            raise_pending();
        }
        out[i] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i]) continue;
        out[i] = defaults_[static_cast<size_t>(i)];
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%U'", fn_,
                         names_[static_cast<size_t>(i)]);
            raise_pending();
        }
    }
}

void detail::add_method(nb::handle cls, PyMethodDef* def) {
    nb::object descr = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    check(PyObject_SetAttrString(cls.ptr(), def->ml_name, descr.ptr()));
}

}  // namespace zrv::host
