#include "host/held.hpp"

namespace zrv::host {

namespace {

// This image's holders, the last enlisted first, and whether its module is
// between its init and its free.
Holder* g_holders = nullptr;
bool g_holding = false;

}  // namespace

void Holder::enlist_now() {
    next_ = g_holders;
    g_holders = this;
    listed_ = true;
}

void Ref::reset(PyObject* obj) {
    enlist();
    // Swapped in before the old one goes: its release may run code that reads this.
    PyObject* old = obj_;
    obj_ = obj;
    Py_XDECREF(old);
}

bool holding() { return g_holding; }

int traverse_held(visitproc visit, void* arg) {
    for (Holder* h = g_holders; h; h = h->next_)
        if (int failed = h->traverse(visit, arg)) return failed;
    return 0;
}

void clear_held() {
    for (Holder* h = g_holders; h; h = h->next_) h->clear();
}

void open_held() { g_holding = true; }

void close_held() { g_holding = false; }

}  // namespace zrv::host
