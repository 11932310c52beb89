#include "host/module_init.hpp"

#include <cstring>
#include <exception>
#include <string_view>

#include "host/bound_at_init.hpp"
#include "host/bound_methods.hpp"
#include "host/compat.hpp"
#include "host/exceptions.hpp"
#include "host/held.hpp"
#include "host/module_keeper.hpp"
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

constexpr const char* kDistribution = "zorva-libs";

// Whether an init of this image succeeded, and the module's dotted name as
// the build gives it.
bool g_made = false;
const char* g_dotted_name = "";

// Sets an ImportError carrying `name` (the module's dotted name) with the
// message `format` (a %s for that name, then one for the distribution's),
// for the doors a module meets outside the main interpreter.
void set_refusal(const char* format, const char* name) {
    nb::object message = nb::steal(PyUnicode_FromFormat(format, name, kDistribution));
    nb::object name_obj = nb::steal(PyUnicode_FromString(name));
    if (!message || !name_obj) return;
    PyErr_SetImportError(message.ptr(), name_obj.ptr(), nullptr);
}

// Sets the ImportError of a second init of this image: it names the module
// the first one made and that module's file.
void refuse_second_init() {
    nb::object name, file;
    if (PyObject* first = kept_module()) {
        name = nb::steal(PyModule_GetNameObject(first));
        file = nb::steal(PyModule_GetFilenameObject(first));
        PyErr_Clear();
    }
    if (!name) name = nb::steal(PyUnicode_FromString(g_dotted_name));
    if (!file) file = nb::steal(PyUnicode_FromString("its file"));
    if (!name || !file) return;
    nb::object message = nb::steal(PyUnicode_FromFormat(
        "%U is loaded already from %U: a module file of %s loads once per process, under its "
        "own name (import %U)",
        name.ptr(), file.ptr(), kDistribution, name.ptr()));
    if (message) PyErr_SetImportError(message.ptr(), nullptr, file.ptr());
}

// The distribution's optional dependency groups (pyproject.toml), by the
// top-level module that each of their packages provides.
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

// The binding library's report of its objects still alive at exit is for
// those who look for leaks: on in the interpreter's development mode (-X dev),
// off otherwise. An object a daemon thread still holds at exit is no leak of
// the user's.
void report_leaks_in_dev_mode() {
    bool dev_mode = false;
    if (PyObject* flags = PySys_GetObject("flags")) {  // borrowed
        nb::object value = steal(PyObject_GetAttrString(flags, "dev_mode"));
        dev_mode = check(PyObject_IsTrue(value.ptr())) == 1;
    }
    nb::set_leak_warnings(dev_mode);
}

}  // namespace

bool may_init(const char* dotted_name) noexcept {
    if (current_interpreter() != PyInterpreterState_Main()) {
        set_refusal("%s cannot be imported in a sub-interpreter: %s's modules load in the main "
                    "interpreter only",
                    dotted_name);
        return false;
    }
    if (g_made) {
        refuse_second_init();
        return false;
    }
    return true;
}

void refuse_call() {
    set_refusal("%s cannot be used in a sub-interpreter: %s's modules run in the main "
                "interpreter only",
                g_dotted_name);
    raise_pending();
}

[[ZRV_CATCHES_FORCED_UNWIND]] PyObject* init_module(PyModuleDef* def, const char* name,
                                                   const char* dotted_name,
                                                   ModuleBody body) noexcept {
    g_dotted_name = dotted_name;
    detail::g_main_interpreter = PyInterpreterState_Main();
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
            report_leaks_in_dev_mode();
            track_bound_methods();
            body(m);
            bind_everything_at_init();
            record_first_module(module);
            keep_module(module);
            g_made = true;
            return m.release().ptr();
#ifdef ZRV_FORCED_UNWIND
        } catch (abi::__forced_unwind&) {
            // The host ended the thread while the body waited in host code
            // (an import that another road than host/protocol.hpp reached):
            // no thread state now, so the thread is parked before anything
            // below touches Python (host/thread_exit.hpp).
            park_thread();
#endif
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
