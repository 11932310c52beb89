// The module object an image's init made, kept for the functions it made
// (which every later import of the module shares) until the interpreter,
// finalizing, would have let it go (module_keeper.cpp says how).
#pragma once

#include <Python.h>

namespace zrv::host {

// The definition of a module of our own that holds no functions (the
// keeper's stand-in, a module made again from a copy of a namespace, the
// refusal a sub-interpreter meets).
inline PyModuleDef bare_module_def(const char* name, Py_ssize_t size,
                                   PyModuleDef_Slot* slots = nullptr, freefunc free = nullptr) {
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = nullptr,
        .m_size = size,
        .m_methods = nullptr,
        .m_slots = slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = free,
    };
}

// Keeps `module`, the module this image's init made.
void keep_module(PyObject* module);

// The module kept (borrowed), or null: before a successful init, and once
// the interpreter let it go.
PyObject* kept_module();

}  // namespace zrv::host
