// The front-end's error service. Each function raises `UserError` with exactly
// the arguments it was given as the exception's `args`, so a caller can read
// back what was reported; `str()` renders them for a person.
//
// Both front-end packages carry this module. `lib_py_parse` creates the class
// and `lib_zrv_parse` takes the same class object from it, so one `except
// UserError` catches the errors of either package.
#include <string>

#include "exceptions_doc.hpp"
#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/errors.hpp"
#include "host/ints.hpp"
#include "host/late_binding.hpp"

namespace nb = nanobind;
using namespace zrv;

namespace {

host::Ref g_user_error;  // held by the module

bool is_text_lines(PyObject* o) {
    if (!PyList_Check(o) && !PyTuple_Check(o)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_Check(PySequence_Fast_GET_ITEM(o, i))) return false;
    return true;
}

// A message or a list of message lines, one line each.
nb::object render_lines(PyObject* o) {
    if (is_text_lines(o)) {
        nb::object nl = host::steal(PyUnicode_FromString("\n"));
        return host::steal(PyUnicode_Join(nl.ptr(), o));
    }
    return host::steal(PyObject_Str(o));
}

// The stretch of `text` around `pos`, with a caret under that position.
nb::object render_position(PyObject* text, PyObject* message, PyObject* pos) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // A position beyond the machine word marks the end of the text.
    const host::IntValue at = host::read_int(pos);
    Py_ssize_t p = at.fits() ? static_cast<Py_ssize_t>(at.value) : n;
    p = std::max<Py_ssize_t>(0, std::min(p, n));
    // At most 60 characters before the position and 20 after, within its line.
    Py_ssize_t begin = p, end = p;
    while (begin > 0 && p - begin < 60 && PyUnicode_READ_CHAR(text, begin - 1) != '\n') --begin;
    while (end < n && end - p < 20 && PyUnicode_READ_CHAR(text, end) != '\n') ++end;
    nb::object line = host::steal(PyUnicode_Substring(text, begin, end));
    std::string caret(static_cast<size_t>(p - begin), ' ');
    caret += '^';
    return host::steal(PyUnicode_FromFormat("%S at position %S:\n    %U\n    %s", message, pos,
                                            line.ptr(), caret.c_str()));
}

// UserError.__str__: what the service was given, readably.
//   (text, position, message)  -> the message and the line it points into
//   (symbol_table, message)    -> the message or its lines
//   (lines,)                   -> the lines
//   (lines, module)            -> the module, then the lines
nb::object user_error_str(nb::handle self) {
    nb::object args = host::steal(PyObject_GetAttrString(self.ptr(), "args"));
    PyObject* a = args.ptr();
    Py_ssize_t n = PyTuple_Check(a) ? PyTuple_GET_SIZE(a) : 0;
    if (n == 3 && PyUnicode_Check(PyTuple_GET_ITEM(a, 0)) && PyLong_Check(PyTuple_GET_ITEM(a, 1)))
        return render_position(PyTuple_GET_ITEM(a, 0), PyTuple_GET_ITEM(a, 2),
                               PyTuple_GET_ITEM(a, 1));
    if (n == 2 && is_text_lines(PyTuple_GET_ITEM(a, 0)) &&
        PyUnicode_Check(PyTuple_GET_ITEM(a, 1))) {
        nb::object lines = render_lines(PyTuple_GET_ITEM(a, 0));
        return host::steal(
            PyUnicode_FromFormat("in module %S:\n%U", PyTuple_GET_ITEM(a, 1), lines.ptr()));
    }
    if (n == 2) return render_lines(PyTuple_GET_ITEM(a, 1));
    if (n == 1) return render_lines(PyTuple_GET_ITEM(a, 0));
    return host::steal(PyObject_Str(a));
}

[[noreturn]] void raise_user_error(std::initializer_list<PyObject*> args) {
    nb::object exc = host::call(g_user_error.live(), args);
    PyErr_SetObject(g_user_error, exc.ptr());
    host::raise_pending();
}

void raise_exception_msg(nb::handle s, nb::handle index, nb::handle message) {
    raise_user_error({s.ptr(), index.ptr(), message.ptr()});
}

void raise_exception_ST(nb::handle symbol_table, nb::handle error_msgs) {
    raise_user_error({symbol_table.ptr(), error_msgs.ptr()});
}

void raise_exception_ue(nb::handle error_msgs) { raise_user_error({error_msgs.ptr()}); }

void raise_exception_ue_cm(nb::handle error_msgs, nb::handle current_module) {
    raise_user_error({error_msgs.ptr(), current_module.ptr()});
}

nb::object make_user_error(nb::module_& m) {
    nb::object name =
        host::steal(PyUnicode_FromFormat("%U.UserError", nb::getattr(m, "__name__").ptr()));
    nb::object cls = host::steal(PyErr_NewExceptionWithDoc(
        nb::str(name).c_str(), doc::UserError::doc, PyExc_Exception, nullptr));
    nb::object str_fn = nb::cpp_function(&user_error_str, nb::is_method(), nb::name("__str__"));
    host::check(PyObject_SetAttrString(cls.ptr(), "__str__", str_fn.ptr()));
    return cls;
}

}  // namespace

ZRV_MODULE(exceptions, m) {
    m.doc() = doc::module;
    nb::object cls;
    if (std::string_view(ZRV_SERVICE_PACKAGE) == "lib_py_parse")
        cls = make_user_error(m);
    else
        cls = nb::getattr(host::import("lib_py_parse.utils.exceptions"), "UserError");
    g_user_error.reset(nb::borrow(cls));
    m.attr("UserError") = cls;

    host::def(m, doc::raise_exception_msg, &raise_exception_msg, host::arg("s"), host::arg("index"),
              host::arg("message"));
    host::def(m, doc::raise_exception_ST, &raise_exception_ST, host::arg("symbol_table"),
              host::arg("error_msgs"));
    host::def(m, doc::raise_exception_ue, &raise_exception_ue, host::arg("error_msgs"));
    host::def(m, doc::raise_exception_ue_cm, &raise_exception_ue_cm, host::arg("error_msgs"),
              host::arg("current_module"));
}
