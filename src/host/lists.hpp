// Host lists built as Python code builds them: appended to, made from a
// comprehension, or written out item by item.
#pragma once

#include <initializer_list>

#include "host/errors.hpp"
#include "host/protocol.hpp"

namespace zrv::host {

// `list.append(item)` on a host list.
inline void append(nb::handle list, nb::handle item) {
    check(PyList_Append(list.ptr(), item.ptr()));
}

// `[f(item) for item in items]`.
template <class F>
nb::object map_items(nb::handle items, F f) {
    nb::object out = steal(PyList_New(0));
    for_each(items, [&](nb::handle item) { append(out, f(item)); });
    return out;
}

// `[a, b, ...]`: a new host list of the items given.
inline nb::object text_list(std::initializer_list<nb::handle> items) {
    nb::object list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    for (nb::handle item : items)
        PyList_SET_ITEM(list.ptr(), k++, nb::borrow(item).release().ptr());
    return list;
}

}  // namespace zrv::host
