// What a module's image binds when its module's init has run its imports.
//
// Everything native code keeps between calls and reads from another module
// is bound once, in the main interpreter, at the init of the module whose
// image holds it: the namespaces of our other modules that the bodies linked
// into this image read (host::Module), and host functions kept for a fast
// road (number_codec's pack and unpack, the host's lock type). Nothing is
// bound on first use, so neither the interpreter that happens to call first
// (a sub-interpreter given a copy of a module's namespace) nor the state of
// sys.modules at that moment (a purge) decides what the functions read, and
// a first call while the interpreter finalizes, when it can import nothing
// any more, finds everything in place.
//
// Each binding reads only what is loaded already: no init imports anything
// for it, so no import cycle can start here. Another module's namespace is
// the one its own functions read: that of the first module object made under
// its name, whoever imported it (this module's imports, or the script before
// them), which a later import of the module (from a copy of that namespace,
// after it left sys.modules) shares its functions with. Every first init of
// one of our modules records its module object for this, in the main
// interpreter's state (the images do not see one another's statics); a weak
// reference, so the record keeps nothing alive. An init never replaces a
// record: a copy of a module's file is refused before its body runs
// (host/module_init.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace zrv::host {

// One thing to bind at init. An instance must have static storage duration:
// it joins its image's list when it is constructed, as the image loads.
class BoundAtInit {
public:
    BoundAtInit();
    BoundAtInit(const BoundAtInit&) = delete;
    BoundAtInit& operator=(const BoundAtInit&) = delete;

    // Binds what is not bound yet, from modules already loaded; raises as the
    // init would.
    virtual void bind_at_init() = 0;

protected:
    ~BoundAtInit() = default;

private:
    friend void bind_everything_at_init();
    BoundAtInit* next_ = nullptr;
};

// Runs every binding of this image: the module's init, once its body ran.
void bind_everything_at_init();

// Records `module` (the one its first init made) as the module of its name.
void record_first_module(nanobind::handle module);

// The module object that the first init of the module `dotted_name` made,
// while it is alive and that init recorded it; null otherwise.
nanobind::object first_module(const char* dotted_name);

// The module `dotted_name` as the imports made so far left it in sys.modules,
// never imported here; null when it is not there.
nanobind::object loaded_module(const char* dotted_name);

}  // namespace zrv::host
