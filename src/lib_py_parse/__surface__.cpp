// The front-end package's empty module: importing it defines nothing.
#include "host/module_init.hpp"

ZRV_MODULE(__surface__, m) { (void)m; }
