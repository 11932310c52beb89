// serialization: values to the typed value encoding, steered by a type text
// and a class table.
//
// The module binds number_codec and text_scanner; every integer, double,
// length and count is written through `number_codec.serialize_int` /
// `serialize_dbl` and every map or tuple parameter list split through
// `text_scanner.read_delimited_types`, found through this namespace at call
// time (see core/typed_values.hpp for how a plan or a callee is reused
// between elements). The result is built in one growing byte string.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <vector>

#include "core/number_codec.hpp"
#include "core/typed_values.hpp"
#include "host/bind.hpp"
#include "host/compat.hpp"
#include "host/exceptions.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/recursion.hpp"
#include "serialization_doc.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

namespace num = zrv::core::number_codec;
using core::typed_values::Binding;
using core::typed_values::Kind;
using core::typed_values::Plan;
using core::typed_values::Run;

// ---- the output --------------------------------------------------------------------

// One host byte string grown in place while a value is encoded. The bytes
// object is allocated once and enlarged geometrically with _PyBytes_Resize
// (or to the size asked for, when that is more); each payload is copied
// straight into it, and the final trim to the written size is the only
// further copy (and usually none).
class ByteSink {
public:
    ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;
    ~ByteSink() { Py_XDECREF(bytes_); }

    // Room for n more bytes at the end; the pointer is valid until the next call.
    unsigned char* extend(Py_ssize_t n) {
        if (n > cap_ - size_) grow(n);
        unsigned char* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes_)) + size_;
        size_ += n;
        return p;
    }

    // Room for n more bytes, allocated as extend() would allocate it.
    void room_for(Py_ssize_t n) {
        if (n > cap_ - size_) grow(n);
    }

    // Room for n more bytes and no more, allocated now.
    void reserve(Py_ssize_t n) {
        if (n > cap_ - size_) resize(wanted(n));
    }

    void push(unsigned char b) { *extend(1) = b; }

    void append(const void* data, Py_ssize_t n) {
        if (n > 0) std::memcpy(extend(n), data, static_cast<size_t>(n));
    }

    // Appends the bytes of any object with the buffer protocol, as `bytes + obj` accepts.
    void append_object(PyObject* obj) {
        if (PyBytes_Check(obj)) {
            append(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
            return;
        }
        Py_buffer view;
        if (host::or_park([&] { return PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE); }) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(obj)->tp_name);
            host::raise_pending();
        }
        // Copy before releasing: the exporter may run code on release.
        host::finally([&] { append(view.buf, view.len); }, [&] { host::release_buffer(view); });
    }

    Py_ssize_t size() const { return size_; }

    // The end of what is written, the room allocated beyond it, and the end
    // of what is written moved to `p` after writing there directly.
    unsigned char* tail() {
        if (!bytes_) return nullptr;
        return reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes_)) + size_;
    }
    Py_ssize_t spare() const { return cap_ - size_; }
    void commit(unsigned char* p) {
        if (bytes_) size_ = p - reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes_));
    }

    // Drops what was written after `mark` (the room stays allocated).
    void truncate(Py_ssize_t mark) { size_ = mark; }

    // The finished byte string. Room left over of up to a sixteenth stays
    // with it: giving it back would make the allocator hand out a smaller
    // block than the next encoding of the same shape asks for, and a large
    // block then comes fresh from the system each time, page by page.
    nb::object finish() {
        if (!bytes_) return host::steal(PyBytes_FromStringAndSize(nullptr, 0));
        if (cap_ - size_ <= cap_ / 16) {
            host::set_bytes_size(bytes_, size_);
        } else if (_PyBytes_Resize(&bytes_, size_) < 0) {
            host::raise_pending();  // bytes_ is already released and null
        }
        PyObject* out = bytes_;
        bytes_ = nullptr;
        size_ = cap_ = 0;
        return nb::steal(out);
    }

private:
    Py_ssize_t wanted(Py_ssize_t n) const {
        if (n > PY_SSIZE_T_MAX - size_) host::raise(PyExc_OverflowError, "encoded value too large");
        return size_ + n;
    }

    void grow(Py_ssize_t n) {
        const Py_ssize_t want = wanted(n);
        resize(cap_ < 64 ? std::max<Py_ssize_t>(want, 64)
               : cap_ > PY_SSIZE_T_MAX / 2 ? want
                                           : std::max(want, 2 * cap_));
    }

    void resize(Py_ssize_t cap) {
        if (!bytes_) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, cap);
            if (!bytes_) host::raise_pending();
        } else if (_PyBytes_Resize(&bytes_, cap) < 0) {
            host::raise_pending();  // bytes_ is already released and null
        }
        cap_ = cap;
    }

    PyObject* bytes_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t cap_ = 0;
};

host::Module ns{"lib_compute.serialization"};
host::Key g_number_codec{"number_codec"};
host::Callee c_serialize_int{num::kModuleName, "serialize_int"};
host::Callee c_serialize_dbl{num::kModuleName, "serialize_dbl"};
namespace key {
host::Key encode{"encode"};
host::Key latin1{"latin-1"};
host::Key utf8{"utf-8"};
}  // namespace key

// ---- UTF-8 of wide texts ------------------------------------------------------------

// Writes the UTF-8 form of n characters of one storage width to `out`, which
// has room for 4 bytes a character, and returns its size; -1 when the text
// holds a surrogate, which has no UTF-8 form.
template <typename Unit>
Py_ssize_t utf8_encode(const Unit* s, Py_ssize_t n, unsigned char* out) {
    unsigned char* p = out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const uint32_t c = s[i];
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            p += 2;
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return -1;
            p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            p += 3;
        } else {
            p[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
            p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            p[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            p += 4;
        }
    }
    return p - out;
}

// Two-byte storage without branches on the character class: mixed texts
// would mispredict nearly every one. Each character is stored as a 4-byte
// word of which its 1 to 3 bytes count; `out` has 3 bytes a character and 4
// more of room.
Py_ssize_t utf8_encode_ucs2(const Py_UCS2* s, Py_ssize_t n, unsigned char* out) {
    unsigned char* p = out;
    uint32_t surrogates = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const uint32_t c = s[i];
        const uint32_t two = (0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8);
        const uint32_t three =
            (0xE0 | (c >> 12)) | ((0x80 | ((c >> 6) & 0x3F)) << 8) | ((0x80 | (c & 0x3F)) << 16);
        const uint32_t wide = 0u - static_cast<uint32_t>(c >= 0x80);    // all ones from 2 bytes on
        const uint32_t wider = 0u - static_cast<uint32_t>(c >= 0x800);  // all ones from 3 bytes on
        const uint32_t word = (c & ~wide) | (two & wide & ~wider) | (three & wider);
        std::memcpy(p, &word, 4);
        p += 1 + (wide & 1) + (wider & 1);
        surrogates |= (c - 0xD800) < 0x800;
    }
    return surrogates ? -1 : p - out;
}

Py_ssize_t utf8_encode(int kind, const void* data, Py_ssize_t n, unsigned char* out) {
    if (kind == PyUnicode_2BYTE_KIND) {
        if constexpr (std::endian::native == std::endian::little)
            return utf8_encode_ucs2(static_cast<const Py_UCS2*>(data), n, out);
        return utf8_encode(static_cast<const Py_UCS2*>(data), n, out);
    }
    return utf8_encode(static_cast<const Py_UCS4*>(data), n, out);
}

// n bytes from `src` to `dst`. Texts in a list are mostly short: a copy of up
// to 32 bytes is two loads and two stores that may overlap, where a call to
// memcpy (or a string instruction) costs more than the copy itself.
inline void copy_short(unsigned char* dst, const void* from, Py_ssize_t n) {
    const auto* src = static_cast<const unsigned char*>(from);
    if (n >= 8) {
        if (n <= 16) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + n - 8, src + n - 8, 8);
        } else if (n <= 32) {
            std::memcpy(dst, src, 16);
            std::memcpy(dst + n - 16, src + n - 16, 16);
        } else {
            std::memcpy(dst, src, static_cast<size_t>(n));
        }
    } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

// ---- the encoder --------------------------------------------------------------------

class Encoder {
public:
    Encoder(PyObject* classes) {
        run_.ns = &ns;
        run_.unknown_prefix = "unverified type in fxn serialize_data: ";
        run_.classes = classes;
    }

    Run& run() { return run_; }
    ByteSink& out() { return out_; }

    void value(PyObject* v, Plan& plan) {
        switch (plan.kind) {
            case Kind::Bool: return boolean(v);
            case Kind::Char: return character(v);
            case Kind::Int: return integer(v);
            case Kind::Dbl: return dbl(v);
            case Kind::Str: return text(v);
            case Kind::Vec: return vec(v, plan);
            case Kind::Map: return map(v, plan);
            case Kind::Tupl: return tupl(v, plan);
            case Kind::Class: return object(v, plan);
        }
    }

    // number_codec.serialize_int and serialize_dbl as found now, and whether
    // each is our own (serialize_dbl: and struct.pack the host's own), so that
    // its body may be written in place.
    PyObject* serialize_int_fn() {
        return core::typed_values::resolve(run_, serialize_int_, serialize_int_native_,
                                           g_number_codec, c_serialize_int);
    }
    PyObject* serialize_dbl_fn() {
        return core::typed_values::resolve(run_, serialize_dbl_, serialize_dbl_native_,
                                           g_number_codec, c_serialize_dbl,
                                           num::struct_pack_is_native);
    }
    bool serialize_int_ours() {
        serialize_int_fn();
        return serialize_int_native_;
    }
    bool serialize_dbl_ours() {
        serialize_dbl_fn();
        return serialize_dbl_native_;
    }

private:
    // The result of a patched callee, appended as `bytes + result` would take it.
    void append_result(nb::object result) {
        run_.host_code.may_have_run();
        out_.append_object(result.ptr());
    }

    // A count or length, written through number_codec.serialize_int.
    void count(Py_ssize_t n) {
        PyObject* fn = serialize_int_fn();
        if (serialize_int_native_) return num::put_i64(out_.extend(8), n);
        append_result(host::call(fn, {host::int_obj(n).ptr()}));
    }

    void boolean(PyObject* v) {
        if (!core::typed_values::plain_builtin(v)) run_.host_code.may_have_run();
        out_.push(host::truth(v) ? 1 : 0);
    }

    [[gnu::noinline]] void character(PyObject* v) {
        nb::object form;
        if (PyUnicode_CheckExact(v)) {
            form = nb::borrow(v);
        } else {
            if (!PyLong_CheckExact(v) && !PyBool_Check(v) && !PyFloat_CheckExact(v))
                run_.host_code.may_have_run();
            form = host::str(v);
        }
        if (PyUnicode_GET_LENGTH(form.ptr()) != 1) return out_.push(0);
        Py_UCS4 c = PyUnicode_READ_CHAR(form.ptr(), 0);
        // One byte cannot hold a character above U+00FF: refuse it with the
        // host's own Latin-1 error rather than store another character.
        if (c > 0xFF) host::steal(PyUnicode_AsLatin1String(form.ptr()));
        out_.push(static_cast<unsigned char>(c));
    }

    void integer(PyObject* v) {
        PyObject* fn = serialize_int_fn();
        if (serialize_int_native_ && (PyLong_CheckExact(v) || PyBool_Check(v)))
            return num::put_i64(out_.extend(8), host::to_i64(v));
        through(c_serialize_int, fn, num::serialize_int, v);
    }

    void dbl(PyObject* v) {
        PyObject* fn = serialize_dbl_fn();
        if (serialize_dbl_native_) {
            if (PyFloat_CheckExact(v)) return num::put_f64(out_.extend(8), PyFloat_AS_DOUBLE(v));
            if (PyLong_CheckExact(v) || PyBool_Check(v)) {
                double d = PyLong_AsDouble(v);
                if (!(d == -1.0 && PyErr_Occurred())) return num::put_f64(out_.extend(8), d);
                PyErr_Clear();  // beyond a double: the struct module reports it
            }
        }
        through(c_serialize_dbl, fn, num::serialize_dbl, v);
    }

    // A number that the scalar fast paths above do not take: number_codec's
    // body, or the patched callee, called out of line.
    [[gnu::noinline]] void through(host::Callee& callee, PyObject* fn,
                                   nb::object (*body)(nb::handle), PyObject* v) {
        append_result(host::dispatch(callee, fn, body, nb::handle(v)));
    }

    [[gnu::noinline]] void text(PyObject* v) {
        if (PyBytes_CheckExact(v)) {
            count(PyBytes_GET_SIZE(v));
            return out_.append(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
        }
        if (PyUnicode_CheckExact(v)) {
            const int kind = PyUnicode_KIND(v);
            const void* data = PyUnicode_DATA(v);
            const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
            if (kind == PyUnicode_1BYTE_KIND) {  // every character fits Latin-1
                count(n);
                return out_.append(data, n);
            }
            // Stored wide, so some character lies above U+00FF: the whole text
            // goes as UTF-8, written once into room for the longest form.
            const Py_ssize_t mark = out_.size();
            const Py_ssize_t room = (kind == PyUnicode_2BYTE_KIND ? 3 : 4) * n + 4;
            unsigned char* p = out_.extend(8 + room);
            const Py_ssize_t size = utf8_encode(kind, data, n, p + 8);
            out_.truncate(mark);
            if (size < 0) host::steal(PyUnicode_AsUTF8String(v));  // the host's encoding error
            if (serialize_int_ours()) {
                num::put_i64(p, size);
                out_.extend(8 + size);
                return;
            }
            // A patched count goes first; the payload is then written again after it.
            std::vector<unsigned char> payload(p + 8, p + 8 + size);
            count(size);
            return out_.append(payload.data(), size);
        }
        run_.host_code.may_have_run();
        nb::object payload;
        if (PyBytes_Check(v)) {
            payload = nb::borrow(v);
        } else {
            nb::object method = host::getattr(v, key::encode);
            PyObject* narrow = key::latin1;
            PyObject* r = host::vectorcall(method.ptr(), &narrow, 1, nullptr);
            if (!r && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                PyErr_Clear();
                PyObject* wide = key::utf8;
                r = host::vectorcall(method.ptr(), &wide, 1, nullptr);
            }
            payload = host::steal(r);
        }
        count(host::len(payload));
        out_.append_object(payload.ptr());
    }

    // len(v), and v[i] for the elements of a vector.
    Py_ssize_t length(PyObject* v) {
        if (!core::typed_values::plain_builtin(v)) run_.host_code.may_have_run();
        return host::len(v);
    }

    nb::object item(PyObject* v, Py_ssize_t i) {
        if (PyList_CheckExact(v)) {
            if (i >= PyList_GET_SIZE(v)) host::raise(PyExc_IndexError, "list index out of range");
            return nb::borrow(PyList_GET_ITEM(v, i));
        }
        if (PyTuple_CheckExact(v)) {
            if (i >= PyTuple_GET_SIZE(v)) host::raise(PyExc_IndexError, "tuple index out of range");
            return nb::borrow(PyTuple_GET_ITEM(v, i));
        }
        if (!core::typed_values::plain_builtin(v)) run_.host_code.may_have_run();
        return host::getitem(v, host::int_obj(i));
    }

    [[gnu::noinline]] void vec(PyObject* v, Plan& plan) {
        host::RecursionGuard guard(" while encoding a value");
        const Py_ssize_t n = length(v);
        count(n);
        if (PyList_CheckExact(v) && n > 0) {
            Plan& first = core::typed_values::part_plan(run_, plan, 0);
            if (first.kind == Kind::Int) return int_list(v, n, plan);
            if (first.kind == Kind::Dbl) return dbl_list(v, n, plan);
            if (first.kind == Kind::Str) return str_list(v, n, plan);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object e = item(v, i);
            value(e.ptr(), core::typed_values::part_plan(run_, plan, 0));
        }
    }

    // vec[int], vec[dbl] and vec[str] over a list: runs of plain items go
    // straight in while the plan and the native callee stay current; anything
    // else takes the general road, one item at a time.
    void int_list(PyObject* v, Py_ssize_t n, Plan& plan) {
        list_runs(
            v, n, plan, Kind::Int, [&] { return serialize_int_ours(); },
            [&](Py_ssize_t i, Py_ssize_t end) {
                return plain_run(v, i, end, [](PyObject* e, unsigned char* p) {
                    if (!PyLong_CheckExact(e)) return false;
                    const host::IntValue x = host::read_int(e);
                    if (!x.fits()) return false;
                    num::put_i64(p, x.value);
                    return true;
                });
            });
    }

    void dbl_list(PyObject* v, Py_ssize_t n, Plan& plan) {
        list_runs(
            v, n, plan, Kind::Dbl, [&] { return serialize_dbl_ours(); },
            [&](Py_ssize_t i, Py_ssize_t end) {
                return plain_run(v, i, end, [](PyObject* e, unsigned char* p) {
                    if (!PyFloat_CheckExact(e)) return false;
                    num::put_f64(p, PyFloat_AS_DOUBLE(e));
                    return true;
                });
            });
    }

    void str_list(PyObject* v, Py_ssize_t n, Plan& plan) {
        list_runs(
            v, n, plan, Kind::Str, [&] { return serialize_int_ours(); },
            [&](Py_ssize_t i, Py_ssize_t end) { return text_run(v, i, end); });
    }

    // The loop of the three above: `ours()` refreshes the callee the run
    // writes through and says whether it is still our own; `run(i, end)`
    // writes items from `i` on and returns the first one it did not take.
    template <class Ours, class Run>
    void list_runs(PyObject* v, Py_ssize_t n, Plan& plan, Kind kind, Ours ours, Run run) {
        Py_ssize_t i = 0;
        while (i < n) {
            Plan& sub = core::typed_values::part_plan(run_, plan, 0);
            const bool in_place = ours();
            if (sub.kind == kind && in_place) {
                i = run(i, std::min(n, PyList_GET_SIZE(v)));
                if (i >= n) return;
            }
            nb::object e = item(v, i);
            value(e.ptr(), core::typed_values::part_plan(run_, plan, 0));
            ++i;
        }
    }

    // Writes list items from `i` on while they are exact str with a UTF-8 form,
    // each as text() writes it with the native count (no host code runs
    // meanwhile); returns the first item it did not take.
    //
    // A long run is sized from its first texts: room for the rest at their
    // rate, and a thirty-second more, is allocated after them; should that
    // not do, the output grows a sixteenth at a time (ByteSink::finish says
    // why the steps are small).
    Py_ssize_t text_run(PyObject* list, Py_ssize_t i, Py_ssize_t end) {
        const Py_ssize_t mark = out_.size();
        const Py_ssize_t head = std::min(end, i + kTextSample);
        const Py_ssize_t k = write_texts(list, i, head, false);
        if (k < head || k == end) return k;
        const double rate = static_cast<double>(out_.size() - mark) / static_cast<double>(k - i);
        const double guess = rate * static_cast<double>(end - k) * (33.0 / 32.0);
        out_.reserve(static_cast<Py_ssize_t>(std::min(guess, kTextGuessLimit)));
        return write_texts(list, k, end, true);
    }

    static constexpr Py_ssize_t kTextSample = 256;
    static constexpr double kTextGuessLimit = 32.0 * 1024 * 1024;  // a guess is only a guess

    // The loop of text_run over the items from `i` up to `end`. Most of its
    // time goes to reading the texts from memory, so it asks for the text some
    // way ahead of the one it writes: many are on their way at once, and the
    // writing overlaps the waiting.
    Py_ssize_t write_texts(PyObject* list, Py_ssize_t i, Py_ssize_t end, bool sized) {
        constexpr Py_ssize_t kAhead = 32;
        unsigned char* p = out_.tail();
        unsigned char* limit = p + out_.spare();
        for (; i < end; ++i) {
            if (i + kAhead < end) {
                // A short text lies within these two lines.
                const char* next = reinterpret_cast<const char*>(PyList_GET_ITEM(list, i + kAhead));
                __builtin_prefetch(next);
                __builtin_prefetch(next + 63);
            }
            PyObject* e = PyList_GET_ITEM(list, i);
            if (!PyUnicode_CheckExact(e)) break;
            const int kind = PyUnicode_KIND(e);
            const Py_ssize_t len = PyUnicode_GET_LENGTH(e);
            const void* data = host::unicode_data(e);
            if (kind == PyUnicode_1BYTE_KIND) {
                if (8 + len > limit - p) p = more_room(p, 8 + len, sized, &limit);
                num::put_i64(p, len);
                copy_short(p + 8, data, len);
                p += 8 + len;
                continue;
            }
            // Room for the longest UTF-8 form, and the 4 bytes utf8_encode may overwrite.
            const Py_ssize_t room = 8 + (kind == PyUnicode_2BYTE_KIND ? 3 : 4) * len + 4;
            if (room > limit - p) p = more_room(p, room, sized, &limit);
            const Py_ssize_t size = utf8_encode(kind, data, len, p + 8);
            if (size < 0) break;  // a surrogate: the general road reports it
            num::put_i64(p, size);
            p += 8 + size;
        }
        out_.commit(p);
        return i;
    }

    // write_texts out of room at `p`: takes what is written up to `p` and
    // returns the new end with room for at least `room` bytes up to `*limit`.
    [[gnu::noinline]] unsigned char* more_room(unsigned char* p, Py_ssize_t room, bool sized,
                                               unsigned char** limit) {
        out_.commit(p);
        if (sized) {
            out_.reserve(std::max(room, out_.size() / 16));
        } else {
            out_.room_for(room);
        }
        p = out_.tail();
        *limit = p + out_.spare();
        return p;
    }

    // Writes list items from `i` on while `put` takes them as 8 bytes each
    // (no host code runs meanwhile); returns the first item it did not take.
    template <typename Put>
    Py_ssize_t plain_run(PyObject* list, Py_ssize_t i, Py_ssize_t end, Put put) {
        if (i >= end) return i;
        const Py_ssize_t mark = out_.size();
        unsigned char* p = out_.extend(8 * (end - i));
        Py_ssize_t k = i;
        for (; k < end && put(PyList_GET_ITEM(list, k), p); ++k) p += 8;
        out_.truncate(mark + 8 * (k - i));
        return k;
    }

    [[gnu::noinline]] void map(PyObject* v, Plan& plan) {
        host::RecursionGuard guard(" while encoding a value");
        core::typed_values::split_parts(run_, plan);
        const Py_ssize_t n = length(v);
        count(n);
        if (PyDict_CheckExact(v)) return dict_entries(v, plan);
        nb::object entries = host::iter(v);
        run_.made_container();
        while (nb::object key = host::next(entries)) {
            value(key.ptr(), core::typed_values::part_plan(run_, plan, 0));
            run_.host_code.may_have_run();
            nb::object entry = host::getitem(v, key);
            value(entry.ptr(), core::typed_values::part_plan(run_, plan, 1));
        }
    }

    // The entries of a plain dict, walked as `for key in d: ... d[key]` walks
    // them: each entry's value is taken from the walk itself while writing its
    // key ran no host code and the key compares without host code; otherwise
    // it is looked up again. A change of size ends the walk as the host does.
    void dict_entries(PyObject* d, Plan& plan) {
        const Py_ssize_t used = PyDict_GET_SIZE(d);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        for (;;) {
            if (PyDict_GET_SIZE(d) != used)
                host::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!PyDict_Next(d, &pos, &k, &v)) break;
            nb::object key = nb::borrow(k);
            nb::object entry = nb::borrow(v);
            const host::HostCode::Stamp before = run_.host_code.now();
            value(key.ptr(), core::typed_values::part_plan(run_, plan, 0));
            if (!run_.host_code.still(before) || !core::typed_values::plain_key(key.ptr())) {
                run_.host_code.may_have_run();
                entry = host::getitem(d, key);
            }
            value(entry.ptr(), core::typed_values::part_plan(run_, plan, 1));
        }
    }

    [[gnu::noinline]] void tupl(PyObject* v, Plan& plan) {
        host::RecursionGuard guard(" while encoding a value");
        core::typed_values::split_parts(run_, plan);
        for (size_t i = 0; i < plan.parts.size(); ++i) {
            nb::object e = item(v, static_cast<Py_ssize_t>(i));
            value(e.ptr(), core::typed_values::part_plan(run_, plan, i));
        }
    }

    // v.<name>; runs no host code for a plain instance whose class does not
    // hook attribute access and defines nothing under that name but slots.
    nb::object attribute(PyObject* v, PyObject* name) {
        PyTypeObject* tp = Py_TYPE(v);
        bool plain = PyUnicode_CheckExact(name) && tp->tp_getattro == PyObject_GenericGetAttr;
        if (plain) {
            PyObject* descr = nullptr;
            plain = host::type_lookup(tp, name, &descr) &&
                    (!descr || Py_TYPE(descr) == &PyMemberDescr_Type);
        }
        if (!plain) run_.host_code.may_have_run();
        return host::getattr(v, name);
    }

    [[gnu::noinline]] void object(PyObject* v, Plan& plan) {
        host::RecursionGuard guard(" while encoding a value");
        nb::object items = plan.class_items;
        const bool plain = PyDict_CheckExact(items.ptr());
        if (!plain) run_.host_code.may_have_run();
        nb::object it = host::iter(items);
        run_.made_container();
        size_t i = 0;
        while (nb::object name = host::next(it)) {
            nb::object type = attribute_type(run_, items.ptr(), plain, name.ptr());
            nb::object attr = attribute(v, name.ptr());
            value(attr.ptr(), core::typed_values::attr_plan(run_, plan, i++, type.ptr()));
        }
    }

    Run run_;
    Binding serialize_int_;              // number_codec.serialize_int as last found
    bool serialize_int_native_ = false;  // ... is our own
    Binding serialize_dbl_;              // number_codec.serialize_dbl as last found
    bool serialize_dbl_native_ = false;  // ... is our own, and so is struct.pack
    ByteSink out_;
};

nb::object serialize_data(nb::handle target_value, nb::handle target_type, nb::handle classes) {
    Encoder enc(classes.ptr());
    std::unique_ptr<Plan> plan = core::typed_values::read_plan(enc.run(), target_type.ptr());
    // A lone int or dbl is whatever number_codec answers, returned as it is.
    if (plan->kind == Kind::Int)
        return host::dispatch(c_serialize_int, enc.serialize_int_fn(), num::serialize_int,
                              target_value);
    if (plan->kind == Kind::Dbl)
        return host::dispatch(c_serialize_dbl, enc.serialize_dbl_fn(), num::serialize_dbl,
                              target_value);
    enc.value(target_value.ptr(), *plan);
    return enc.out().finish();
}

}  // namespace

ZRV_MODULE(serialization, m) {
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    m.attr("text_scanner") = host::import("lib_py_parse.utils.text_scanner");
    ns.bind(m);

    m.doc() = doc::module;
    host::def(m, doc::serialize_data, &serialize_data, arg("target_value"), arg("target_type"),
              arg("classes"));
}
