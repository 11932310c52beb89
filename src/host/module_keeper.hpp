// The module object an image's init made, kept for the functions it made
// (which every later import of the module shares) until the interpreter,
// finalizing, would have let it go (module_keeper.cpp says how).
#pragma once

#include <Python.h>

namespace zrv::host {

// Keeps `module`, the module this image's init made.
void keep_module(PyObject* module);

// The module kept (borrowed), or null: before a successful init, and once
// the interpreter let it go.
PyObject* kept_module();

}  // namespace zrv::host
