#include <algorithm>
#include <cstring>

#include "host/errors.hpp"
#include "host/index.hpp"
#include "host/late_bound.hpp"
#include "host/seq.hpp"
#include "host/text.hpp"

namespace zrv::host {

// ---- errors --------------------------------------------------------------

bool assertions_disabled() {
    // sys.flags.optimize is fixed at start-up, so one reading serves for good.
    static int optimize = -1;
    if (optimize < 0) {
        PyObject* flags = PySys_GetObject("flags");  // borrowed
        if (!flags) raise(PyExc_RuntimeError, "sys.flags is missing");
        nb::object level = steal(PyObject_GetAttrString(flags, "optimize"));
        optimize = PyObject_IsTrue(level.ptr()) ? 1 : 0;
    }
    return optimize == 1;
}

void call_error_service(PyObject* fn, std::initializer_list<PyObject*> args) {
    call(fn, args);
    raise(PyExc_RuntimeError, "the error service returned instead of raising");
}

// ---- text ----------------------------------------------------------------

Text::Text(nb::handle obj, const char* what) : obj_(obj) {
    if (!PyUnicode_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what,
                     Py_TYPE(obj.ptr())->tp_name);
        raise_pending();
    }
    kind_ = PyUnicode_KIND(obj.ptr());
    data_ = PyUnicode_DATA(obj.ptr());
    size_ = PyUnicode_GET_LENGTH(obj.ptr());
}

std::pair<Py_ssize_t, Py_ssize_t> Text::slice_bounds(Py_ssize_t begin, Py_ssize_t end) const {
    if (begin < 0) begin = std::max<Py_ssize_t>(begin + size_, 0);
    if (end < 0) end = std::max<Py_ssize_t>(end + size_, 0);
    begin = std::min(begin, size_);
    end = std::min(end, size_);
    return {begin, std::max(begin, end)};
}

nb::object Text::slice(Py_ssize_t begin, Py_ssize_t end) const {
    auto [b, e] = slice_bounds(begin, end);
    return steal(PyUnicode_Substring(obj_.ptr(), b, e));
}

bool Text::slice_equals(Py_ssize_t begin, Py_ssize_t end, std::string_view lit) const {
    auto [b, e] = slice_bounds(begin, end);
    if (static_cast<size_t>(e - b) != lit.size()) return false;
    for (size_t k = 0; k < lit.size(); ++k)
        if (cp(b + static_cast<Py_ssize_t>(k)) != static_cast<unsigned char>(lit[k])) return false;
    return true;
}

Py_ssize_t Text::find(nb::handle needle, Py_ssize_t start) const {
    // PyUnicode_Find adjusts a negative start as str.find does.
    Py_ssize_t r = PyUnicode_Find(obj_.ptr(), needle.ptr(), start, PY_SSIZE_T_MAX, 1);
    if (r == -2) raise_pending();
    return r;
}

nb::object char_str(cp_t c) {
    return steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
}

cp_t single_char(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) == 1) return PyUnicode_READ_CHAR(o, 0);
    return kNoChar;
}

// ---- positions -----------------------------------------------------------

Py_ssize_t to_position(nb::handle obj) {
    nb::object index = PyLong_Check(obj.ptr()) ? nb::borrow(obj) : steal(PyNumber_Index(obj.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) raise_pending();
    if (overflow > 0 || v > kFar) return kFar;
    if (overflow < 0 || v < -kFar) return -kFar;
    return static_cast<Py_ssize_t>(v);
}

Pos::Pos(nb::handle obj) : obj_(obj), value_(to_position(obj)) {}

// ---- late binding --------------------------------------------------------

PyObject* Callee::key() {
    if (!key_) key_ = intern(name_);
    return key_;
}

bool Callee::remember(PyObject* fn) {
    bool verdict = false;
    if (std::strcmp(Py_TYPE(fn)->tp_name, "nanobind.nb_func") == 0) {
        nb::object mod = nb::steal(PyObject_GetAttrString(fn, "__module__"));
        nb::object name = nb::steal(PyObject_GetAttrString(fn, "__name__"));
        PyErr_Clear();
        verdict = mod && name && PyUnicode_Check(mod.ptr()) && PyUnicode_Check(name.ptr()) &&
                  PyUnicode_CompareWithASCIIString(mod.ptr(), module_) == 0 &&
                  PyUnicode_CompareWithASCIIString(name.ptr(), name_) == 0;
    }
    // Take the new reference before dropping the old one: the release may run
    // arbitrary code that re-enters this call site.
    PyObject* old = seen_;
    Py_INCREF(fn);
    seen_ = fn;
    verdict_ = verdict;
    Py_XDECREF(old);
    return verdict;
}

void Namespace::attach(nb::handle module) {
    PyObject* dict = check(PyModule_GetDict(module.ptr()));
    Py_INCREF(dict);
    PyObject* old = dict_;
    dict_ = dict;
    Py_XDECREF(old);
}

void Namespace::attach(const char* dotted_name) { attach(import(dotted_name)); }

PyObject* Namespace::lookup(PyObject* name) const {
    PyObject* found = PyDict_GetItemWithError(dict_, name);
    if (found) return found;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_pending();
}

PyObject* Namespace::find(PyObject* name) const {
    PyObject* found = PyDict_GetItemWithError(dict_, name);
    if (!found && PyErr_Occurred()) raise_pending();
    return found;
}

PyObject* intern(const char* name) { return check(PyUnicode_InternFromString(name)); }

nb::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
    return steal(PyObject_Vectorcall(fn, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

nb::object import(const char* dotted_name) { return steal(PyImport_ImportModule(dotted_name)); }

}  // namespace zrv::host

// ---- sequences -----------------------------------------------------------

namespace zrv::host {

bool equals(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return text_equals(a, b);
    nb::object r = steal(PyObject_RichCompare(a, b, Py_EQ));
    return check(PyObject_IsTrue(r.ptr())) == 1;
}

}  // namespace zrv::host
