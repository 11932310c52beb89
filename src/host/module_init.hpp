// Every module's init: `ZRV_MODULE(name, m) { ... }` in place of NB_MODULE.
//
// The module it makes owns the references its native code keeps between
// calls (host/held.hpp): the interpreter traverses them through the module,
// and they are dropped when the module is cleared or freed. The module stays
// until the interpreter clears its index of modules, late in its
// finalization, since a second import of it shares its functions (see
// keep_module).
//
// Our modules load in the main interpreter only: the binding library keeps
// its state per module image for the whole process, so an init run in a
// sub-interpreter would leave the main one working on the sub-interpreter's
// objects. There the import fails with an ImportError before the library's
// init runs. (A sub-interpreter that imports a module the main interpreter
// has loaded already gets a copy of its namespace and runs no init.)
//
// An init that fails fails with the error it raised, as a Python module's
// body would: an import inside it that cannot find its module raises that
// ModuleNotFoundError, with its `name`, its traceback and its class, where
// NB_MODULE would fold every error into an ImportError carrying the old
// error's text. When the missing module comes with one of the distribution's
// optional dependency groups, a note (3.11 and newer) names the group and
// the command that installs it.
#pragma once

#include <nanobind/nanobind.h>

namespace zrv::host {

using ModuleBody = void (*)(nanobind::module_&);

// True in the main interpreter; elsewhere sets an ImportError naming the
// module and returns false.
bool in_main_interpreter(const char* name) noexcept;

// Makes the module `name` after `def` (static storage, filled here) and runs
// `body` on it: the new module, or null with the body's error set.
PyObject* init_module(PyModuleDef* def, const char* name, ModuleBody body) noexcept;

}  // namespace zrv::host

// The name is expanded before it is pasted, so it may itself be a macro.
#define ZRV_MODULE(name, variable) ZRV_MODULE_EXPANDED(name, variable)
#define ZRV_MODULE_EXPANDED(name, variable)                                                     \
    static PyModuleDef zrv_module_def_##name;                                                   \
    static void zrv_module_body_##name(::nanobind::module_&);                                   \
    NB_MODULE_IMPL(name) {                                                                      \
        if (!::zrv::host::in_main_interpreter(#name)) return nullptr;                           \
        ::nanobind::detail::init(NB_DOMAIN_STR);                                                \
        return ::zrv::host::init_module(&zrv_module_def_##name, #name, zrv_module_body_##name); \
    }                                                                                           \
    void zrv_module_body_##name(::nanobind::module_&(variable))
