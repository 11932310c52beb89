// The fixed-width number forms and the bodies of number_codec's functions.
//
// Integers are two's complement, little-endian, 8 or 4 bytes; doubles are
// IEEE-754 binary64, little-endian. The byte routines are plain C++ for any
// module that reads or writes these forms in place. The bodies run inside
// number_codec's namespace wherever they are called from: the double codecs
// find `struct` there at call time. Other modules that find one of these
// functions still unpatched behind their own late-bound name call the body
// here directly, through host::call_late.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include <nanobind/nanobind.h>

namespace zrv::core::number_codec {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "lib_compute.number_codec";

// ---- byte routines ----------------------------------------------------------------

inline void put_u64(unsigned char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

inline void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t get_u64(const unsigned char* p) {
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

inline void put_i64(unsigned char* p, int64_t v) { put_u64(p, static_cast<uint64_t>(v)); }
inline int64_t get_i64(const unsigned char* p) { return static_cast<int64_t>(get_u64(p)); }

inline void put_f64(unsigned char* p, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    put_u64(p, bits);
}

inline double get_f64(const unsigned char* p) {
    uint64_t bits = get_u64(p);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// The n <= 8 bytes at p read as one little-endian two's-complement number.
inline int64_t get_signed_le(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    if (n > 0 && n < 8 && (p[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);  // sign-extend
    return static_cast<int64_t>(v);
}

// The n bytes at p read as one little-endian two's-complement number, of any length.
nb::object int_from_bytes(const unsigned char* p, size_t n);

// ---- the module's bodies --------------------------------------------------------------

// Attaches the bodies to number_codec's namespace; the module's init calls it,
// and any other image that runs them binds it at its own init
// (host/bound_at_init.hpp).
void bind(nb::handle module);

nb::object deserialize_int(nb::handle int_val_repr);
nb::object serialize_int(nb::handle int_val_arg);
nb::object serialize_int32(nb::handle int_val_arg);
nb::object deserialize_dbl(nb::handle dbl_val_repr);
nb::object serialize_dbl(nb::handle dbl_val_arg);

// Whether the double codecs can stand in for the `struct` calls they make:
// number_codec's `struct` binding is still the host's struct module and its
// pack (or unpack) is still the host's own. Looking this up runs no host code.
bool struct_pack_is_native();
bool struct_unpack_is_native();

}  // namespace zrv::core::number_codec
