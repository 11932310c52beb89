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
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/protocol.hpp"
#include "host/text.hpp"

namespace nb = nanobind;
using namespace zrv;

namespace {

host::Ref user_error;  // held by the module
namespace key {
host::Key args{"args"};
}  // namespace key

// Whether `o` is a list or tuple (subclasses included) of str only, its
// items read as stored.
template <typename Seq>
bool all_text(const Seq& seq) {
    for (size_t i = 0; i < seq.size(); ++i)
        if (!nb::isinstance<nb::str>(seq[i])) return false;
    return true;
}
bool is_text_lines(nb::handle o) {
    if (nb::isinstance<nb::list>(o)) return all_text(nb::borrow<nb::list>(o));
    if (nb::isinstance<nb::tuple>(o)) return all_text(nb::borrow<nb::tuple>(o));
    return false;
}

// A message or a list of message lines, one line each.
nb::object render_lines(nb::handle o) {
    if (is_text_lines(o)) return host::join("\n", o);
    return host::str(o);
}

// The stretch of `text` around `pos`, with a caret under that position.
nb::object render_position(nb::handle text, nb::handle message, nb::handle pos) {
    const host::Text t(text);
    const Py_ssize_t n = t.size();
    // A position beyond the machine word marks the end of the text.
    const host::IntValue at = host::read_int(pos.ptr());
    Py_ssize_t p = at.fits() ? static_cast<Py_ssize_t>(at.value) : n;
    p = std::max<Py_ssize_t>(0, std::min(p, n));
    // At most 60 characters before the position and 20 after, within its line.
    Py_ssize_t begin = p, end = p;
    while (begin > 0 && p - begin < 60 && t.cp(begin - 1) != '\n') --begin;
    while (end < n && end - p < 20 && t.cp(end) != '\n') ++end;
    std::string caret(static_cast<size_t>(p - begin), ' ');
    caret += '^';
    return host::concat({host::str(message), " at position ", host::str(pos), ":\n    ",
                         t.slice(begin, end), "\n    ", caret.c_str()});
}

// UserError.__str__: what the service was given, readably.
//   (text, position, message)  -> the message and the line it points into
//   (symbol_table, message)    -> the message or its lines
//   (lines,)                   -> the lines
//   (lines, module)            -> the module, then the lines
nb::object user_error_str(nb::handle self) {
    nb::object args = host::getattr(self, key::args);
    if (!nb::isinstance<nb::tuple>(args)) return host::str(args);
    nb::tuple a = nb::borrow<nb::tuple>(args);
    const size_t n = a.size();
    if (n == 3 && nb::isinstance<nb::str>(a[0]) && nb::isinstance<nb::int_>(a[1]))
        return render_position(a[0], a[2], a[1]);
    if (n == 2 && is_text_lines(a[0]) && nb::isinstance<nb::str>(a[1]))
        return host::concat({"in module ", host::str(a[1]), ":\n", render_lines(a[0])});
    if (n == 2) return render_lines(a[1]);
    if (n == 1) return render_lines(a[0]);
    return host::str(args);
}

[[noreturn]] void raise_user_error(std::initializer_list<PyObject*> args) {
    nb::object exc = host::call(user_error.live(), args);
    PyErr_SetObject(user_error, exc.ptr());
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
    nb::object module_name = m.attr("__name__");
    nb::str name(host::concat({module_name, ".UserError"}));
    nb::object cls = host::steal(
        PyErr_NewExceptionWithDoc(name.c_str(), doc::UserError::doc, PyExc_Exception, nullptr));
    cls.attr("__str__") = nb::cpp_function(host::entry(&user_error_str), nb::is_method(),
                                           nb::name("__str__"), host::reentry_guard());
    return cls;
}

}  // namespace

ZRV_MODULE(exceptions, m) {
    m.doc() = doc::module;
    nb::object cls;
    if (std::string_view(ZRV_SERVICE_PACKAGE) == "lib_py_parse")
        cls = make_user_error(m);
    else
        cls = host::import("lib_py_parse.utils.exceptions").attr("UserError");
    user_error.reset(nb::borrow(cls));
    m.attr("UserError") = cls;

    host::def(m, doc::raise_exception_msg, &raise_exception_msg, host::arg("s"), host::arg("index"),
              host::arg("message"));
    host::def(m, doc::raise_exception_ST, &raise_exception_ST, host::arg("symbol_table"),
              host::arg("error_msgs"));
    host::def(m, doc::raise_exception_ue, &raise_exception_ue, host::arg("error_msgs"));
    host::def(m, doc::raise_exception_ue_cm, &raise_exception_ue_cm, host::arg("error_msgs"),
              host::arg("current_module"));
}
