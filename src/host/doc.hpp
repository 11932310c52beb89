// Signatures and docstrings for the bindings, written in each module's stub.
//
// The build turns the `.pyi` stub beside a module into a header of
// `doc::Function` entries (scripts/stub_docs.py); a module includes it and
// binds each function with its entry, so help(), the argument errors and
// the stub say the same thing:
//
//     #include "web_harvest_doc.hpp"
//     host::def(m, doc::read_website, &read_website, arg("url"));
//     host::def(cls, doc::threadable_queue::push, &queue_push, arg("value"));
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "host/module_init.hpp"
#include "host/recursion.hpp"

namespace zrv::doc {

// One function or method: its name, its signature line as the stub writes it
// ("def name(params) -> result") and its docstring.
struct Function {
    const char* name;
    const char* sig;
    const char* text;
};

}  // namespace zrv::doc

namespace zrv::host {

// Every function we bind enters the recursion guard before its body runs. A
// body calls host code (a late-bound callee that may be patched, a
// constructor, a method found on an instance), and that code may call back
// into ours: entered at the binding, each such level counts against the
// recursion limit and checks the thread's C stack, so a cycle through host
// code raises RecursionError wherever it closes, and no body has to remember
// a guard of its own. Before that, the entry refuses a call from any
// interpreter but the main one (host/module_init.hpp).
struct BindingEntry {
    MainInterpreterOnly interpreter;
    RecursionGuard recursion;
};
// The entry as a guard; pass it to any function made with nb::cpp_function.
using reentry_guard = nanobind::call_guard<BindingEntry>;

// `scope.def(name, fn, extra...)` (a module or a class) with the entry's
// signature and docstring, behind the recursion guard.
template <class Scope, class Fn, class... Extra>
void def(Scope& scope, const doc::Function& entry, Fn&& fn, const Extra&... extra) {
    scope.def(entry.name, std::forward<Fn>(fn), nanobind::sig(entry.sig), entry.text,
              reentry_guard(), extra...);
}

}  // namespace zrv::host
