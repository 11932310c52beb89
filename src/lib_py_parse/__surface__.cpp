// The front-end package's empty module: importing it defines nothing.
#include "host/module_init.hpp"

#include "__surface___doc.hpp"

ZRV_MODULE(__surface__, m) {
    m.doc() = zrv::doc::module;
}
