#include <algorithm>
#include <cstring>

#include "host/compat.hpp"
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
    if (!builtins_) {
        builtins_ = check(PyModule_GetDict(import("builtins").ptr()));
        Py_INCREF(builtins_);
    }
}

void Namespace::attach(const char* dotted_name) { attach(import(dotted_name)); }

PyObject* Namespace::find(PyObject* name) const {
    for (PyObject* dict : {dict_, builtins_}) {
        if (PyObject* found = PyDict_GetItemWithError(dict, name)) return found;
        if (PyErr_Occurred()) raise_pending();
    }
    return nullptr;
}

PyObject* Namespace::lookup(PyObject* name) const {
    if (PyObject* found = find(name)) return found;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_pending();
}

PyObject* intern(const char* name) { return check(PyUnicode_InternFromString(name)); }

nb::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
    return steal(vectorcall(fn, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

nb::object import(const char* dotted_name) { return steal(PyImport_ImportModule(dotted_name)); }

nb::object read_text_with(PyObject* open_fn, nb::handle path, const char* local_name) {
    nb::object mode = steal(PyUnicode_FromString("r"));
    nb::object manager = call(open_fn, {path.ptr(), mode.ptr()});
    nb::object exit = steal(PyObject_GetAttrString(manager.ptr(), "__exit__"));
    nb::object file = steal(PyObject_CallMethod(manager.ptr(), "__enter__", nullptr));
    if (PyObject* text = PyObject_CallMethod(file.ptr(), "read", nullptr)) {
        nb::object result = nb::steal(text);
        call(exit.ptr(), {Py_None, Py_None, Py_None});
        return result;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* args[] = {type, value, tb ? tb : Py_None};
    PyObject* suppressed = vectorcall(exit.ptr(), args, 3, nullptr);
    if (!suppressed) {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetContext(v2, value);  // steals `value`
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
        raise_pending();
    }
    int swallowed = PyObject_IsTrue(suppressed);
    Py_DECREF(suppressed);
    if (swallowed == 0) {
        PyErr_Restore(type, value, tb);
        raise_pending();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (swallowed < 0) raise_pending();
    PyErr_Format(PyExc_UnboundLocalError,
                 "cannot access local variable '%s' where it is not associated with a value",
                 local_name);
    raise_pending();
}

}  // namespace zrv::host

// ---- sequences -----------------------------------------------------------

namespace zrv::host {

bool equals(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return text_equals(a, b);
    nb::object r = steal(PyObject_RichCompare(a, b, Py_EQ));
    return check(PyObject_IsTrue(r.ptr())) == 1;
}

}  // namespace zrv::host
