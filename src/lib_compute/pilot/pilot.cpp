// pilot: the smallest module of the package, one function that answers 0.
#include "host/module_init.hpp"

#include "pilot_doc.hpp"

using namespace zrv;

ZRV_MODULE(pilot, m) {
    m.doc() = doc::module;
    host::def(m, doc::p1, []() { return 0; });
}
