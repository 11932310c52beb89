// Binding helpers shared by every module: the binding guard, host::def and
// arg; and ZRV_MODULE, which every module's init uses (host/module_init.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "host/doc.hpp"
#include "host/module_init.hpp"
#include "host/recursion.hpp"
#include "host/thread_exit.hpp"

namespace zrv::host {

// Every function we bind enters the recursion guard before its body runs. A
// body calls host code (a late-bound callee that may be patched, a
// constructor, a method found on an instance), and that code may call back
// into ours: entered at the binding, each such level counts against the
// recursion limit and checks the thread's C stack, so a cycle through host
// code raises RecursionError wherever it closes, and no body has to remember
// a guard of its own. Before that, the guard refuses a call from any
// interpreter but the main one (host/module_init.hpp).
struct BindingGuard {
    MainInterpreterOnly interpreter;
    RecursionGuard recursion;
};
// The binding guard for nanobind; pass it to any function made with
// nb::cpp_function, whose body goes behind host::entry too.
using reentry_guard = nanobind::call_guard<BindingGuard>;

// `scope.def(name, fn, extra...)` (a module or a class) with the signature
// and docstring of its stub (host/doc.hpp), behind the binding guard, its
// body behind host::entry, the backstop for a thread that the host ends
// inside it (host/thread_exit.hpp).
template <class Scope, class Fn, class... Extra>
void def(Scope& scope, const doc::Function& stub, Fn&& fn, const Extra&... extra) {
    scope.def(stub.name, host::entry(std::forward<Fn>(fn)), nanobind::sig(stub.sig), stub.text,
              reentry_guard(), extra...);
}

// A parameter that accepts any value, None included: conversion happens in
// the function body, through the host, so every value fails (or passes) the
// way the function itself says.
inline auto arg(const char* name) { return nanobind::arg(name).none(); }

}  // namespace zrv::host
