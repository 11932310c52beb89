#include "host/module_keeper.hpp"

#include "host/errors.hpp"

namespace zrv::host {

namespace {

// The module object kept for the functions it made, and the stand-in module
// whose place in the interpreter's index of modules keeps it.
//
// Those functions are shared by every later import of the module: one removed
// from sys.modules and imported again is a new module object filled from a
// copy of this one's namespace (the def's m_copy), which takes this one's
// place in that index. The functions still use this module (the binding
// library reads its name through a borrowed pointer) and what it holds
// (host/held.hpp), so it must stay for as long as they can be called: until
// the interpreter, while it finalizes, drops the copied namespaces and clears
// its index, which is when it would have let this module go had it not been
// imported again. The stand-in, never imported and bound nowhere, holds that
// place in the index for good, and its free lets the module go, with the copy
// of its namespace (which the interpreter drops itself only while this module
// is the one in the index) and its namespace (which the interpreter empties
// only while the module is in sys.modules). The reference is kept where no
// traverse visits it, so the collector never finds the module unreachable
// before that, whatever cycles run through it; the collections that follow
// free it before the binding library counts what is left at exit.
//
// 3.8 clears that index earlier, before the collection that runs the
// finalizers of the main module's objects (3.9 and newer clear it after that
// collection, and after emptying the namespaces of the modules still alive).
// There the module is let go without emptying its namespace, so that such a
// `__del__` finds it whole, as it finds a Python module: the interpreter
// empties it after that collection if it is still imported, and the
// collections free it otherwise.
PyObject* g_kept = nullptr;

void let_go_of_module(void*) {
    PyObject* module = g_kept;
    if (!module) return;
    g_kept = nullptr;
    if (PyModuleDef* def = PyModule_GetDef(module)) Py_CLEAR(def->m_base.m_copy);
#if PY_VERSION_HEX >= 0x03090000
    // Its namespace emptied, as the interpreter empties those of the modules
    // it still finds imported: an instance that outlives the interpreter
    // keeps its class, and the class its module, but not the module's other
    // classes and functions.
    PyDict_Clear(PyModule_GetDict(module));
#endif
    Py_DECREF(module);
}

PyModuleDef g_keeper_def =
    bare_module_def("zorva_module_keeper", -1, nullptr, let_go_of_module);

}  // namespace

void keep_module(PyObject* module) {
    nb::object keeper = steal(PyModule_Create(&g_keeper_def));
    check(PyState_AddModule(keeper.ptr(), &g_keeper_def));
    g_kept = nb::borrow(module).release().ptr();
}

PyObject* kept_module() { return g_kept; }

}  // namespace zrv::host
