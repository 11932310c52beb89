#include "core/number_codec.hpp"

#include <climits>

#include "host/compat.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/protocol.hpp"

namespace zrv::core::number_codec {

namespace {

// ---- the module state ---------------------------------------------------------

host::Module ns{kModuleName};
host::Key g_struct{"struct"};
namespace key {
host::Key pack{"pack"};
host::Key unpack{"unpack"};
host::Key to_bytes{"to_bytes"};
host::Key double_format{"<d"};
host::Key little{"little"};
host::Key is_signed{"signed"};
}  // namespace key

// The host's own pack and unpack (those of the `_struct` accelerator that the
// struct module re-exports), held by the module and bound at its init, from
// the `_struct` that number_codec's import of struct loaded.
struct StructFunctions final : host::BoundAtInit {
    host::Ref pack;
    host::Ref unpack;

    void bind_at_init() override {
        if (pack && unpack) return;
        nb::object st = host::loaded_module("_struct");
        if (!st) return;  // then no double is taken for a native one
        pack.reset(host::module_attr(st.ptr(), key::pack));
        unpack.reset(host::module_attr(st.ptr(), key::unpack));
    }
};
StructFunctions host_struct;

// Whether number_codec's `struct` is a module whose `name` is still the host's own.
// A build of the ordinary roads counts it as patched, as it does every callee.
bool struct_member_is(PyObject* name, const host::Ref& original) {
#ifdef ZRV_ORDINARY_ROADS
    (void)name;
    (void)original;
    return false;
#else
    if (!original) return false;
    PyObject* found = PyDict_GetItem(ns.dict(), g_struct);  // borrowed, no error set
    if (!found || !PyModule_CheckExact(found)) return false;
    PyObject* dict = PyModule_GetDict(found);
    return dict && PyDict_GetItem(dict, name) == original.get();
#endif
}

// The 8 or 4 bytes of `v` in two's complement, refused outside the range.
nb::object int_to_bytes(nb::handle v, int width) {
    PyObject* o = v.ptr();
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        const host::IntValue r = host::read_int(o);
        const long long x = r.value;
        const long long lo = width == 8 ? LLONG_MIN : INT32_MIN;
        const long long hi = width == 8 ? LLONG_MAX : INT32_MAX;
        if (!r.fits() || x < lo || x > hi) host::raise_int_too_big();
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
    nb::object kwnames = host::steal(PyTuple_Pack(1, key::is_signed.ptr()));
    return host::call_method(o, key::to_bytes, {host::int_obj(width).ptr(), key::little, Py_True},
                             kwnames.ptr());
}

}  // namespace

nb::object int_from_bytes(const unsigned char* p, size_t n) {
    if (n <= 8) return host::steal(PyLong_FromLongLong(get_signed_le(p, n)));
    return host::steal(host::long_from_le_bytes(p, n));
}

void bind(nb::handle module) {
    ns.bind(module);
}

bool struct_pack_is_native() {
    return struct_member_is(key::pack, host_struct.pack);
}

bool struct_unpack_is_native() {
    return struct_member_is(key::unpack, host_struct.unpack);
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
    nb::object b = host::bytes(o);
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
    nb::object unpack_fn = ns.attr(g_struct, key::unpack);
    nb::object values = host::call(unpack_fn.ptr(), {key::double_format, dbl_val_repr.ptr()});
    return host::getitem(values, host::int_obj(0));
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
    nb::object pack_fn = ns.attr(g_struct, key::pack);
    return host::call(pack_fn.ptr(), {key::double_format, dbl_val_arg.ptr()});
}

}  // namespace zrv::core::number_codec
