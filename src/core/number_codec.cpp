#include "core/number_codec.hpp"

#include <climits>

#include "host/compat.hpp"

namespace zrv::core::numbers {

namespace {

// ---- the module namespace and its callees ---------------------------------

// number_codec's dict, and the host's own pack and unpack (those of the
// `_struct` accelerator that the struct module re-exports). All are held for
// the process lifetime and never released.
PyObject* g_dict = nullptr;
PyObject* g_pack = nullptr;
PyObject* g_unpack = nullptr;

PyObject* k_struct = nullptr;
PyObject* k_pack = nullptr;
PyObject* k_unpack = nullptr;
PyObject* k_to_bytes = nullptr;
PyObject* k_format = nullptr;
PyObject* k_little = nullptr;

host::Callee c_deserialize_int{kModuleName, "deserialize_int"};
host::Callee c_deserialize_int32{kModuleName, "deserialize_int32"};
host::Callee c_serialize_int{kModuleName, "serialize_int"};
host::Callee c_serialize_int32{kModuleName, "serialize_int32"};
host::Callee c_deserialize_dbl{kModuleName, "deserialize_dbl"};
host::Callee c_serialize_dbl{kModuleName, "serialize_dbl"};

// Every module image has its own copy of this state; an image other than
// number_codec's own attaches to the module on first use.
void attach() {
    if (!g_dict) bind(host::import(kModuleName));
}

// `struct.<name>`, resolved through number_codec's namespace at call time.
nb::object struct_fn(PyObject* name) {
    attach();
    PyObject* found = PyDict_GetItemWithError(g_dict, k_struct);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", k_struct);
        host::raise_pending();
    }
    return host::getattr(found, name);
}

// Whether number_codec's `struct` is a module whose `name` is still the host's own.
bool struct_member_is(PyObject* name, PyObject* original) {
    PyObject* found = PyDict_GetItem(g_dict, k_struct);  // borrowed, no error set
    if (!found || !PyModule_CheckExact(found)) return false;
    PyObject* dict = PyModule_GetDict(found);
    return dict && PyDict_GetItem(dict, name) == original;
}

// The 8 or 4 bytes of `v` in two's complement, refused outside the range.
nb::object int_to_bytes(nb::handle v, int width) {
    PyObject* o = v.ptr();
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (x == -1 && PyErr_Occurred()) host::raise_pending();
        const long long lo = width == 8 ? LLONG_MIN : INT32_MIN;
        const long long hi = width == 8 ? LLONG_MAX : INT32_MAX;
        if (overflow || x < lo || x > hi) host::raise(PyExc_OverflowError, "int too big to convert");
        nb::object out = host::steal(PyBytes_FromStringAndSize(nullptr, width));
        auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
        if (width == 8)
            put_i64(p, x);
        else
            put_u32(p, static_cast<uint32_t>(static_cast<int32_t>(x)));
        return out;
    }
    // Anything else answers through its own to_bytes, so a value without one
    // fails with the host's AttributeError, and a subclass's override is used.
    attach();
    nb::object method = host::getattr(o, k_to_bytes);
    nb::object args = nb::make_tuple(nb::int_(width), nb::borrow(k_little));
    nb::object kwargs = host::steal(PyDict_New());
    host::check(PyDict_SetItemString(kwargs.ptr(), "signed", Py_True));
    return host::steal(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
}

}  // namespace

nb::object int_from_bytes(const unsigned char* p, size_t n) {
    if (n <= 8) return host::steal(PyLong_FromLongLong(get_signed_le(p, n)));
    return host::steal(host::long_from_le_bytes(p, n));
}

void bind(nb::handle module) {
    if (g_dict) return;
    k_struct = host::intern("struct");
    k_pack = host::intern("pack");
    k_unpack = host::intern("unpack");
    k_to_bytes = host::intern("to_bytes");
    k_format = host::intern("<d");
    k_little = host::intern("little");
    nb::object st = host::import("_struct");
    g_pack = host::getattr(st.ptr(), k_pack).release().ptr();
    g_unpack = host::getattr(st.ptr(), k_unpack).release().ptr();
    PyObject* dict = host::check(PyModule_GetDict(module.ptr()));
    Py_INCREF(dict);
    g_dict = dict;
}

bool struct_pack_is_native() {
    attach();
    return struct_member_is(k_pack, g_pack);
}

bool struct_unpack_is_native() {
    attach();
    return struct_member_is(k_unpack, g_unpack);
}

nb::object deserialize_int(nb::handle int_val_repr) {
    PyObject* o = int_val_repr.ptr();
    if (PyBytes_CheckExact(o))
        return int_from_bytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(o)),
                              static_cast<size_t>(PyBytes_GET_SIZE(o)));
    if (PyByteArray_CheckExact(o))
        return int_from_bytes(reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(o)),
                              static_cast<size_t>(PyByteArray_GET_SIZE(o)));
    // Other byte buffers, and the host's TypeError for text, None or numbers.
    nb::object b = host::steal(PyObject_Bytes(o));
    if (!PyBytes_Check(b.ptr())) host::raise(PyExc_TypeError, "__bytes__ returned non-bytes");
    return int_from_bytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(b.ptr())),
                          static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::object serialize_int(nb::handle int_val_arg) { return int_to_bytes(int_val_arg, 8); }

nb::object serialize_int32(nb::handle int_val_arg) { return int_to_bytes(int_val_arg, 4); }

nb::object deserialize_dbl(nb::handle dbl_val_repr) {
    PyObject* o = dbl_val_repr.ptr();
    if (PyBytes_CheckExact(o) && PyBytes_GET_SIZE(o) == 8 && struct_unpack_is_native())
        return host::steal(PyFloat_FromDouble(
            get_f64(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(o)))));
    // Everything else goes through `struct.unpack("<d", ...)[0]`, which gives
    // the struct module's own error for a wrong length.
    attach();
    nb::object unpack = struct_fn(k_unpack);
    nb::object values = host::call(unpack.ptr(), {k_format, o});
    return host::steal(PySequence_GetItem(values.ptr(), 0));
}

nb::object serialize_dbl(nb::handle dbl_val_arg) {
    PyObject* o = dbl_val_arg.ptr();
    if (struct_pack_is_native()) {
        double d = 0;
        bool direct = false;
        if (PyFloat_CheckExact(o)) {
            d = PyFloat_AS_DOUBLE(o);
            direct = true;
        } else if (PyLong_CheckExact(o) || PyBool_Check(o)) {
            d = PyLong_AsDouble(o);
            direct = !(d == -1.0 && PyErr_Occurred());
            PyErr_Clear();  // out of range: the struct module reports it below
        }
        if (direct) {
            nb::object out = host::steal(PyBytes_FromStringAndSize(nullptr, 8));
            put_f64(reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr())), d);
            return out;
        }
    }
    attach();
    nb::object pack = struct_fn(k_pack);
    return host::call(pack.ptr(), {k_format, o});
}

bool is_native_deserialize_int(PyObject* fn) { return c_deserialize_int.is_native(fn); }
bool is_native_deserialize_int32(PyObject* fn) { return c_deserialize_int32.is_native(fn); }
bool is_native_serialize_int(PyObject* fn) { return c_serialize_int.is_native(fn); }
bool is_native_serialize_int32(PyObject* fn) { return c_serialize_int32.is_native(fn); }
bool is_native_deserialize_dbl(PyObject* fn) { return c_deserialize_dbl.is_native(fn); }
bool is_native_serialize_dbl(PyObject* fn) { return c_serialize_dbl.is_native(fn); }

nb::object dispatch_deserialize_int(PyObject* fn, nb::handle int_val_repr) {
    return host::dispatch(c_deserialize_int, fn, deserialize_int, int_val_repr);
}

nb::object dispatch_deserialize_int32(PyObject* fn, nb::handle int_val_repr) {
    return host::dispatch(c_deserialize_int32, fn, deserialize_int, int_val_repr);
}

nb::object dispatch_serialize_int(PyObject* fn, nb::handle int_val_arg) {
    return host::dispatch(c_serialize_int, fn, serialize_int, int_val_arg);
}

nb::object dispatch_serialize_int32(PyObject* fn, nb::handle int_val_arg) {
    return host::dispatch(c_serialize_int32, fn, serialize_int32, int_val_arg);
}

nb::object dispatch_deserialize_dbl(PyObject* fn, nb::handle dbl_val_repr) {
    return host::dispatch(c_deserialize_dbl, fn, deserialize_dbl, dbl_val_repr);
}

nb::object dispatch_serialize_dbl(PyObject* fn, nb::handle dbl_val_arg) {
    return host::dispatch(c_serialize_dbl, fn, serialize_dbl, dbl_val_arg);
}

}  // namespace zrv::core::numbers
