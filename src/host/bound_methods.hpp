// Bound methods of our classes handed to the collector.
//
// A method taken from an instance (`obj.method` as a value) is a bound method
// of the binding library, made for the collector but, before nanobind 2.13,
// never handed to it: a cycle through one (`self.callback = self.method`)
// would never be freed. The patch here (bound_methods.cpp) makes the method
// descriptor of our binding domain track every bound method it makes. Our
// modules share that domain (NB_DOMAIN, set by zrv_add_module), so the types
// patched are ours alone: another extension bound with the same library keeps
// its own, untouched.
//
// From 2.13.0 the library tracks bound methods itself, and the patch is not
// built; that release no longer supports Python 3.8, which is why we stay
// on the older one.
#pragma once

#include <nanobind/nanobind.h>

#define ZRV_PATCH_BOUND_METHODS \
    (NB_VERSION_MAJOR < 2 || (NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR < 13))

namespace zrv::host {

#if ZRV_PATCH_BOUND_METHODS
// Patches the method type of the current binding domain, once per process:
// whichever of our modules loads first does it, and the others find the type
// patched already (by what it does, whatever image patched it).
void track_bound_methods();
#else
inline void track_bound_methods() {}
#endif

}  // namespace zrv::host
