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
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/unpack.hpp"

namespace nb = nanobind;
using namespace zrv;
namespace num = zrv::core::number_codec;
using host::arg;

namespace {

constexpr const char* kModule = "lib_dsa.chunk_stream";
constexpr long long kHopeless = 1 << 20;

// The reader keeps no C++ state: everything lives in the instance's __dict__.
struct Reader {};
using wide = __int128;

// ---- module state --------------------------------------------------------------------

host::Module ns{kModule};
host::Key g_number_codec{"number_codec"};
host::Key g_open{"open"};
host::Callee c_read_bytes{kModule, "read_bytes"};
host::Callee c_deserialize_int{num::kModuleName, "deserialize_int"};

namespace key {
host::Key file_name{"file_name"};
host::Key buffer_size{"buffer_size"};
host::Key buffer_index{"buffer_index"};
host::Key entry_size{"entry_size"};
host::Key fp{"fp"};
host::Key buffer{"buffer"};
host::Key iter_complete{"iter_complete"};
host::Key read{"read"};
host::Key rb{"rb"};
host::Key fileno{"fileno"};
host::Key tell{"tell"};
host::Key has_next{"has_next"};
host::Key get_next{"get_next"};
}  // namespace key

host::Fields reader_fields;

// ---- numbers ---------------------------------------------------------------------------

// A host int of any value the reader's arithmetic reaches (positions past
// 64 bits included, which host code can make it meet).
nb::object wide_int(wide v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return nb::int_(static_cast<long long>(v));
    unsigned char bytes[sizeof(wide)];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    return host::steal(host::long_from_le_bytes(bytes, sizeof bytes));
}

// A bytes-like value read in place.
class View {
public:
    explicit View(nb::handle obj) {
        if (PyBytes_CheckExact(obj.ptr())) {
            data_ = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj.ptr()));
            size_ = PyBytes_GET_SIZE(obj.ptr());
            return;
        }
        host::py_int(PyObject_GetBuffer, obj.ptr(), &view_, PyBUF_SIMPLE);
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
    const bool more =
        host::compare(num_bytes, buffer_size, Py_GE);
    return host::call_method(fp.ptr(), key::read, {more ? num_bytes.ptr() : buffer_size.ptr()});
}

// ---- forward_reader ----------------------------------------------------------------

void init(nb::handle self, nb::handle file_name, nb::handle buffer_size) {
    reader_fields.set(self, key::file_name, file_name);
    reader_fields.set(self, key::buffer_size, buffer_size);
    reader_fields.set_int(self, key::buffer_index, 0);
    reader_fields.set_int(self, key::entry_size, -1);
    nb::object fp = host::call(host::global(ns, g_open).ptr(), {file_name.ptr(), key::rb});
    reader_fields.set(self, key::fp, fp);
    reader_fields.set(self, key::buffer,
                      host::call_method(fp.ptr(), key::read, {buffer_size.ptr()}));
    reader_fields.set(self, key::iter_complete, Py_False);
}

// Whether a read of `request` bytes asks a regular file for more than
// max(buffer_size, 1 MiB) beyond what it still holds.
bool hopeless(nb::handle fp, wide request, long long buffer_size) {
    const wide slack = std::max(buffer_size, kHopeless);
    if (request <= slack) return false;
    host::IntValue fd;
    try {
        fd = host::read_index(host::call_method(fp.ptr(), key::fileno));
    } catch (nb::python_error&) {  // no descriptor (an in-memory or wrapped file): no check
        return false;
    }
    struct stat st;
    if (!fd.fits() || fd.value < 0 || fd.value > INT_MAX ||
        fstat(static_cast<int>(fd.value), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) return false;
    const long long at = host::to_i64(host::call_method(fp.ptr(), key::tell));
    return request - std::max<wide>(0, static_cast<wide>(st.st_size) - at) > slack;
}

// Reads at least `missing` more bytes into the buffer; false when the read
// comes back short (the buffer then stays as it was).
bool refill(nb::handle self, wide missing) {
    nb::object fp = reader_fields.get(self, key::fp);
    nb::object buffer_size = reader_fields.get(self, key::buffer_size);
    const long long size = host::to_i64(buffer_size);
    if (hopeless(fp, std::max<wide>(missing, size), size)) return false;
    nb::object data =
        host::call_late(ns, c_read_bytes, read_bytes, fp, wide_int(missing), buffer_size);
    if (static_cast<wide>(host::len(data)) < missing) return false;
    nb::object old = reader_fields.get(self, key::buffer);
    const long long index = host::to_i64(reader_fields.get(self, key::buffer_index));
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
            // One copy, into a bytes object made at its final size.
            joined = host::steal(PyBytes_FromStringAndSize(nullptr, keep + fresh.size()));
            char* out = PyBytes_AS_STRING(joined.ptr());
            if (keep) std::memcpy(out, kept.data() + from, keep);
            if (fresh.size()) std::memcpy(out + keep, fresh.data(), fresh.size());
        }
    }
    reader_fields.set(self, key::buffer, joined);
    if (index > 0) reader_fields.set_int(self, key::buffer_index, 0);
    return true;
}

// The entry length in the 8 bytes at `at` of the buffer, through number_codec.
long long entry_length(nb::handle buffer, long long at) {
    View view(buffer);
    // A buffer that host code replaced may hold less: the slice is what it holds.
    auto header = [&] {
        const Py_ssize_t from = std::clamp<Py_ssize_t>(at, 0, view.size());
        const Py_ssize_t n = std::min<Py_ssize_t>(8, view.size() - from);
        return nb::bytes(view.data() + from, static_cast<size_t>(n));
    };
    return host::call_late(
        ns, g_number_codec, c_deserialize_int,
        host::roads(
            [&] {
                if (at >= 0 && at <= view.size() - 8)
                    return static_cast<long long>(num::get_u64(view.data() + at));
                return host::to_i64(num::deserialize_int(header()));
            },
            [&](nb::handle fn) { return host::to_i64(host::call(fn.ptr(), {header().ptr()})); }));
}

bool end(nb::handle self) {
    reader_fields.set(self, key::iter_complete, Py_True);
    return false;
}

// len(self.buffer)
long long buffered(nb::handle self) {
    return static_cast<long long>(host::len(reader_fields.get(self, key::buffer)));
}

bool has_next(nb::handle self) {
    if (host::truth(reader_fields.get(self, key::iter_complete))) return false;
    if (host::to_i64(reader_fields.get(self, key::entry_size)) > -1) return true;
    long long index = host::to_i64(reader_fields.get(self, key::buffer_index));
    long long size = buffered(self);
    if (size - index < 8) {
        if (!refill(self, static_cast<wide>(index) + 8 - size)) return end(self);
        index = host::to_i64(reader_fields.get(self, key::buffer_index));
        size = buffered(self);
    }
    const long long length = entry_length(reader_fields.get(self, key::buffer), index);
    index += 8;
    reader_fields.set_int(self, key::buffer_index, index);
    if (length < 0) return end(self);
    if (size - index < length) {
        if (!refill(self, static_cast<wide>(index) + length - size)) return end(self);
    }
    reader_fields.set_int(self, key::entry_size, length);
    return true;
}

// Whether next_pair_fast may run: the class and its `has_next` are plain,
// and number_codec.deserialize_int, as found now, is our own function.
// Finding out runs no host code.
bool next_pair_fast_applies(nb::handle self) {
    return reader_fields.own_method(self, key::has_next) &&
           host::natives_in(ns.dict(), g_number_codec, c_deserialize_int);
}

// get_next's work when it needs no host code: the reader holds no entry and
// has not ended, and the next entry lies whole in `buffer`, a bytes object.
// Each field is then read once and `buffer_index` written once: no host code
// runs in between, so the steps' intermediate values could not be seen.
// Returns false, having changed nothing, in any other case.
bool next_pair_fast(nb::handle self, long long& start, long long& length) {
    PyObject* dict = reader_fields.plain_dict(self.ptr());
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
    if (index < 0 || size - index < 8) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(buffer));
    length = static_cast<long long>(num::get_u64(p + index));
    if (length < 0 || size - index - 8 < length) return false;
    start = index + 8;
    reader_fields.set_int(self, key::buffer_index, start + length);
    return true;
}

// `self.has_next()` as a truth value.
bool call_has_next(nb::handle self) {
    if (reader_fields.own_method(self, key::has_next)) return has_next(self);
    return host::truth(host::call_method(self.ptr(), key::has_next));
}

// get_next's pair, or (-1, -1) at the end.
std::pair<wide, wide> next_pair(nb::handle self) {
    long long s = 0, n = 0;
    if (next_pair_fast_applies(self) && next_pair_fast(self, s, n)) return {s, n};
    if (!call_has_next(self)) return {-1, -1};
    const wide start = host::to_i64(reader_fields.get(self, key::buffer_index));
    const wide length = host::to_i64(reader_fields.get(self, key::entry_size));
    reader_fields.set(self, key::buffer_index, wide_int(start + length));
    reader_fields.set_int(self, key::entry_size, -1);
    return {start, length};
}

nb::object get_next(nb::handle self) {
    auto [start, length] = next_pair(self);
    nb::list pair;
    pair.append(wide_int(start));
    pair.append(wide_int(length));
    return pair;
}

nb::object get_next_str(nb::handle self) {
    nb::object start, length;
    if (reader_fields.own_method(self, key::get_next)) {
        auto [s, n] = next_pair(self);
        if (n == -1) return nb::bytes("", 0);
        nb::object buffer = reader_fields.get(self, key::buffer);
        const Py_ssize_t size =
            PyBytes_CheckExact(buffer.ptr()) ? PyBytes_GET_SIZE(buffer.ptr()) : -1;
        if (s >= 0 && n >= 0 && s + n <= size) {
            // As the host's slicing does, the whole of a bytes object is the object itself.
            if (s == 0 && n == size) return buffer;
            return nb::bytes(PyBytes_AS_STRING(buffer.ptr()) + s, static_cast<size_t>(n));
        }
        start = wide_int(s);
        length = wide_int(n);
    } else {
        auto [first, second] = host::unpack<2>(host::call_method(self.ptr(), key::get_next));
        start = std::move(first);
        length = std::move(second);
        if (host::equal(length, nb::int_(-1))) return nb::bytes("", 0);
    }
    nb::slice range(start, host::add(start, length), nb::none());
    return host::getitem(reader_fields.get(self, key::buffer), range);
}

}  // namespace

ZRV_MODULE(chunk_stream, m) {
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    ns.bind(m);

    m.doc() = doc::module;
    host::def(m, doc::read_bytes, &read_bytes, arg("fp"), arg("num_bytes"), arg("buffer_size"));

    namespace r = doc::forward_reader;
    nb::class_<Reader> cls(m, "forward_reader", r::doc, nb::dynamic_attr());
    reader_fields.names({key::file_name, key::buffer_size, key::buffer_index, key::entry_size,
                         key::fp, key::buffer, key::iter_complete});
    host::def(cls, r::dunder_init, &init, arg("file_name"), arg("buffer_size"));
    host::def(cls, r::has_next, &has_next);
    host::def(cls, r::get_next, &get_next);
    host::def(cls, r::get_next_str, &get_next_str);
    // The methods as the class defines them, held for good.
    reader_fields.methods(
        {host::own_method(cls, key::has_next), host::own_method(cls, key::get_next)});
}
