#include "host/with_open.hpp"

#include "host/calls.hpp"
#include "host/exceptions.hpp"
#include "host/keys.hpp"
#include "host/objects.hpp"

namespace zrv::host {

namespace {
Key enter_name{"__enter__"};
Key exit_name{"__exit__"};
Key read_name{"read"};
}  // namespace

nb::object with_open(nb::handle open_fn, nb::handle path, nb::handle mode,
                     const std::function<nb::object(nb::handle)>& body) {
    nb::object manager = call(open_fn.ptr(), {path.ptr(), mode.ptr()});
    nb::object exit = host::getattr(manager, exit_name);
    nb::object file = call(host::getattr(manager, enter_name).ptr(), {});
    nb::object result, exception;
    try {
        result = body(file);
    } catch (nb::python_error& error) {
        exception = take_exception(error);
    }
    if (!exception) {
        call(exit.ptr(), {Py_None, Py_None, Py_None});
        return result;
    }
    // __exit__ runs while the body's error is being handled (outside the C++
    // handler, where a thread ended in it is parked as anywhere else).
    nb::object traceback = nb::steal(PyException_GetTraceback(exception.ptr()));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()));
    nb::object swallowed = while_handling(exception, [&] {
        return call(exit.ptr(), {type, exception.ptr(), traceback ? traceback.ptr() : Py_None});
    });
    if (!truth(swallowed)) raise_exception(exception);
    return nb::none();  // a manager that swallows the error: the function falls off its end
}

nb::object read_text(nb::handle open_fn, nb::handle path) {
    return with_open(open_fn, path, nb::str("r"),
                     [](nb::handle file) { return call_method(file.ptr(), read_name); });
}

}  // namespace zrv::host
