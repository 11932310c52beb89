// Signatures and docstrings for the bindings, written in each module's stub.
//
// The build turns the `.pyi` stub beside a module into a header of
// `doc::Function` texts (scripts/stub_docs.py); a module includes it and
// binds each function with its stub's text (host::def, host::def_method: see
// host/bind.hpp, host/methods.hpp), so `__doc__`, the signature the argument
// errors give and the stub say the same thing. help() shows the text for a
// module's function and for a method looked up on its class
// (`help(pair_store.kv_store.set)`); on a method looked up on an instance it
// shows the binding library's page of its bound-method type instead:
//
//     #include "web_harvest_doc.hpp"
//     host::def(m, doc::read_website, &read_website, arg("url"));
//     host::def(cls, doc::threadable_queue::push, &queue_push, arg("value"));
#pragma once

namespace zrv::doc {

// One function or method: its name, its signature line as the stub writes it
// ("def name(params) -> result") and its docstring.
struct Function {
    const char* name;
    const char* sig;
    const char* text;
};

}  // namespace zrv::doc
