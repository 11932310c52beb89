#include "host/module_init.hpp"

#include <dlfcn.h>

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
#include "host/objects.hpp"
#include "host/protocol.hpp"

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

// Sets the ImportError of an import of the module `name` in a sub-interpreter.
void refuse_import_here(const char* name) {
    set_refusal("%s cannot be imported in a sub-interpreter: %s's modules load in the main "
                "interpreter only",
                name);
}

// Sets the ImportError of a second init of this image under a name other
// than its first module's: it names that module and its file.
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

// The def of a module made again from this image's file: the interpreter
// keeps it with its copy of that module's namespace, for the imports that
// follow under the same spelling. It has none of the first module's hooks,
// since what the functions hold stays with the first module (and a free of
// this one must not let it go). Filled once: the interpreter owns its base.
PyModuleDef g_again_def = bare_module_def(nullptr, -1);

// Whether `module` is named `name`, and no error is set.
bool named(PyObject* module, PyObject* name) {
    nb::object own = nb::steal(PyModule_GetNameObject(module));
    if (!own) return false;
    int same = PyUnicode_Compare(own.ptr(), name);
    return same == 0 && !PyErr_Occurred();
}

// A second init of this image. The module it makes takes its name from the
// import under way, as the first one did: under the first module's name
// this is the file met again by another spelling of its path, and the
// module is filled from the interpreter's copy of the first one's namespace,
// as an import of the same spelling would be; under another name it is
// refused. The first module, its def and that copy stay as they were.
PyObject* import_again(PyModuleDef* def) noexcept {
    if (!g_again_def.m_name) g_again_def.m_name = def->m_name;
    nb::object module = nb::steal(PyModule_Create(&g_again_def));
    if (!module) return nullptr;
    nb::object name = nb::steal(PyModule_GetNameObject(module.ptr()));
    PyObject* first = kept_module();
    PyObject* copy = def->m_base.m_copy;
    if (!name || !first || !copy || !named(first, name.ptr())) {
        PyErr_Clear();
        refuse_second_init();
        return nullptr;
    }
    if (PyDict_Update(PyModule_GetDict(module.ptr()), copy) < 0) return nullptr;
    return module.release().ptr();
}

// The file this image was loaded from, or null.
nb::object image_file() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&image_file), &info) || !info.dli_fname) return {};
    return nb::steal(PyUnicode_DecodeFSDefault(info.dli_fname));
}

// Whether another image made the module `dotted_name` already: a copy of
// its file loaded as a module of its own. Sets the ImportError naming both
// files when it did.
bool refused_as_copy(const char* dotted_name) {
    nb::object first;
    try {
        first = first_module(dotted_name);
    } catch (nb::python_error& e) {
        e.restore();
        return true;
    }
    if (!first) return false;
    nb::object first_file = nb::steal(PyModule_GetFilenameObject(first.ptr()));
    PyErr_Clear();
    nb::object file = image_file();
    PyErr_Clear();
    nb::object message = nb::steal(PyUnicode_FromFormat(
        "%s is loaded already from %S, and %S is a copy of its file: a module of %s loads once "
        "per process, from one file (import %s)",
        dotted_name, first_file ? first_file.ptr() : Py_None, file ? file.ptr() : Py_None,
        kDistribution, dotted_name));
    nb::object name = nb::steal(PyUnicode_FromString(dotted_name));
    if (message && name) PyErr_SetImportError(message.ptr(), name.ptr(), file.ptr());
    return true;
}

// Whether this init runs for a sub-interpreter in the main interpreter. 3.13
// runs the init of a module a sub-interpreter imports first in the main
// interpreter, on a thread state made for that, on which no Python frame is
// under way; an import of the main interpreter's own always runs inside
// importlib's frames.
bool init_for_another_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyEval_GetFrame() == nullptr;
#else
    return false;
#endif
}

#if PY_VERSION_HEX >= 0x030D0000
// The refusal of an init run for a sub-interpreter (3.13). An error raised
// in the main interpreter would reach the sub-interpreter as the main one's
// object, which an isolated sub-interpreter, with an allocator of its own,
// cannot free. So the init answers with a module definition of the
// multi-phase kind, which the sub-interpreter itself goes on to create and
// which nothing caches: an isolated one refuses it with the interpreter's
// own error (its slots say it does not support them), and any other one
// calls its create slot, which raises our refusal there.
PyObject* refuse_in_sub_interpreter(PyObject*, PyModuleDef* def) {
    refuse_import_here(def->m_name);
    return nullptr;
}

PyModuleDef_Slot g_refusal_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&refuse_in_sub_interpreter)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_refusal_def = bare_module_def(nullptr, 0, g_refusal_slots);

PyObject* refusal_for_the_sub_interpreter(const char* dotted_name) {
    g_refusal_def.m_name = dotted_name;
    return PyModuleDef_Init(&g_refusal_def);
}
#else
PyObject* refusal_for_the_sub_interpreter(const char*) { return nullptr; }
#endif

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
    nb::object name = py(PyObject_GetAttrString, error.ptr(), "name");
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
    nb::object notes =
        nb::steal(or_park([&] { return PyObject_GetAttrString(error.ptr(), "__notes__"); }));
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        return false;
    }
    nb::object items = host::iter(notes);
    while (nb::object note = host::next(items))
        if (PyUnicode_Check(note.ptr()) && contains(note, command)) return true;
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

InitDoor open_init(PyModuleDef* def, const char* dotted_name) noexcept {
    if (current_interpreter() != PyInterpreterState_Main()) {
        refuse_import_here(dotted_name);
        return {false, nullptr};
    }
    if (init_for_another_interpreter())
        return {false, refusal_for_the_sub_interpreter(dotted_name)};
    if (g_made) return {false, import_again(def)};
    if (refused_as_copy(dotted_name)) return {false, nullptr};
    return {true, nullptr};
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
