// `with open_fn(path, mode) as f:` through the host's own `open` (or whatever
// a module binds under that name), with the `with` statement's semantics.
#pragma once

#include <functional>

#include "host/errors.hpp"

namespace zrv::host {

// `with open_fn(path, mode) as f: return body(f)`: the manager's __exit__ runs
// on the way out and gets the body's error, if any; an error of __exit__
// replaces the body's (which becomes its context); None when the manager
// swallows the body's error.
nb::object with_open(nb::handle open_fn, nb::handle path, nb::handle mode,
                     const std::function<nb::object(nb::handle)>& body);

// `with open_fn(path, "r") as f: return f.read()`.
nb::object read_text(nb::handle open_fn, nb::handle path);

}  // namespace zrv::host
