// pilot: the smallest module of the package, one function that answers 0.
#include "host/module_init.hpp"

ZRV_MODULE(pilot, m) {
    m.def("p1", []() { return 0; });
}
