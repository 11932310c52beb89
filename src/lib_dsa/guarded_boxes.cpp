// guarded_boxes: a FIFO queue, a hash map and a vector of slots that host
// threads share, each operation indivisible under the instance's own lock.
//
// The classes keep their state in ordinary instance attributes. Every
// operation reads `mutex` and then, under that lock, the content fields from
// the instance when it runs, so host code may replace any of them and the
// next operation works on the new object. The contents are driven through the
// host's own protocols (len, truth, append, pop, `in`, [], del, iteration),
// so host key equality and comparisons decide the answers; where an object is
// exactly a list, the list calls that the protocol would reach are made
// directly.
#include "guarded_boxes_doc.hpp"
#include "host/bind.hpp"
#include "host/doc.hpp"
#include "host/fields.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lock.hpp"
#include "host/objects.hpp"
#include "host/protocol.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;
using host::check;

namespace {

// The module's namespace, where construction finds `threading` at call time.
host::Module ns{"lib_dsa.guarded_boxes"};
host::Key g_threading{"threading"};
namespace key {
host::Key Lock{"Lock"};
host::Key mutex{"mutex"};
host::Key in_buf{"in_buf"};
host::Key out_buf{"out_buf"};
host::Key data_map{"data_map"};
host::Key append{"append"};
host::Key pop{"pop"};
}  // namespace key

// The classes keep no C++ state: everything lives in the instance's __dict__,
// and `__init__` is an ordinary method that sets the fields (so calling it
// again starts them afresh, as with any host class).
struct Queue {};
struct HMap {};
struct Vec {};

// Each class's fields, read from and written to the instance when used.
host::Fields queue_fields;
host::Fields hmap_fields;
host::Fields vec_fields;

// threading.Lock(), with `threading` found in the module's namespace now.
nb::object new_lock() {
    return host::call(ns.attr(g_threading, key::Lock).ptr(), {});
}

// Runs `body()` under the lock that `self.mutex` holds now, let go on every
// way out as a `with` block lets it go.
template <class Body>
nb::object guarded(host::Fields& fields, nb::handle self, Body&& body) {
    return host::with_lock(fields.get(self, key::mutex), body);
}

// ---- host list protocol ----------------------------------------------------

// obj.append(value)
void append(nb::handle obj, nb::handle value) {
    if (PyList_CheckExact(obj.ptr()))
        nb::borrow<nb::list>(obj).append(value);
    else
        host::call_method(obj.ptr(), key::append, {value.ptr()});
}

// obj.pop(); an exact list is cut in place (the queue's refill loop).
nb::object pop_last(nb::handle obj) {
    PyObject* list = obj.ptr();
    if (PyList_CheckExact(list) && PyList_GET_SIZE(list) > 0) {
        Py_ssize_t n = PyList_GET_SIZE(list);
        nb::object item = nb::borrow(PyList_GET_ITEM(list, n - 1));
        check(PyList_SetSlice(list, n - 1, n, nullptr));
        return item;
    }
    return host::call_method(obj.ptr(), key::pop);
}

// ---- threadable_queue --------------------------------------------------------

void queue_init(nb::handle self) {
    queue_fields.set(self, key::mutex, new_lock());
    queue_fields.set(self, key::in_buf, nb::list());
    queue_fields.set(self, key::out_buf, nb::list());
}

nb::object queue_size(nb::handle self) {
    return guarded(queue_fields, self, [&] {
        size_t taken = host::len(queue_fields.get(self, key::in_buf));
        size_t put = host::len(queue_fields.get(self, key::out_buf));
        return nb::int_(taken + put);
    });
}

nb::object queue_push(nb::handle self, nb::handle value) {
    return guarded(queue_fields, self, [&] {
        append(queue_fields.get(self, key::out_buf), value);
        return nb::bool_(true);
    });
}

// Takes from the end of in_buf; when in_buf is empty, first moves all of
// out_buf over, last element first, so the oldest element ends up last.
nb::object queue_poll(nb::handle self) {
    return guarded(queue_fields, self, [&]() -> nb::object {
        nb::object in_buf = queue_fields.get(self, key::in_buf);
        if (!host::truth(in_buf)) {
            nb::object out_buf = queue_fields.get(self, key::out_buf);
            while (host::truth(out_buf)) append(in_buf, pop_last(out_buf));
            if (!host::truth(in_buf)) return nb::none();
        }
        return pop_last(in_buf);
    });
}

// ---- threadable_hmap and threadable_vec: shared ----------------------------------

// Both classes keep their contents in `data_map`; each binds these bodies
// with its own fields.

// len(self.data_map)
template <host::Fields& fields>
nb::object map_size(nb::handle self) {
    return guarded(fields, self,
                   [&] { return nb::int_(host::len(fields.get(self, key::data_map))); });
}

// list(self.data_map): a dict's keys, a list's elements.
template <host::Fields& fields>
nb::object contents(nb::handle self) {
    return guarded(fields, self, [&] {
        return host::py(PySequence_List, fields.get(self, key::data_map).ptr());
    });
}

// ---- threadable_hmap -----------------------------------------------------------

void hmap_init(nb::handle self) {
    hmap_fields.set(self, key::mutex, new_lock());
    hmap_fields.set(self, key::data_map, nb::dict());
}

nb::object hmap_get(nb::handle self, nb::handle key) {
    return guarded(hmap_fields, self, [&]() -> nb::object {
        nb::object map = hmap_fields.get(self, key::data_map);
        if (!host::contains(map, key)) return nb::none();
        return host::getitem(map, key);
    });
}

nb::object hmap_set(nb::handle self, nb::handle key, nb::handle value) {
    return guarded(hmap_fields, self, [&] {
        nb::object map = hmap_fields.get(self, key::data_map);
        host::setitem(map, key, value);
        return nb::bool_(true);
    });
}

nb::object hmap_remove(nb::handle self, nb::handle key) {
    return guarded(hmap_fields, self, [&] {
        nb::object map = hmap_fields.get(self, key::data_map);
        if (!host::contains(map, key)) return nb::bool_(false);
        host::py_int(PyObject_DelItem, map.ptr(), key.ptr());
        return nb::bool_(true);
    });
}

// ---- threadable_vec ------------------------------------------------------------

void vec_init(nb::handle self) {
    vec_fields.set(self, key::mutex, new_lock());
    vec_fields.set(self, key::data_map, nb::list());
}

// The range test, by the host's comparisons in this order: `key >= len(slots)`
// is a miss, then `key < 0`. An exact int compares without host code, so its
// value is compared directly.
bool in_range(nb::handle slots, nb::handle key) {
    const size_t n = host::len(slots);
    if (PyLong_CheckExact(key.ptr())) {
        const host::IntValue v = host::read_int(key.ptr());
        return v.fits() && v.value >= 0 && static_cast<size_t>(v.value) < n;
    }
    if (host::compare(key, nb::int_(n), Py_GE)) return false;
    return !host::compare(key, nb::int_(0), Py_LT);
}

nb::object vec_get(nb::handle self, nb::handle key) {
    return guarded(vec_fields, self, [&]() -> nb::object {
        nb::object slots = vec_fields.get(self, key::data_map);
        if (!in_range(slots, key)) return nb::none();
        return host::getitem(slots, key);
    });
}

// slots[key] = value when key is in range: True; a miss: None.
nb::object store_slot(nb::handle self, nb::handle key, nb::handle value) {
    return guarded(vec_fields, self, [&]() -> nb::object {
        nb::object slots = vec_fields.get(self, key::data_map);
        if (!in_range(slots, key)) return nb::none();
        host::setitem(slots, key, value);
        return nb::bool_(true);
    });
}

nb::object vec_remove(nb::handle self, nb::handle key) {
    return store_slot(self, key, nb::none());
}

}  // namespace

ZRV_MODULE(guarded_boxes, m) {
    m.attr("threading") = host::import("threading");
    ns.bind(m);

    m.doc() = doc::module;

    namespace q = doc::threadable_queue;
    nb::class_<Queue> queue(m, "threadable_queue", q::doc, nb::dynamic_attr());
    queue_fields.names({key::mutex, key::in_buf, key::out_buf});
    host::def(queue, q::dunder_init, &queue_init);
    host::def(queue, q::size, &queue_size);
    host::def(queue, q::push, &queue_push, arg("value"));
    host::def(queue, q::poll, &queue_poll);

    namespace h = doc::threadable_hmap;
    nb::class_<HMap> hmap(m, "threadable_hmap", h::doc, nb::dynamic_attr());
    hmap_fields.names({key::mutex, key::data_map});
    host::def(hmap, h::dunder_init, &hmap_init);
    host::def(hmap, h::size, &map_size<hmap_fields>);
    host::def(hmap, h::get, &hmap_get, arg("key"));
    host::def(hmap, h::set, &hmap_set, arg("key"), arg("value"));
    host::def(hmap, h::remove, &hmap_remove, arg("key"));
    host::def(hmap, h::keys, &contents<hmap_fields>);

    namespace v = doc::threadable_vec;
    nb::class_<Vec> vec(m, "threadable_vec", v::doc, nb::dynamic_attr());
    vec_fields.names({key::mutex, key::data_map});
    host::def(vec, v::dunder_init, &vec_init);
    host::def(vec, v::size, &map_size<vec_fields>);
    host::def(vec, v::get, &vec_get, arg("key"));
    host::def(vec, v::set, &store_slot, arg("key"), arg("value"));
    host::def(vec, v::remove, &vec_remove, arg("key"));
    host::def(vec, v::keys, &contents<vec_fields>);
}
