// References that a module's native code keeps from one call to the next.
//
// Some objects are worth keeping between calls: the object a late-bound name
// was last found bound to (with the verdict on it), the namespaces a module
// reads, classes and methods made at load, modules imported for internal use.
// They live in static storage, of which every extension module has its own
// copy (each links host/ and core/ privately), and that module object owns
// them: its traverse visits them, so the collector sees every cycle that runs
// through them, and its clear and free drop them. The module object stays
// until the interpreter, while it finalizes, drops the copied namespaces of
// its modules and clears its index of them (even when a second import of the
// module, which shares its functions, took its place there), and goes in the
// collections that follow: nothing the functions hold goes while they can
// still be called, nothing is still held when the interpreter exits, and no
// C++ static destructor ever touches a Python object. (A module object that
// something else keeps beyond the end, such as the frame of a daemon thread
// still running, is never freed, and what it holds stays with it, as a Python
// module's state would.) ZRV_MODULE (host/module_init.hpp) gives every module
// these hooks.
//
// A holder must have static storage duration: it joins its module's list on
// its first hold and stays on it for good.
//
// Interned keys and tables of literals (str, int, tuples of names) are not
// held this way: they reach nothing else, and code keeps their addresses for
// identity tests, so they stay for the process lifetime.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

class Holder {
public:
    constexpr Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Visits every reference held: the module's traverse.
    virtual int traverse(visitproc visit, void* arg) = 0;
    // Drops every reference held: the module's clear and free. Takes each out
    // before releasing it, since a release may run code that holds anew.
    virtual void clear() = 0;

protected:
    ~Holder() = default;
    // Joins the module's holders; called before the first reference is taken.
    void enlist() {
        if (!listed_) enlist_now();
    }

private:
    void enlist_now();
    friend int traverse_held(visitproc visit, void* arg);
    friend void clear_held();

    Holder* next_ = nullptr;
    bool listed_ = false;
};

// One strong reference (or none). Reads as the object it holds.
class Ref final : public Holder {
public:
    constexpr Ref() = default;

    PyObject* get() const { return obj_; }
    operator PyObject*() const { return obj_; }  // NOLINT: a reference reads as its object
    operator nb::handle() const { return obj_; }  // NOLINT

    // The object held, or a RuntimeError once the module has let go of it:
    // only code that runs while the interpreter tears the module down can
    // find it gone.
    PyObject* live() const {
        if (!obj_) raise(PyExc_RuntimeError, "the module that held this object has been freed");
        return obj_;
    }

    // Holds `obj` (a new reference, taken over; null for none) in place of
    // what was held.
    void reset(PyObject* obj);
    void reset(nb::object obj) { reset(obj.release().ptr()); }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(obj_);
        return 0;
    }
    void clear() override { Py_CLEAR(obj_); }

private:
    PyObject* obj_ = nullptr;
};

// Whether the module of this image still takes references to hold: from its
// init until its free. A cache that runs later (from a destructor the
// interpreter calls while it finalizes) works uncached instead.
bool holding();

// The module's traverse and clear over all the holders of this image.
int traverse_held(visitproc visit, void* arg);
void clear_held();
// Marks the start (the module's init) and the end (its free) of holding.
void open_held();
void close_held();

}  // namespace zrv::host
