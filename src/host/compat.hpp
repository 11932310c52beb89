// The C API calls that differ across the CPython releases we build for
// (3.8 and newer), each behind one name.
//
// Where only a private function or the object layout gives the speed we
// want, it is used on the releases that are out and known to have it, and
// the public road everywhere else, so that a new release cannot break or
// miscompute it. Building with ZRV_PUBLIC_CAPI defined takes the public road
// on every release: CI's sanitizer build does, so both roads are tested.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "host/errors.hpp"
#include "host/thread_exit.hpp"

namespace zrv::host {

// PyObject_Vectorcall, public from 3.9; 3.8 has the same call under a private name.
// A thread that the host ends inside the call is parked here (host/thread_exit.hpp).
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    return or_park([&] {
#if PY_VERSION_HEX < 0x03090000
        return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
        return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
    });
}

// Whether the collector tracks `obj`: public from 3.9; 3.8 has the same test as a macro.
inline bool gc_is_tracked(PyObject* obj) {
#if PY_VERSION_HEX < 0x03090000
    return _PyObject_GC_IS_TRACKED(obj);
#else
    return PyObject_GC_IsTracked(obj) == 1;
#endif
}

// The interpreter of the calling thread: public from 3.9, private in 3.8.
inline PyInterpreterState* current_interpreter() {
#if PY_VERSION_HEX < 0x03090000
    return _PyInterpreterState_Get();
#else
    return PyInterpreterState_Get();
#endif
}

// A dict's version tag, where the host keeps one (CPython before 3.12): it
// changes with every change of the dict and is drawn from one counter shared
// by all dicts, so an equal tag means the same, unchanged dict.
#if PY_VERSION_HEX < 0x030C0000
inline constexpr bool kDictVersions = true;
inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#else
inline constexpr bool kDictVersions = false;
inline uint64_t dict_version(PyObject*) { return 0; }
#endif

// int.from_bytes(p[:n], "little", signed=True), as a new reference (null with
// an exception set on failure).
inline PyObject* long_from_le_bytes(const unsigned char* p, size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyLong_FromNativeBytes(p, n, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
#else
    return _PyLong_FromByteArray(p, n, /*little_endian=*/1, /*is_signed=*/1);
#endif
}

// What looking `name` up on the type finds along its MRO, as attribute access
// would before asking the instance (a borrowed reference), or null when no
// class on the MRO defines it. Runs no host code for an exact str `name`.
// Returns false, with `*found` unset, when the type's MRO is not available.
inline bool type_lookup(PyTypeObject* tp, PyObject* name, PyObject** found) {
#if PY_VERSION_HEX < 0x030E0000 && !defined(ZRV_PUBLIC_CAPI)
    // The private lookup goes through the host's per-type attribute cache:
    // a third faster on encoding instances than the walk below.
    *found = _PyType_Lookup(tp, name);
    return true;
#else
    PyObject* mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // The dict of a built-in type is no longer in tp_dict; the type keeps
        // its dict alive, so the reference can be dropped at once.
        PyObject* dict = PyType_GetDict(base);
        if (!dict) raise_pending();
        PyObject* value = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict);
#else
        PyObject* value = PyDict_GetItemWithError(base->tp_dict, name);
#endif
        if (value || PyErr_Occurred()) {
            if (!value) raise_pending();
            *found = value;
            return true;
        }
    }
    *found = nullptr;
    return true;
#endif
}

// PyUnicode_DATA(s), inlined: a loop over many texts pays a call a text
// when the compiler keeps the host's inline function out of line. The
// storage layout read here is the one the releases from 3.3 to 3.13 share.
inline const void* unicode_data(PyObject* s) {
#if PY_VERSION_HEX < 0x030E0000 && !defined(ZRV_PUBLIC_CAPI)
    if (PyUnicode_IS_COMPACT_ASCII(s)) return reinterpret_cast<PyASCIIObject*>(s) + 1;
    if (PyUnicode_IS_COMPACT(s)) return reinterpret_cast<PyCompactUnicodeObject*>(s) + 1;
    return reinterpret_cast<PyUnicodeObject*>(s)->data.any;
#else
    return PyUnicode_DATA(s);
#endif
}

// A new empty dict with room for n entries without growing (as far as the
// host presizes at all); a plain new dict on the public road.
inline PyObject* dict_presized(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030E0000 && !defined(ZRV_PUBLIC_CAPI)
    return _PyDict_NewPresized(n);
#else
    (void)n;
    return PyDict_New();
#endif
}

// Shortens a new bytes object that nothing else holds yet to its first n
// bytes, in place: the memory beyond stays with the object until it is freed.
inline void set_bytes_size(PyObject* b, Py_ssize_t n) {
#if PY_VERSION_HEX < 0x03090000
    Py_SIZE(b) = n;
#else
    Py_SET_SIZE(b, n);
#endif
    PyBytes_AS_STRING(b)[n] = '\0';
}

}  // namespace zrv::host
