#include "host/calls.hpp"

#include <algorithm>
#include <vector>

#include "host/compat.hpp"
#include "host/keys.hpp"

namespace zrv::host {

namespace {

// The argument vector of a vectorcall: the arguments after one free slot, which
// PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use (a bound method puts its
// self there), or which holds the owner of a method call.
class ArgVector {
public:
    ArgVector(PyObject* first, std::initializer_list<PyObject*> args) {
        if (args.size() + 1 > kInline) {
            heap_.resize(args.size() + 1);
            buf_ = heap_.data();
        }
        buf_[0] = first;
        std::copy(args.begin(), args.end(), buf_ + 1);
    }
    PyObject** data() { return buf_; }

private:
    static constexpr size_t kInline = 10;
    PyObject* inline_[kInline];
    std::vector<PyObject*> heap_;
    PyObject** buf_ = inline_;
};

size_t positional(std::initializer_list<PyObject*> args, PyObject* kwnames) {
    return args.size() - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
}

}  // namespace

nb::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
    return steal(vectorcall(fn, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

nb::object call_tuple(PyObject* fn, PyObject* args) {
    return steal(or_park([&] { return PyObject_Call(fn, args, nullptr); }));
}

nb::object call_method(PyObject* owner, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    ArgVector v(owner, args);
    const size_t nargsf = positional(args, kwnames) + 1;
    return steal(
        or_park([&] { return PyObject_VectorcallMethod(name, v.data(), nargsf, kwnames); }));
#else
    nb::object fn = steal(or_park([&] { return PyObject_GetAttr(owner, name); }));
    ArgVector v(nullptr, args);
    const size_t npos = positional(args, kwnames);
    return steal(
        vectorcall(fn.ptr(), v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
#endif
}

}  // namespace zrv::host
