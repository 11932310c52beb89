#include "host/module_init.hpp"

#include <cstring>
#include <exception>
#include <string_view>

#include "host/compat.hpp"
#include "host/exceptions.hpp"
#include "host/held.hpp"
#include "host/notes.hpp"

namespace zrv::host {

namespace {

int module_traverse(PyObject*, visitproc visit, void* arg) { return traverse_held(visit, arg); }

int module_clear(PyObject*) {
    clear_held();
    return 0;
}

void module_free(void*) {
    close_held();
    clear_held();
}

// The distribution's optional dependency groups (pyproject.toml), by the
// top-level module that each of their packages provides.
constexpr const char* kDistribution = "zorva-libs";
struct OptionalModule {
    std::string_view module;
    const char* extra;
};
constexpr OptionalModule kOptionalModules[] = {
    {"requests", "web"},          {"bs4", "web"},        {"selenium", "web"},
    {"duckduckgo_search", "web"}, {"websockets", "web"},
};

// The group whose package provides the module an ImportError names, or null.
const char* extra_of(nb::handle error) {
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_ImportError)) return nullptr;
    nb::object name = steal(PyObject_GetAttrString(error.ptr(), "name"));
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) raise_pending();
    std::string_view top(text, static_cast<size_t>(size));
    top = top.substr(0, top.find('.'));
    for (const OptionalModule& m : kOptionalModules)
        if (m.module == top) return m.extra;
    return nullptr;
}

// Whether a note of `error` gives `command` already: an error that passes
// through the inits of two of our modules (one importing the other) is
// noted once.
bool noted(nb::handle error, nb::handle command) {
    nb::object notes = nb::steal(PyObject_GetAttrString(error.ptr(), "__notes__"));
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        return false;
    }
    nb::object items = steal(PyObject_GetIter(notes.ptr()));
    while (nb::object note = nb::steal(PyIter_Next(items.ptr()))) {
        if (!PyUnicode_Check(note.ptr())) continue;
        if (check(PySequence_Contains(note.ptr(), command.ptr())) == 1) return true;
    }
    if (PyErr_Occurred()) raise_pending();
    return false;
}

// Names the group to install when the pending error is the failed import
// of a module that one of the optional groups provides; `module` is the
// name of the module whose init failed.
void note_optional_dependency(nb::handle module) {
    if constexpr (kHasNotes) {
        PendingError pending;
        if (!pending.ordinary() || !module) return;
        try {
            const char* extra = extra_of(pending.exception());
            if (!extra) return;
            nb::object command =
                steal(PyUnicode_FromFormat("pip install '%s[%s]'", kDistribution, extra));
            if (noted(pending.exception(), command)) return;
            pending.add_note(steal(
                PyUnicode_FromFormat("%S needs the optional '%s' dependencies of %s: %S",
                                     module.ptr(), extra, kDistribution, command.ptr())));
        } catch (nb::python_error&) {
            // No note then; the import's own error stands.
        }
    }
}

// The binding library's bound methods (`obj.method` taken as a value) are
// made for the collector but never handed to it, so a cycle through one
// (`self.callback = self.method`) would never be freed. The first of our
// modules to load wraps the method type's descriptor get so that every bound
// method it makes is tracked; a mark in the interpreter's dict keeps later
// modules from wrapping it again.
descrgetfunc g_untracked_get = nullptr;

PyObject* tracked_get(PyObject* method, PyObject* instance, PyObject* type) {
    PyObject* bound = g_untracked_get(method, instance, type);
    if (bound && instance && PyObject_IS_GC(bound) && !gc_is_tracked(bound))
        PyObject_GC_Track(bound);
    return bound;
}

void track_bound_methods() {
    PyObject* state = PyInterpreterState_GetDict(current_interpreter());
    if (!state) return;
    static const char kMark[] = "zrv.bound_methods_tracked";
    if (PyDict_GetItemString(state, kMark)) return;
    nb::object probe = nb::cpp_function([](nb::handle) {}, nb::is_method());
    PyTypeObject* method_type = Py_TYPE(probe.ptr());
    if (!method_type->tp_descr_get) return;
    g_untracked_get = method_type->tp_descr_get;
    // The bound method type's own clear empties the fields its dealloc then
    // releases unchecked, so the collector must never call it. Without it a
    // cycle is still broken at the instance, whose clear empties its __dict__.
    nb::object bound = steal(g_untracked_get(probe.ptr(), Py_None, nullptr));
    if (!bound) return;
    Py_TYPE(bound.ptr())->tp_clear = nullptr;
    method_type->tp_descr_get = tracked_get;
    check(PyDict_SetItemString(state, kMark, Py_True));
}

}  // namespace

PyObject* init_module(PyModuleDef* def, const char* name, ModuleBody body) noexcept {
    std::memset(def, 0, sizeof(PyModuleDef));
    def->m_name = name;
    def->m_size = -1;  // one module object per process, as NB_MODULE makes
    def->m_traverse = module_traverse;
    def->m_clear = module_clear;
    def->m_free = module_free;
    PyObject* error = nullptr;
    nb::object module_name;
    {
        PyObject* module = PyModule_Create(def);
        if (!module) return nullptr;
        open_held();
        nb::module_ m = nb::steal<nb::module_>(module);
        module_name = nb::steal(PyModule_GetNameObject(module));  // the full dotted name
        if (!module_name) PyErr_Clear();
        try {
            track_bound_methods();
            body(m);
            return m.release().ptr();
        } catch (nb::python_error& e) {
            e.restore();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_ImportError, e.what());
        } catch (...) {
            PyErr_SetString(PyExc_ImportError, "the module's init failed");
        }
        // Taken out while the half-made module goes, and with it whatever
        // its init came to hold: that may run code, which must not find an
        // error set.
        error = fetch_exception();
    }
    if (error)
        restore_exception(error);
    else
        PyErr_SetString(PyExc_ImportError, "the module's init failed");
    note_optional_dependency(module_name);
    return nullptr;
}

}  // namespace zrv::host
