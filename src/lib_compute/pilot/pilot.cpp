// pilot: the smallest module of the package, one function that answers 0.
#include "host/bind.hpp"
#include "host/doc.hpp"
#include "host/ints.hpp"
#include "pilot_doc.hpp"

namespace nb = nanobind;
using namespace zrv;

namespace {

nb::object p1() {
    return host::int_obj(0);
}

}  // namespace

ZRV_MODULE(pilot, m) {
    m.doc() = doc::module;
    host::def(m, doc::p1, &p1);
}
