#include "host/with_open.hpp"

#include "host/exceptions.hpp"
#include "host/objects.hpp"

namespace zrv::host {

nb::object with_open(nb::handle open_fn, nb::handle path, nb::handle mode,
                     const std::function<nb::object(nb::handle)>& body) {
    nb::object manager = open_fn(path, mode);
    nb::object exit = manager.attr("__exit__");
    nb::object file = manager.attr("__enter__")();
    nb::object result;
    try {
        result = body(file);
    } catch (nb::python_error& error) {
        nb::object exception = take_exception(error);
        nb::object traceback = nb::steal(PyException_GetTraceback(exception.ptr()));
        // __exit__ runs while the body's error is being handled.
        nb::object swallowed = while_handling(exception, [&] {
            return exit(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))),
                        exception, traceback ? traceback : nb::none());
        });
        if (!truth(swallowed)) raise_exception(exception);
        return nb::none();  // a manager that swallows the error: the function falls off its end
    }
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

nb::object read_text(nb::handle open_fn, nb::handle path) {
    return with_open(open_fn, path, nb::str("r"),
                     [](nb::handle file) { return file.attr("read")(); });
}

}  // namespace zrv::host
