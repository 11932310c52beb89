// chunk_stream: reads a file of length-prefixed entries forward.
//
// An entry is an 8-byte length (number_codec.deserialize_int's form) and that
// many payload bytes. `forward_reader` keeps its state in ordinary instance
// attributes and reads its file only through the host file object in `fp`,
// with the module's `read_bytes` found at call time; `buffer` is a real bytes
// object, rebuilt (consumed bytes dropped, new bytes appended, one copy) only
// when a refill succeeds. While `read_bytes`, `number_codec.deserialize_int`
// and the reader's own methods are ours and unpatched, their bodies are run
// directly; otherwise the objects found are called through the host.
//
// Two kinds of corrupt file end the reader as a short read does: a negative
// length (the header stays consumed, nothing moves backwards), and, for a
// regular file, a read request that exceeds what the file still holds by
// more than max(buffer_size, 1 MiB), which is then never made, so a corrupt
// length cannot make the host reserve memory for bytes that cannot come.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "chunk_stream_doc.hpp"
#include "core/number_codec.hpp"
#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/compat.hpp"
#include "host/doc.hpp"
#include "host/fields.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/unpack.hpp"

namespace nb = nanobind;
using namespace zrv;
namespace num = zrv::core::number_codec;
using host::arg;

namespace {

constexpr const char* kModule = "lib_dsa.chunk_stream";
constexpr long long kHopeless = 1 << 20;

struct Reader {};
using Self = nb::pointer_and_handle<Reader>;
using wide = __int128;

// ---- module state --------------------------------------------------------------------

host::Module stream{kModule};
host::Fields g_fields;
host::Key codec_binding{"number_codec"};
host::Callee read_bytes_callee{kModule, "read_bytes"};
host::Callee deserialize_int{num::kModuleName, "deserialize_int"};

namespace key {
host::Key file_name{"file_name"};
host::Key buffer_size{"buffer_size"};
host::Key buffer_index{"buffer_index"};
host::Key entry_size{"entry_size"};
host::Key fp{"fp"};
host::Key buffer{"buffer"};
host::Key iter_complete{"iter_complete"};
host::Key read{"read"};
host::Key open{"open"};
host::Key rb{"rb"};
host::Key fileno{"fileno"};
host::Key tell{"tell"};
host::Key has_next{"has_next"};
host::Key get_next{"get_next"};
}  // namespace key

// ---- fields and numbers ----------------------------------------------------------------

nb::object field(nb::handle self, PyObject* key) { return g_fields.get(self, key); }
void set_field(nb::handle self, PyObject* key, nb::handle value) { g_fields.set(self, key, value); }

nb::object int_obj(wide v) {
    if (v >= INT64_MIN && v <= INT64_MAX)
        return host::steal(PyLong_FromLongLong(static_cast<long long>(v)));
    unsigned char bytes[sizeof(wide)];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    return host::steal(host::long_from_le_bytes(bytes, sizeof bytes));
}

void set_int(nb::handle self, PyObject* key, wide v) { set_field(self, key, int_obj(v)); }

bool truth(nb::handle value) { return host::check(PyObject_IsTrue(value.ptr())) == 1; }

// A bytes-like value read in place.
class View {
public:
    explicit View(nb::handle obj) {
        if (PyBytes_CheckExact(obj.ptr())) {
            data_ = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj.ptr()));
            size_ = PyBytes_GET_SIZE(obj.ptr());
            return;
        }
        host::check(PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE));
        held_ = true;
        data_ = static_cast<const unsigned char*>(view_.buf);
        size_ = view_.len;
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held_) PyBuffer_Release(&view_);
    }
    const unsigned char* data() const { return data_; }
    Py_ssize_t size() const { return size_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    const unsigned char* data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// ---- read_bytes ----------------------------------------------------------------------

nb::object read_bytes(nb::handle fp, nb::handle num_bytes, nb::handle buffer_size) {
    const bool larger =
        host::check(PyObject_RichCompareBool(num_bytes.ptr(), buffer_size.ptr(), Py_GE)) == 1;
    PyObject* n = larger ? num_bytes.ptr() : buffer_size.ptr();
    return host::steal(PyObject_CallMethodObjArgs(fp.ptr(), key::read, n, nullptr));
}

// ---- forward_reader ----------------------------------------------------------------

void init(Self self, nb::handle file_name, nb::handle buffer_size) {
    new (self.p) Reader();
    nb::handle h = self.h;
    set_field(h, key::file_name, file_name);
    set_field(h, key::buffer_size, buffer_size);
    set_int(h, key::buffer_index, 0);
    set_int(h, key::entry_size, -1);
    nb::object fp = host::call(stream.lookup(key::open), {file_name.ptr(), key::rb});
    set_field(h, key::fp, fp);
    set_field(
        h, key::buffer,
        host::steal(PyObject_CallMethodObjArgs(fp.ptr(), key::read, buffer_size.ptr(), nullptr)));
    set_field(h, key::iter_complete, nb::handle(Py_False));
}

// Whether a read of `request` bytes asks a regular file for more than
// max(buffer_size, 1 MiB) beyond what it still holds.
bool hopeless(nb::handle fp, wide request, long long buffer_size) {
    const wide slack = std::max(buffer_size, kHopeless);
    if (request <= slack) return false;
    PyObject* fd_obj = PyObject_CallMethodObjArgs(fp.ptr(), key::fileno, nullptr);
    if (!fd_obj) {  // no descriptor (an in-memory or wrapped file): no check
        PyErr_Clear();
        return false;
    }
    host::IntValue fd;
    try {
        fd = host::read_index(nb::steal(fd_obj));
    } catch (nb::python_error&) {  // no descriptor after all: no check
        return false;
    }
    struct stat st;
    if (!fd.fits() || fd.value < 0 || fd.value > INT_MAX ||
        fstat(static_cast<int>(fd.value), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) return false;
    const long long at =
        host::to_i64(host::steal(PyObject_CallMethodObjArgs(fp.ptr(), key::tell, nullptr)));
    return request - std::max<wide>(0, static_cast<wide>(st.st_size) - at) > slack;
}

// Reads at least `missing` more bytes into the buffer; false when the read
// comes back short (the buffer then stays as it was).
bool refill(nb::handle self, wide missing) {
    nb::object fp = field(self, key::fp);
    nb::object buffer_size = field(self, key::buffer_size);
    const long long size = host::to_i64(buffer_size);
    if (hopeless(fp, std::max<wide>(missing, size), size)) return false;
    nb::object missing_obj = int_obj(missing);
    nb::object data =
        host::call_late(stream, read_bytes_callee, read_bytes, fp, missing_obj, buffer_size);
    const Py_ssize_t got = PyBytes_CheckExact(data.ptr()) ? PyBytes_GET_SIZE(data.ptr())
                                                          : PyObject_Size(data.ptr());
    if (got < 0) host::raise_pending();
    if (got < missing) return false;
    nb::object old = field(self, key::buffer);
    const long long index = host::to_i64(field(self, key::buffer_index));
    nb::object joined;
    {
        View kept(old), fresh(data);
        const Py_ssize_t from = std::clamp<Py_ssize_t>(index, 0, kept.size());
        const Py_ssize_t keep = kept.size() - from;
        // As the host's `buffer[index:] + data` does, an empty side costs no copy.
        if (keep == 0 && PyBytes_CheckExact(data.ptr())) {
            joined = data;
        } else if (fresh.size() == 0 && from == 0 && PyBytes_CheckExact(old.ptr())) {
            joined = old;
        } else {
            joined = host::steal(PyBytes_FromStringAndSize(nullptr, keep + fresh.size()));
            char* out = PyBytes_AS_STRING(joined.ptr());
            if (keep) std::memcpy(out, kept.data() + from, keep);
            if (fresh.size()) std::memcpy(out + keep, fresh.data(), fresh.size());
        }
    }
    set_field(self, key::buffer, joined);
    if (index > 0) set_int(self, key::buffer_index, 0);
    return true;
}

// The entry length in the 8 bytes at `at` of the buffer, through number_codec.
long long entry_length(nb::handle buffer, long long at) {
    nb::object fn = stream.attr(codec_binding, deserialize_int);
    View view(buffer);
    const bool native = deserialize_int.is_native(fn.ptr());
    const bool whole = at >= 0 && at <= view.size() - 8;
    if (native && whole) return static_cast<long long>(num::get_u64(view.data() + at));
    // A buffer that host code replaced may hold less: the slice is what it holds.
    const Py_ssize_t from = std::clamp<Py_ssize_t>(at, 0, view.size());
    const Py_ssize_t n = std::min<Py_ssize_t>(8, view.size() - from);
    nb::object header = host::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(view.data()) + from, n));
    return host::to_i64(host::dispatch(deserialize_int, fn, num::deserialize_int, header));
}

bool end(nb::handle self) {
    set_field(self, key::iter_complete, nb::handle(Py_True));
    return false;
}

Py_ssize_t buffer_size_now(nb::handle self) {
    nb::object buffer = field(self, key::buffer);
    if (PyBytes_CheckExact(buffer.ptr())) return PyBytes_GET_SIZE(buffer.ptr());
    Py_ssize_t n = PyObject_Size(buffer.ptr());
    if (n < 0) host::raise_pending();
    return n;
}

bool has_next(Self self) {
    nb::handle h = self.h;
    if (truth(field(h, key::iter_complete))) return false;
    if (host::to_i64(field(h, key::entry_size)) > -1) return true;
    long long index = host::to_i64(field(h, key::buffer_index));
    Py_ssize_t size = buffer_size_now(h);
    if (size - index < 8) {
        if (!refill(h, static_cast<wide>(index) + 8 - size)) return end(h);
        index = host::to_i64(field(h, key::buffer_index));
        size = buffer_size_now(h);
    }
    const long long length = entry_length(field(h, key::buffer), index);
    index += 8;
    set_int(h, key::buffer_index, index);
    if (length < 0) return end(h);
    if (size - index < length) {
        if (!refill(h, static_cast<wide>(index) + length - size)) return end(h);
    }
    set_int(h, key::entry_size, length);
    return true;
}

// Whether number_codec.deserialize_int, as found now, is our own function;
// finding out runs no host code (a binding that is no plain module: no).
bool native_deserialize() {
    PyObject* codec = stream.find(codec_binding);
    if (!codec || !PyModule_CheckExact(codec)) return false;
    PyObject* fn = deserialize_int.name().in(PyModule_GetDict(codec));
    return fn && deserialize_int.is_native(fn);
}

// get_next's work when it needs no host code: the class and its methods are
// plain, the reader holds no entry and has not ended, and the next entry lies
// whole in `buffer`, a bytes object, with number_codec's own function to read
// its length. Each field is then read once and `buffer_index` written once:
// no host code runs in between, so the steps' intermediate values could not
// be seen. Returns false, having changed nothing, in any other case.
bool next_in_buffer(nb::handle self, long long& start, long long& length) {
    PyObject* dict = g_fields.plain_dict(self.ptr());
    if (!dict) return false;
    PyObject* done = PyDict_GetItem(dict, key::iter_complete);
    PyObject* held = PyDict_GetItem(dict, key::entry_size);
    PyObject* index_obj = PyDict_GetItem(dict, key::buffer_index);
    PyObject* buffer = PyDict_GetItem(dict, key::buffer);
    if (done != Py_False || !held || !PyLong_CheckExact(held) || !index_obj ||
        !PyLong_CheckExact(index_obj) || !buffer || !PyBytes_CheckExact(buffer))
        return false;
    const host::IntValue held_value = host::read_int(held);
    const host::IntValue index_value = host::read_int(index_obj);
    if (!held_value.fits() || held_value.value != -1 || !index_value.fits()) return false;
    const long long index = index_value.value;
    const long long size = PyBytes_GET_SIZE(buffer);
    if (index < 0 || size - index < 8 || !native_deserialize()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(buffer));
    length = static_cast<long long>(num::get_u64(p + index));
    if (length < 0 || size - index - 8 < length) return false;
    start = index + 8;
    set_int(self, key::buffer_index, start + length);
    return true;
}

// `self.has_next()` as a truth value.
bool call_has_next(Self self) {
    if (g_fields.own_method(self.h, key::has_next)) return has_next(self);
    return truth(host::steal(PyObject_CallMethodObjArgs(self.h.ptr(), key::has_next, nullptr)));
}

// get_next's pair, or (-1, -1) at the end.
std::pair<wide, wide> next_pair(Self self) {
    long long s = 0, n = 0;
    if (g_fields.own_method(self.h, key::has_next) && next_in_buffer(self.h, s, n)) return {s, n};
    if (!call_has_next(self)) return {-1, -1};
    nb::handle h = self.h;
    const wide start = host::to_i64(field(h, key::buffer_index));
    const wide length = host::to_i64(field(h, key::entry_size));
    set_int(h, key::buffer_index, start + length);
    set_int(h, key::entry_size, -1);
    return {start, length};
}

nb::object get_next(Self self) {
    auto [start, length] = next_pair(self);
    nb::object pair = host::steal(PyList_New(2));
    PyList_SET_ITEM(pair.ptr(), 0, int_obj(start).release().ptr());
    PyList_SET_ITEM(pair.ptr(), 1, int_obj(length).release().ptr());
    return pair;
}

nb::object get_next_str(Self self) {
    nb::object start, length;
    if (g_fields.own_method(self.h, key::get_next)) {
        auto [s, n] = next_pair(self);
        if (n == -1) return host::steal(PyBytes_FromStringAndSize(nullptr, 0));
        nb::object buffer = field(self.h, key::buffer);
        const Py_ssize_t size =
            PyBytes_CheckExact(buffer.ptr()) ? PyBytes_GET_SIZE(buffer.ptr()) : -1;
        if (s >= 0 && n >= 0 && s + n <= size) {
            // As the host's slicing does, the whole of a bytes object is the object itself.
            if (s == 0 && n == size) return buffer;
            return host::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(buffer.ptr()) + s,
                                                         static_cast<Py_ssize_t>(n)));
        }
        start = int_obj(s);
        length = int_obj(n);
    } else {
        nb::object pair =
            host::steal(PyObject_CallMethodObjArgs(self.h.ptr(), key::get_next, nullptr));
        auto [first, second] = host::unpack<2>(pair);
        start = std::move(first);
        length = std::move(second);
        nb::object minus_one = host::steal(PyLong_FromLong(-1));
        if (host::check(PyObject_RichCompareBool(length.ptr(), minus_one.ptr(), Py_EQ)) == 1)
            return host::steal(PyBytes_FromStringAndSize(nullptr, 0));
    }
    nb::object stop = host::steal(PyNumber_Add(start.ptr(), length.ptr()));
    nb::object range = host::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return host::steal(PyObject_GetItem(field(self.h, key::buffer).ptr(), range.ptr()));
}

}  // namespace

ZRV_MODULE(chunk_stream, m) {
    stream.bind(m);
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    g_fields.names({key::file_name, key::buffer_size, key::buffer_index, key::entry_size, key::fp,
                    key::buffer, key::iter_complete});

    m.doc() = doc::module;
    host::def(m, doc::read_bytes, &read_bytes, arg("fp"), arg("num_bytes"), arg("buffer_size"));

    namespace r = doc::forward_reader;
    nb::class_<Reader> cls(m, "forward_reader", r::doc, nb::dynamic_attr());
    host::def(cls, r::dunder_init, &init, arg("file_name"), arg("buffer_size"));
    host::def(cls, r::has_next, &has_next);
    host::def(cls, r::get_next, &get_next);
    host::def(cls, r::get_next_str, &get_next_str);
    // The methods as the class defines them, held for good.
    g_fields.methods({host::own_method(cls, key::has_next), host::own_method(cls, key::get_next)});
}
