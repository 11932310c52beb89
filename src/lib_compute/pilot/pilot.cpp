// pilot: the smallest module of the package, one function that answers 0.
#include <nanobind/nanobind.h>

NB_MODULE(pilot, m) {
    m.def("p1", []() { return 0; });
}
