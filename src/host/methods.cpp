/*
 * Builds each method's Signature and binds a vectorcall's arguments the way a Python function
 * does. The constructor interns the parameter names, pads the defaults so each parameter has one,
 * and writes a docstring whose first part the host reads as the text signature. `bind` fills the
 * output slots in three passes: by position, then by keyword, then from defaults. It raises the
 * host's TypeError for any argument it cannot place.
 */
#include "host/methods.hpp"

#include "host/keys.hpp"

namespace zrv::host {

Signature::Signature(const char* fn, std::initializer_list<const char*> names,
                     std::initializer_list<nb::handle> defaults, const char* text)
    : fn_(fn) {
    for (const char* name : names) names_.push_back(intern(name));
    // Given defaults belong to the last parameters, so the first ones get null. For example, names
    // a, b, c with one default d become null, null, d.
    defaults_.assign(names_.size() - defaults.size(), nullptr);
    for (nb::handle d : defaults) {
        Py_INCREF(d.ptr());  // held for the process lifetime
        defaults_.push_back(d.ptr());
    }
    // For names key and default with the default None, this yields "get(self, key, default=None)"
    // before the separator.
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

void Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) const {
    const Py_ssize_t n = static_cast<Py_ssize_t>(names_.size());
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)",
                     fn_, n, nargs);
        raise_pending();
    }
    // Slots past nargs start null so that the keyword and default passes can tell which slots are
    // unfilled.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < n && names_[static_cast<size_t>(i)] != key) ++i;
        if (i == n) {  // not the interned name itself: compare the text
            i = 0;
            while (i < n && !(PyUnicode_Check(key) &&
                              PyUnicode_Compare(key, names_[static_cast<size_t>(i)]) == 0))
                ++i;
        }
        if (i == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fn_, key);
            raise_pending();
        }
        // A slot already filled, by position or by an earlier keyword, means the same argument was
        // given twice.
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", fn_, key);
            raise_pending();
        }
        // Keyword values follow the nargs positional values in the vectorcall array.
        out[i] = args[nargs + k];
    }
    // A null default marks a required parameter.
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

void detail::bound_twice(const char* name) {
    raise(PyExc_RuntimeError,
          (std::string("the body of method ") + name + " is bound twice").c_str());
}

void detail::add_method(nb::handle cls, PyMethodDef* def) {
    nb::object descr = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    check(PyObject_SetAttrString(cls.ptr(), def->ml_name, descr.ptr()));
}

}  // namespace zrv::host
