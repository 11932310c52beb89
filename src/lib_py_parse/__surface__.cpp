// The front-end package's empty module: importing it defines nothing.
#include <nanobind/nanobind.h>

#include "__surface___doc.hpp"

NB_MODULE(__surface__, m) {
    m.doc() = zrv::doc::module;
}
