// The front-end package's empty module: importing it defines nothing.
#include <nanobind/nanobind.h>

NB_MODULE(__surface__, m) { (void)m; }
