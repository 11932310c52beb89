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
#include "host/doc.hpp"
#include "host/fields.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/protocol.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

// The module's namespace, where map_reduce finds `temp_worker` at call time.
host::Module ns{"lib_compute.fan_out"};
host::Key g_temp_worker{"temp_worker"};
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

// The worker keeps its state in its __dict__; the class object itself is
// made by calling the base's metaclass, so the tag only names it for binding.
struct TempWorker {};
host::Fields temp_worker_fields;

// The class whose methods are defined here, the class a `super()` in them
// refers to: made at import, held by the module.
host::Ref worker_class;

// ---- temp_worker ---------------------------------------------------------------

// super().__init__(), then the fields in order.
void worker_init(nb::handle self, nb::handle map_result_L1, nb::handle thread_id,
                 nb::handle map_fxn, nb::handle args) {
    PyObject* super_type = reinterpret_cast<PyObject*>(&PySuper_Type);
    nb::object base = host::call(super_type, {worker_class.live(), self.ptr()});
    host::call_method(base.ptr(), key::init);
    temp_worker_fields.set(self, key::map_result_L1, map_result_L1);
    temp_worker_fields.set(self, key::thread_id, thread_id);
    temp_worker_fields.set(self, key::map_fxn, map_fxn);
    temp_worker_fields.set(self, key::args, args);
}

// self.map_result_L1[self.thread_id] = self.map_fxn(*self.args), evaluated in
// the host's order: the call first, then the target. No handler: an error ends
// the thread and reaches the host's thread exception hook.
void worker_run(nb::handle self) {
    nb::object fn = temp_worker_fields.get(self, key::map_fxn);
    nb::object positional = host::tuple(temp_worker_fields.get(self, key::args));  // as `*` takes
    nb::object value = host::call_tuple(fn.ptr(), positional.ptr());
    nb::object results = temp_worker_fields.get(self, key::map_result_L1);
    host::setitem(results, temp_worker_fields.get(self, key::thread_id), value);
}

// ---- map_reduce ----------------------------------------------------------------

// Calls `method` on every worker, in index order, for the length that
// map_fxn_L1 has now. Through the host's calls, like every call here that may
// wait (a join, a map or reduce function), so that a daemon thread ended
// while it waits is parked at the call (host/thread_exit.hpp).
void each_worker(nb::handle workers, nb::handle map_fxn_L1, host::Key& method) {
    const Py_ssize_t n = host::len(map_fxn_L1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object worker = workers[i];  // our own list
        host::call_method(worker.ptr(), method);
    }
}

nb::object map_reduce(nb::handle reduce_fxn, nb::handle map_fxn_L1, nb::handle map_args_L1) {
    nb::dict results;
    nb::list workers;
    const Py_ssize_t n = host::len(map_fxn_L1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object worker_type = host::global(ns, g_temp_worker);
        nb::object index = host::int_obj(i);
        nb::object fn = host::getitem(map_fxn_L1, index);
        nb::object args = host::getitem(map_args_L1, index);
        workers.append(
            host::call(worker_type.ptr(), {results.ptr(), index.ptr(), fn.ptr(), args.ptr()}));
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
    nb::object thread = host::module_attr(threading.ptr(), key::Thread);
    nb::dict body;
    body["__module__"] = module.attr("__name__");
    body["__qualname__"] = "temp_worker";
    body["__doc__"] = w::doc;
    body["run"] = nb::cpp_function(host::entry(&worker_run), nb::is_method(), nb::name(w::run.name),
                                   host::reentry_guard());
    nb::object name = nb::str("temp_worker");
    nb::object bases = nb::make_tuple(thread);
    auto cls = nb::borrow<nb::class_<TempWorker>>(
        host::call(thread.type().ptr(), {name.ptr(), bases.ptr(), body.ptr()}));
    host::def(cls, w::dunder_init, &worker_init, arg("map_result_L1"), arg("thread_id"),
              arg("map_fxn"), arg("args"));
    host::def(cls, w::run, &worker_run);
    return cls;
}

}  // namespace

ZRV_MODULE(fan_out, m) {
    nb::object threading = host::import("threading");
    m.attr("threading") = threading;
    ns.bind(m);

    m.doc() = doc::module;
    temp_worker_fields.names({key::map_result_L1, key::thread_id, key::map_fxn, key::args});
    nb::object worker = make_worker_class(m, threading);
    worker_class.reset(worker);
    m.attr("temp_worker") = worker;
    host::def(m, doc::map_reduce, &map_reduce, arg("reduce_fxn"), arg("map_fxn_L1"),
              arg("map_args_L1"));
}
