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
#include "host/calls.hpp"
#include "host/compat.hpp"
#include "host/doc.hpp"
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

// The module's namespace, where construction finds `threading` at call time
// (named for the module: the methods' receiver is `self`).
host::Module boxes{"lib_dsa.guarded_boxes"};
host::Key threading{"threading"};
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

nb::object field(nb::handle self, PyObject* name) { return host::getattr(self, name); }


// threading.Lock(), with `threading` found in the module's namespace now.
nb::object new_lock() { return host::call(boxes.attr(threading, key::Lock).ptr(), {}); }

// Runs `body()` under the lock that `self.mutex` holds now.
template <class Body>
nb::object guarded(nb::handle self, Body&& body) {
    return host::with_lock(self, key::mutex, body);
}

// ---- host list protocol ----------------------------------------------------

// obj.append(value)
void append(nb::handle obj, nb::handle value) {
    if (PyList_CheckExact(obj.ptr()))
        check(PyList_Append(obj.ptr(), value.ptr()));
    else
        host::call_method(obj.ptr(), key::append, {value.ptr()});
}

// obj.pop()
nb::object pop_last(nb::handle obj) {
    PyObject* list = obj.ptr();
    if (PyList_CheckExact(list) && PyList_GET_SIZE(list) > 0) {
        Py_ssize_t n = PyList_GET_SIZE(list);
        nb::object item = nb::borrow(PyList_GET_ITEM(list, n - 1));
        check(PyList_SetSlice(list, n - 1, n, nullptr));
        return item;
    }
    return host::call_method(list, key::pop);
}

// ---- threadable_queue --------------------------------------------------------

void queue_init(nb::handle self) {
    host::setattr(self, key::mutex, new_lock());
    host::setattr(self, key::in_buf, steal(PyList_New(0)));
    host::setattr(self, key::out_buf, steal(PyList_New(0)));
}

nb::object queue_size(nb::handle self) {
    return guarded(self, [&] {
        Py_ssize_t taken = host::length(field(self, key::in_buf));
        Py_ssize_t put = host::length(field(self, key::out_buf));
        // Each length is below 2**63, so the sum fits a size_t.
        return steal(PyLong_FromSize_t(static_cast<size_t>(taken) + static_cast<size_t>(put)));
    });
}

nb::object queue_push(nb::handle self, nb::handle value) {
    return guarded(self, [&] {
        append(field(self, key::out_buf), value);
        return host::bool_obj(true);
    });
}

// Takes from the end of in_buf; when in_buf is empty, first moves all of
// out_buf over, last element first, so the oldest element ends up last.
nb::object queue_poll(nb::handle self) {
    return guarded(self, [&]() -> nb::object {
        nb::object in_buf = field(self, key::in_buf);
        if (!host::truth(in_buf)) {
            nb::object out_buf = field(self, key::out_buf);
            while (host::truth(out_buf)) append(in_buf, pop_last(out_buf));
            if (!host::truth(in_buf)) return nb::none();
        }
        return pop_last(in_buf);
    });
}

// ---- threadable_hmap -----------------------------------------------------------

void hmap_init(nb::handle self) {
    host::setattr(self, key::mutex, new_lock());
    host::setattr(self, key::data_map, steal(PyDict_New()));
}

nb::object map_size(nb::handle self) {
    return guarded(self, [&] { return host::int_obj(host::length(field(self, key::data_map))); });
}

bool contains(nb::handle map, nb::handle key) {
    return check(PySequence_Contains(map.ptr(), key.ptr())) == 1;
}

nb::object hmap_get(nb::handle self, nb::handle key) {
    return guarded(self, [&]() -> nb::object {
        nb::object map = field(self, key::data_map);
        if (!contains(map, key)) return nb::none();
        return steal(PyObject_GetItem(map.ptr(), key.ptr()));
    });
}

nb::object hmap_set(nb::handle self, nb::handle key, nb::handle value) {
    return guarded(self, [&] {
        nb::object map = field(self, key::data_map);
        check(PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()));
        return host::bool_obj(true);
    });
}

nb::object hmap_remove(nb::handle self, nb::handle key) {
    return guarded(self, [&] {
        nb::object map = field(self, key::data_map);
        if (!contains(map, key)) return host::bool_obj(false);
        check(PyObject_DelItem(map.ptr(), key.ptr()));
        return host::bool_obj(true);
    });
}

// list(self.data_map): a dict's keys, a list's elements.
nb::object contents(nb::handle self) {
    return guarded(self, [&] { return steal(PySequence_List(field(self, key::data_map).ptr())); });
}

// ---- threadable_vec ------------------------------------------------------------

void vec_init(nb::handle self) {
    host::setattr(self, key::mutex, new_lock());
    host::setattr(self, key::data_map, steal(PyList_New(0)));
}

// The range test, by the host's comparisons in this order: `key >= len(slots)`
// is a miss, then `key < 0`. An exact int compares without host code, so its
// value is compared directly.
bool in_range(nb::handle slots, nb::handle key) {
    Py_ssize_t n = host::length(slots);
    if (PyLong_CheckExact(key.ptr())) {
        const host::IntValue v = host::read_int(key.ptr());
        return v.fits() && v.value >= 0 && v.value < n;
    }
    nb::object size = host::int_obj(n);
    if (check(PyObject_RichCompareBool(key.ptr(), size.ptr(), Py_GE))) return false;
    nb::object zero = host::int_obj(0);
    return !check(PyObject_RichCompareBool(key.ptr(), zero.ptr(), Py_LT));
}

nb::object vec_get(nb::handle self, nb::handle key) {
    return guarded(self, [&]() -> nb::object {
        nb::object slots = field(self, key::data_map);
        if (!in_range(slots, key)) return nb::none();
        return steal(PyObject_GetItem(slots.ptr(), key.ptr()));
    });
}

// slots[key] = value when key is in range: True; a miss: None.
nb::object store_slot(nb::handle self, nb::handle key, nb::handle value) {
    return guarded(self, [&]() -> nb::object {
        nb::object slots = field(self, key::data_map);
        if (!in_range(slots, key)) return nb::none();
        check(PyObject_SetItem(slots.ptr(), key.ptr(), value.ptr()));
        return host::bool_obj(true);
    });
}

nb::object vec_remove(nb::handle self, nb::handle key) { return store_slot(self, key, Py_None); }

}  // namespace

ZRV_MODULE(guarded_boxes, m) {
    m.doc() = doc::module;
    m.attr("threading") = host::import("threading");
    boxes.bind(m);

    namespace q = doc::threadable_queue;
    nb::class_<Queue> queue(m, "threadable_queue", q::doc, nb::dynamic_attr());
    host::def(queue, q::dunder_init, &queue_init);
    host::def(queue, q::size, &queue_size);
    host::def(queue, q::push, &queue_push, arg("value"));
    host::def(queue, q::poll, &queue_poll);

    namespace h = doc::threadable_hmap;
    nb::class_<HMap> hmap(m, "threadable_hmap", h::doc, nb::dynamic_attr());
    host::def(hmap, h::dunder_init, &hmap_init);
    host::def(hmap, h::size, &map_size);
    host::def(hmap, h::get, &hmap_get, arg("key"));
    host::def(hmap, h::set, &hmap_set, arg("key"), arg("value"));
    host::def(hmap, h::remove, &hmap_remove, arg("key"));
    host::def(hmap, h::keys, &contents);

    namespace v = doc::threadable_vec;
    nb::class_<Vec> vec(m, "threadable_vec", v::doc, nb::dynamic_attr());
    host::def(vec, v::dunder_init, &vec_init);
    host::def(vec, v::size, &map_size);
    host::def(vec, v::get, &vec_get, arg("key"));
    host::def(vec, v::set, &store_slot, arg("key"), arg("value"));
    host::def(vec, v::remove, &vec_remove, arg("key"));
    host::def(vec, v::keys, &contents);
}
