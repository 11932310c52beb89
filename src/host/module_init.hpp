// Every module's init: `ZRV_MODULE(name, m) { ... }` in place of NB_MODULE.
//
// The module it makes owns the references its native code keeps between
// calls (host/held.hpp): the interpreter traverses them through the module,
// and they are dropped when the module is cleared or freed. The module stays
// until the interpreter clears its index of modules, late in its
// finalization, since a second import of it shares its functions
// (host/module_keeper.hpp).
//
// Our modules run in the main interpreter only: the binding library keeps
// its state per module image for the whole process, and so does our code
// (host/held.hpp, host/bound_at_init.hpp), so a module used from a
// sub-interpreter would leave the main one working on the sub-interpreter's
// objects. Two doors are shut. An init that would run in a sub-interpreter
// fails with an ImportError before the binding library's init runs: that is
// what a sub-interpreter's import meets on 3.8 to 3.12 when the main
// interpreter has not loaded the module. A sub-interpreter that imports a
// module the main interpreter has loaded gets a copy of its namespace and
// runs no init; and on 3.13 a sub-interpreter that imports first gets one
// too (the interpreter runs the init in the main interpreter). Every call of
// one of our functions, methods or constructors from a sub-interpreter, then,
// raises an ImportError naming the module before it touches anything: the
// check stands where every binding enters the recursion guard (host/bind.hpp,
// host/methods.hpp).
//
// An image makes one module: a second init in the same process (the file
// imported under a second name, say `number_codec` with its package's folder
// on sys.path) fails with an ImportError naming the module already made from
// it and its file, and leaves that module as it was. A module removed from
// sys.modules and imported again under its own name runs no init: the
// interpreter makes it from a copy of the first one's namespace. Only a
// successful init counts: an init that failed may be tried again.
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

#include "host/compat.hpp"

namespace zrv::host {

using ModuleBody = void (*)(nanobind::module_&);

// Whether the init of the module `dotted_name` may run here: in the main
// interpreter, and not after an init of this image succeeded. Otherwise sets
// the ImportError that says why and returns false.
bool may_init(const char* dotted_name) noexcept;

// Makes the module `name` after `def` (static storage, filled here) and runs
// `body` on it: the new module, or null with the body's error set.
PyObject* init_module(PyModuleDef* def, const char* name, const char* dotted_name,
                      ModuleBody body) noexcept;

namespace detail {
// The main interpreter, as this image's first init found it.
inline PyInterpreterState* g_main_interpreter = nullptr;
}  // namespace detail

// Raises the ImportError of a call from an interpreter other than the main one.
[[noreturn]] void refuse_call();

// Where every binding is entered: admits a call from the main interpreter
// only, before anything else happens.
struct MainInterpreterOnly {
    MainInterpreterOnly() {
        if (current_interpreter() != detail::g_main_interpreter) [[unlikely]]
            refuse_call();
    }
};

}  // namespace zrv::host

// The package the build puts the module in (CMakeLists.txt), for the dotted
// name the module's errors give.
#ifdef ZRV_MODULE_PACKAGE
#define ZRV_DOTTED_NAME(name) ZRV_MODULE_PACKAGE "." #name
#else
#define ZRV_DOTTED_NAME(name) #name
#endif

// The name is expanded before it is pasted, so it may itself be a macro.
#define ZRV_MODULE(name, variable) ZRV_MODULE_EXPANDED(name, variable)
#define ZRV_MODULE_EXPANDED(name, variable)                                          \
    static PyModuleDef zrv_module_def_##name;                                        \
    static void zrv_module_body_##name(::nanobind::module_&);                        \
    NB_MODULE_IMPL(name) {                                                           \
        if (!::zrv::host::may_init(ZRV_DOTTED_NAME(name))) return nullptr;           \
        ::nanobind::detail::init(NB_DOMAIN_STR);                                     \
        return ::zrv::host::init_module(&zrv_module_def_##name, #name,               \
                                        ZRV_DOTTED_NAME(name), zrv_module_body_##name); \
    }                                                                                \
    void zrv_module_body_##name(::nanobind::module_&(variable))
