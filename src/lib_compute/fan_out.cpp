// fan_out: a list of functions mapped over a list of argument lists with one
// host thread per item, the results handed to a reduce function.
//
// `temp_worker` is a host class made at import the way a class statement
// makes one, `type("temp_worker", (threading.Thread,), body)`, with a native
// `__init__` and `run` in its body: it is a real thread class, so `start`,
// `join`, thread names and the thread exception hook are the host's own, and a
// host program may subclass it like any other.
#include "fan_out_doc.hpp"
#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lock.hpp"
#include "host/objects.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;
using host::check;
using host::steal;

namespace {

// The module's namespace, where map_reduce finds `temp_worker` at call time
// (named for the module: the methods' receiver is `self`).
host::Module fan{"lib_compute.fan_out"};
host::Key temp_worker{"temp_worker"};
namespace key {
host::Key Thread{"Thread"};
host::Key init{"__init__"};
host::Key start{"start"};
host::Key join{"join"};
host::Key map_result_L1{"map_result_L1"};
host::Key thread_id{"thread_id"};
host::Key map_fxn{"map_fxn"};
host::Key args{"args"};
}  // namespace key

// The class whose methods are defined here, the class a `super()` in them
// refers to: made at import, held by the module.
host::Ref worker_class;

// ---- temp_worker ---------------------------------------------------------------

// super().__init__(), then the fields in order.
void worker_init(nb::handle self, nb::handle map_result_L1, nb::handle thread_id,
                 nb::handle map_fxn, nb::handle args) {
    nb::object base =
        host::call(reinterpret_cast<PyObject*>(&PySuper_Type), {worker_class.live(), self.ptr()});
    host::call_method(base.ptr(), key::init);
    host::setattr(self, key::map_result_L1, map_result_L1);
    host::setattr(self, key::thread_id, thread_id);
    host::setattr(self, key::map_fxn, map_fxn);
    host::setattr(self, key::args, args);
}

// self.map_result_L1[self.thread_id] = self.map_fxn(*self.args), evaluated in
// the host's order: the call first, then the target. No handler: an error ends
// the thread and reaches the host's thread exception hook.
void worker_run(nb::handle self) {
    nb::object fn = host::getattr(self, key::map_fxn);
    nb::object args = host::getattr(self, key::args);
    nb::object positional =
        PyTuple_CheckExact(args.ptr()) ? args : steal(PySequence_Tuple(args.ptr()));
    nb::object value = steal(PyObject_Call(fn.ptr(), positional.ptr(), nullptr));
    nb::object results = host::getattr(self, key::map_result_L1);
    nb::object key = host::getattr(self, key::thread_id);
    check(PyObject_SetItem(results.ptr(), key.ptr(), value.ptr()));
}

// ---- map_reduce ----------------------------------------------------------------

// Calls `method` on every worker, in index order, for the length that
// map_fxn_L1 has now.
void each_worker(nb::handle workers, nb::handle map_fxn_L1, PyObject* method) {
    Py_ssize_t n = host::length(map_fxn_L1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object worker = nb::borrow(check(PyList_GetItem(workers.ptr(), i)));
        host::call_method(worker.ptr(), method);
    }
}

nb::object map_reduce(nb::handle reduce_fxn, nb::handle map_fxn_L1, nb::handle map_args_L1) {
    nb::object results = steal(PyDict_New());
    nb::object workers = steal(PyList_New(0));
    Py_ssize_t n = host::length(map_fxn_L1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object worker_type = nb::borrow(fan.lookup(temp_worker));
        nb::object index = host::int_obj(i);
        nb::object fn = steal(PyObject_GetItem(map_fxn_L1.ptr(), index.ptr()));
        nb::object args = steal(PyObject_GetItem(map_args_L1.ptr(), index.ptr()));
        nb::object worker =
            host::call(worker_type.ptr(), {results.ptr(), index.ptr(), fn.ptr(), args.ptr()});
        check(PyList_Append(workers.ptr(), worker.ptr()));
    }
    each_worker(workers, map_fxn_L1, key::start);
    each_worker(workers, map_fxn_L1, key::join);
    host::call(reduce_fxn.ptr(), {results.ptr()});
    return nb::none();
}

// type(Thread)("temp_worker", (Thread,), body): the class statement's own
// steps. The methods are then bound with the class as their scope, which gives
// them their qualified names; the binding library refuses to put `run` on a
// class that would inherit the base's own `run` unless the name already holds
// one of its functions, so the body carries an unscoped `run` until then.
nb::object make_worker_class(nb::handle module, nb::handle threading) {
    namespace w = doc::temp_worker;
    nb::object thread = host::getattr(threading, key::Thread);
    nb::dict body;
    body["__module__"] = module.attr("__name__");
    body["__qualname__"] = "temp_worker";
    body["__doc__"] = w::doc;
    body["run"] = nb::cpp_function(&worker_run, nb::is_method(), nb::name(w::run.name));
    nb::object bases = steal(PyTuple_Pack(1, thread.ptr()));
    nb::object name = steal(PyUnicode_FromString("temp_worker"));
    nb::object cls = host::call(reinterpret_cast<PyObject*>(Py_TYPE(thread.ptr())),
                                {name.ptr(), bases.ptr(), body.ptr()});
    nb::cpp_function_def(&worker_init, nb::scope(cls), nb::name(w::dunder_init.name),
                         nb::is_method(), nb::sig(w::dunder_init.sig), w::dunder_init.text,
                         arg("map_result_L1"), arg("thread_id"), arg("map_fxn"), arg("args"));
    nb::cpp_function_def(&worker_run, nb::scope(cls), nb::name(w::run.name), nb::is_method(),
                         nb::sig(w::run.sig), w::run.text);
    return cls;
}

}  // namespace

ZRV_MODULE(fan_out, m) {
    nb::object threading = host::import("threading");
    m.attr("threading") = threading;
    fan.bind(m);

    nb::object worker = make_worker_class(m, threading);
    worker_class.reset(worker);
    m.attr("temp_worker") = worker;
    m.doc() = doc::module;
    host::def(m, doc::map_reduce, &map_reduce, arg("reduce_fxn"), arg("map_fxn_L1"),
              arg("map_args_L1"));
}
