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
// objects. Two doors are shut. An init run for a sub-interpreter fails with
// an ImportError before the binding library's init runs: on 3.8 to 3.12 it
// runs in the sub-interpreter itself; 3.13 runs it in the main interpreter,
// on a thread state of its own made for it, where no Python frame is under
// way (every import of the main interpreter runs through importlib's frames),
// and the module it made there would be in no sys.modules while the
// functions read it; there the init answers with a definition that the
// sub-interpreter refuses itself as it creates the module (an isolated one
// with the interpreter's own ImportError), since an error raised in the main
// interpreter cannot be handed to an isolated one. A sub-interpreter that
// imports a module the main interpreter has loaded gets a copy of its
// namespace and runs no init, and every call of one of our functions,
// methods or constructors from it raises an ImportError naming the module
// before it touches anything: the check stands where every binding enters
// the recursion guard (host/bind.hpp, host/methods.hpp). On 3.8, whose
// collector is shared by all interpreters, that check also refuses a call
// from a finalizer of the main interpreter's objects that a collection in a
// sub-interpreter runs: nothing tells it from the sub-interpreter's own.
//
// An image makes one module. A second init in the same process is the same
// file met again: under the module's own name (sys.path spelling the folder
// another way, `site/.` or a symlink, after the module left sys.modules) it
// is an import again, answered as the interpreter answers one, with a new
// module object filled from the interpreter's copy of the first one's
// namespace (the def's m_copy, which this init leaves alone); under a second
// name (`number_codec` with its package's folder on sys.path) it fails with
// an ImportError naming the module made first and its file, and leaves that
// module as it was. A copy of the file loaded under any name is an image of
// its own, which would register the same types with the binding library a
// second time: its init fails with an ImportError naming both files before
// its body runs. Only a successful init counts: an init that failed may be
// tried again.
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

// What an import of the module `dotted_name` (made after `def`) meets before
// anything of its init runs.
struct InitDoor {
    bool run;          // the init may run: in the main interpreter, for it, first
    PyObject* module;  // otherwise the module of an import again, or null with the error set
};
InitDoor open_init(PyModuleDef* def, const char* dotted_name) noexcept;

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
        ::zrv::host::InitDoor door =                                                  \
            ::zrv::host::open_init(&zrv_module_def_##name, ZRV_DOTTED_NAME(name));     \
        if (!door.run) return door.module;                                           \
        ::nanobind::detail::init(NB_DOMAIN_STR);                                     \
        return ::zrv::host::init_module(&zrv_module_def_##name, #name,               \
                                        ZRV_DOTTED_NAME(name), zrv_module_body_##name); \
    }                                                                                \
    void zrv_module_body_##name(::nanobind::module_&(variable))
