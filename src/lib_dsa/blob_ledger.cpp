// blob_ledger: an array of byte records kept in an index file and a data file.
//
// Record i's payload lies in the data file at the offset that its 16-byte
// index entry gives (offset, then size, each as number_codec.serialize_int
// writes it); entry i lies at byte 16 * i of the index file. An instance keeps
// its fields as ordinary attributes in its __dict__ and every operation reads
// them when it runs. This source builds two modules: blob_ledger, whose
// operations hold the lock found in `mutex` from start to end, and (with
// ZRV_LEDGER_SOLO) blob_ledger_solo, whose operations take no lock.
//
// Each operation opens and closes its files itself. It first prepares all
// that needs the host while holding the GIL (fields, paths, number_codec's
// answers, the payloads' buffers), then releases the GIL once for all of its
// system calls. Appends write the payloads before the index entries and at
// fixed positions (payloads at `total_bytes`, entries at 16 * `item_count`):
// an entry is what commits a record, so a crash at any instant leaves at most
// unreferenced bytes past the last payload, which reopening counts into
// `total_bytes` and the next append steps over, and at most a torn entry past
// the last whole one, which reopening does not count and the next append
// overwrites. An append that fails part way cuts both files back.
#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "blob_ledger_doc.hpp"
#include "core/number_codec.hpp"
#include "host/bind.hpp"
#include "host/calls.hpp"
#include "host/doc.hpp"
#include "host/fields.hpp"
#include "host/fs.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/lock.hpp"
#include "host/objects.hpp"
#include "host/protocol.hpp"
#include "host/seq.hpp"
#include "host/thread_exit.hpp"

#ifdef ZRV_LEDGER_SOLO
#define ZRV_LEDGER_NAME blob_ledger_solo
#else
#define ZRV_LEDGER_NAME blob_ledger
#endif
#define ZRV_QUOTE_(x) #x
#define ZRV_QUOTE(x) ZRV_QUOTE_(x)

namespace nb = nanobind;
using namespace zrv;
namespace num = zrv::core::number_codec;
namespace fs = zrv::host::fs;
using host::arg;

namespace {

#ifdef ZRV_LEDGER_SOLO
constexpr bool kLocked = false;
#else
constexpr bool kLocked = true;
#endif
constexpr const char* kModule = "lib_dsa." ZRV_QUOTE(ZRV_LEDGER_NAME);

// All of an instance's state is in its __dict__: the C++ object is empty. The
// parameter gives the two modules' classes distinct C++ types.
template <bool Locked>
struct Ledger {};
using Array = Ledger<kLocked>;

// ---- module state --------------------------------------------------------------------

host::Module ns{kModule};
// The module's bindings, looked up when used.
host::Key g_os{"os"};
host::Key g_number_codec{"number_codec"};
host::Key g_threading{"threading"};
host::Key g_variable_bytes_array{"variable_bytes_array"};
host::Callee c_serialize_int{num::kModuleName, "serialize_int"};
host::Callee c_deserialize_int{num::kModuleName, "deserialize_int"};

namespace key {
host::Key index_fspath{"index_fspath"};
host::Key data_fspath{"data_fspath"};
host::Key item_count{"item_count"};
host::Key total_bytes{"total_bytes"};
host::Key size_fxn{"size_fxn"};
host::Key mutex{"mutex"};
host::Key path{"path"};
host::Key getsize{"getsize"};
host::Key Lock{"Lock"};
host::Key index_suffix{".index"};
host::Key data_suffix{".data"};
host::Key empty{""};
}  // namespace key

host::Fields array_fields;

// ---- host ints -----------------------------------------------------------------------

using host::HostInt;

bool less(const HostInt& a, const HostInt& b) {
    if (a.overflow == 0 && b.overflow == 0) return a.value < b.value;
    if (a.overflow != b.overflow) return a.overflow < b.overflow;
    return host::compare(a.object(), b.object(), Py_LT);
}

// A field used as a file position: a 64-bit host int (TypeError or
// OverflowError otherwise, as the host's file layer would raise).
long long position(nb::handle value) {
    HostInt n(value);
    if (!n.fits()) host::raise(PyExc_OverflowError, "Python int too large to convert to C long");
    return n.value;
}

// Byte position 16 * i of entry i, or -1 when that lies beyond any file.
long long entry_position(const HostInt& i) {
    if (!i.fits() || i.value > INT64_MAX / 16) return -1;
    return 16 * i.value;
}

// The signed little-endian number in the n <= 8 bytes at p, as deserialize_int
// reads a slice of that length (0 for none).
long long le_value(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    if (n > 0 && n < 8 && (p[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);
    return static_cast<long long>(v);
}

// A path field: an exact str (encoded as the host's open encodes it) or None
// (the host's own TypeError when used); anything else is refused with the
// message construction gives.
[[noreturn]] void wrong_path_type(const char* name, PyObject* value) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 PyUnicode_Type.tp_name, Py_TYPE(value)->tp_name);
    host::raise_pending();
}

void check_path_type(const char* name, PyObject* value) {
    if (!PyUnicode_CheckExact(value) && value != Py_None) wrong_path_type(name, value);
}

fs::Path path_field(nb::handle self, host::Key& key) {
    nb::object value = array_fields.get(self, key);
    check_path_type(key.text(), value.ptr());
    return fs::Path(value.ptr());
}

// ---- the lock -----------------------------------------------------------------------

// Runs `body()` holding the lock found in `mutex` (blob_ledger only): taken as
// its acquire() would take it, waiting with the GIL released, and let go on
// every way out, errors included.
template <class Body>
nb::object locked(nb::handle self, Body&& body) {
    if constexpr (kLocked) {
        return host::with_lock(array_fields.get(self, key::mutex), body);
    } else {
        return body();
    }
}

// The index entries of one append, built through number_codec.serialize_int:
// eight bytes made in place while it is our own function, otherwise whatever
// bytes-like value the function found there returns, joined as `+` joins them.
class Entries {
public:
    // One encoded number: in place, or a patched function's result.
    struct Encoded {
        unsigned char bytes[8];
        nb::object obj;
    };

    Encoded encode(long long v) {
        return host::call_late(ns, g_number_codec, c_serialize_int,
                               host::roads([&] { return in_place(v); },
                                           [&](nb::handle fn) {
                                               nb::object n = nb::int_(v);
                                               return Encoded{{}, host::call(fn.ptr(), {n.ptr()})};
                                           }));
    }

    Encoded encode(nb::handle v) {
        return host::call_late(ns, g_number_codec, c_serialize_int,
                               host::roads(
                                   [&] {
                                       if (PyLong_CheckExact(v.ptr()) || PyBool_Check(v.ptr()))
                                           return in_place(host::to_i64(v));
                                       return Encoded{{}, num::serialize_int(v)};
                                   },
                                   [&](nb::handle fn) {
                                       return Encoded{{}, host::call(fn.ptr(), {v.ptr()})};
                                   }));
    }

    // What our own serialize_int writes, made in place.
    static Encoded in_place(long long v) {
        Encoded e;
        num::put_i64(e.bytes, v);
        return e;
    }

    // Appends `offset` then `size`: one index entry.
    void add(const Encoded& offset, const Encoded& size) {
        append(offset);
        append(size);
    }

    void reserve(size_t entries) { bytes_.reserve(16 * entries); }
    const unsigned char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    void append(const Encoded& e) {
        if (!e.obj) {
            bytes_.insert(bytes_.end(), e.bytes, e.bytes + 8);
            return;
        }
        Py_buffer view;
        host::py_int(PyObject_GetBuffer, e.obj.ptr(), &view, PyBUF_SIMPLE);
        const auto* p = static_cast<const unsigned char*>(view.buf);
        bytes_.insert(bytes_.end(), p, p + view.len);
        PyBuffer_Release(&view);
    }

    std::vector<unsigned char> bytes_;
};

// ---- payloads ------------------------------------------------------------------------

// The payloads of one append, each held (a reference to a bytes object, or an
// exported buffer, which also keeps a bytearray from being resized) until the
// writes are done.
class Payloads {
public:
    Payloads() = default;
    Payloads(const Payloads&) = delete;
    Payloads& operator=(const Payloads&) = delete;
    ~Payloads() {
        for (Py_buffer& view : views_) PyBuffer_Release(&view);
    }

    // Adds one payload and returns its length in bytes. A value that is not
    // a contiguous bytes-like object fails as the host's file write fails:
    // TypeError ("a bytes-like object is required, not 'str'"), BufferError.
    long long add(nb::handle item) {
        PyObject* o = item.ptr();
        if (PyBytes_CheckExact(o)) {
            refs_.push_back(nb::borrow(o));
            iov_.push_back({PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))});
            return PyBytes_GET_SIZE(o);
        }
        Py_buffer view;
        host::py_int(PyObject_GetBuffer, o, &view, PyBUF_SIMPLE);
        // A simple buffer points into its exporter, never into the struct: it may be moved.
        views_.push_back(view);
        iov_.push_back({view.buf, static_cast<size_t>(view.len)});
        return view.len;
    }

    void reserve(size_t n) {
        refs_.reserve(n);
        iov_.reserve(n);
    }
    struct iovec* iov() { return iov_.data(); }
    size_t count() const { return iov_.size(); }

private:
    std::vector<nb::object> refs_;
    std::vector<Py_buffer> views_;
    std::vector<struct iovec> iov_;
};

// ---- file work (without the GIL) ---------------------------------------------------

constexpr int kCreate = O_WRONLY | O_CREAT;

// Creates both files when missing, as opening them for appending does.
void create_files(const fs::Path& index, const fs::Path& data) {
    fs::Failure f;
    host::without_gil([&] {
        fs::File ix, dt;
        if (ix.open(index, kCreate, f)) dt.open(data, kCreate, f);
    });
    fs::raise_if(f);
}

// Writes the payloads at `data_at`, then the entries at `index_at`. On any
// failure both files are cut back to those lengths before the error is raised.
void append_files(const fs::Path& index, const fs::Path& data, Payloads& payloads,
                  const Entries& entries, long long index_at, long long data_at) {
    fs::Failure f;
    host::without_gil([&] {
        fs::File ix, dt;
        if (ix.open(index, kCreate, f) && dt.open(data, kCreate, f)) {
            bool ok = dt.pwritev(payloads.iov(), payloads.count(), data_at, f) &&
                      ix.pwrite(entries.data(), entries.size(), index_at, f);
            if (!ok) {
                fs::Failure ignored;
                if (data_at >= 0) dt.truncate(data_at, ignored);
                if (index_at >= 0) ix.truncate(index_at, ignored);
            }
            ix.close(&f);
            dt.close(&f);
        }
    });
    fs::raise_if(f);
}

// A read of one byte range, its length capped by what the file holds.
struct Span {
    long long offset;
    size_t length;
};

// The part of [offset, offset + size) that a file of `file_size` bytes holds;
// a negative size runs to the end, as a file's read(-1) does. A negative
// offset is refused with EINVAL, as the host's seek refuses it.
bool clamp_span(long long offset, long long size, long long file_size, Span& out, fs::Failure& f,
                PyObject* name) {
    if (offset < 0) {
        f.set(EINVAL, name);
        return false;
    }
    long long avail = std::max(0LL, file_size - offset);
    out = {offset, static_cast<size_t>(size < 0 ? avail : std::min(size, avail))};
    return true;
}

// A buffer that is filled without the GIL and copied into bytes with it;
// a small one lives inline.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;  // it may point into itself
    Bytes& operator=(const Bytes&) = delete;

    char* reset(size_t n) {
        heap_.reset(n > sizeof small_ ? new char[n] : nullptr);
        data_ = heap_ ? heap_.get() : small_;
        return data_;
    }
    char* data() const { return data_; }
    nb::object object(size_t offset, size_t n) const {
        return nb::bytes(n ? data_ + offset : "", n);
    }

private:
    char small_[256];
    std::unique_ptr<char[]> heap_;
    char* data_ = small_;
};

// ---- make_vba -----------------------------------------------------------------------

// variable_bytes_array(f"{base_path}.index", f"{base_path}.data", False)
nb::object make_vba(nb::handle base_path) {
    // As the f-string builds them: format(base_path, "") (its __format__, not its
    // __str__) joined as str, whatever the result's type defines.
    nb::object text = host::py(PyObject_Format, base_path.ptr(), key::empty.ptr());
    nb::object index = host::steal(PyUnicode_Concat(text.ptr(), key::index_suffix));
    nb::object data = host::steal(PyUnicode_Concat(text.ptr(), key::data_suffix));
    nb::object cls = host::global(ns, g_variable_bytes_array);
    return host::call(cls.ptr(), {index.ptr(), data.ptr(), Py_False});
}

// ---- variable_bytes_array ----------------------------------------------------------

// Creates the two files when nothing exists at their paths (or empties them
// when `clear`), as opening each with mode "wb" would, in one release of the
// GIL. A data path that is no path fails after the index file is done.
void prepare_files(nb::handle index_fspath, nb::handle data_fspath, bool clear) {
    fs::Path paths[2];
    paths[0] = fs::Path(index_fspath.ptr());
    std::exception_ptr refused;
    try {
        paths[1] = fs::Path(data_fspath.ptr());
    } catch (nb::python_error&) {
        refused = std::current_exception();
    }
    fs::Failure f;
    host::without_gil([&] {
        for (const fs::Path& path : paths) {
            if (!path.text()) break;
            if (clear || !fs::exists(path)) {
                fs::File file;
                if (!file.open(path, O_WRONLY | O_CREAT | O_TRUNC, f) || !file.close(&f)) break;
            }
        }
    });
    fs::raise_if(f);
    if (refused) std::rethrow_exception(refused);
}

void init(nb::handle self, nb::handle index_fspath, nb::handle data_fspath,
          nb::handle clear_fspath) {
    check_path_type("index_fspath", index_fspath.ptr());
    check_path_type("data_fspath", data_fspath.ptr());
    array_fields.set(self, key::index_fspath, index_fspath);
    array_fields.set(self, key::data_fspath, data_fspath);
    array_fields.set_int(self, key::item_count, 0);
    array_fields.set_int(self, key::total_bytes, 0);
    nb::object os_path = ns.attr(g_os, key::path);
    array_fields.set(self, key::size_fxn, host::getattr(os_path, key::getsize));
    array_fields.set(self, key::mutex, host::call(ns.attr(g_threading, key::Lock).ptr(), {}));

    const bool clear = host::truth(clear_fspath);
    prepare_files(index_fspath, data_fspath, clear);
    if (clear) return;

    nb::object size_fxn = array_fields.get(self, key::size_fxn);
    nb::object index_bytes = host::call(size_fxn.ptr(), {index_fspath.ptr()});
    nb::object sixteen = nb::int_(16);
    array_fields.set(self, key::item_count,
                     host::py(PyNumber_FloorDivide, index_bytes.ptr(), sixteen.ptr()));
    array_fields.set(self, key::total_bytes, host::call(size_fxn.ptr(), {data_fspath.ptr()}));
}

nb::object file_size(nb::handle self, host::Key& path_key) {
    return locked(self, [&]() -> nb::object {
        nb::object size_fxn = array_fields.get(self, key::size_fxn);
        return host::call(size_fxn.ptr(), {array_fields.get(self, path_key).ptr()});
    });
}

nb::object index_size(nb::handle self) { return file_size(self, key::index_fspath); }

nb::object data_size(nb::handle self) { return file_size(self, key::data_fspath); }

nb::object insert_bytes(nb::handle self, nb::handle target_bytes) {
    return locked(self, [&]() -> nb::object {
        Payloads payloads;
        const long long size = payloads.add(target_bytes);
        Entries entries;
        Entries::Encoded size_bytes = entries.encode(size);
        nb::object total = array_fields.get(self, key::total_bytes);
        Entries::Encoded offset_bytes = entries.encode(total);
        entries.add(offset_bytes, size_bytes);
        const long long data_at = position(total);
        const long long count = position(array_fields.get(self, key::item_count));
        if (count < 0 || count > INT64_MAX / 16)
            host::raise(PyExc_OverflowError, "item_count out of range");
        fs::Path index = path_field(self, key::index_fspath);
        fs::Path data = path_field(self, key::data_fspath);

        append_files(index, data, payloads, entries, 16 * count, data_at);

        array_fields.set_int(self, key::total_bytes, data_at + size);
        array_fields.set_int(self, key::item_count, count + 1);
        return nb::int_(count);
    });
}

nb::object batch_insert_bytes(nb::handle self, nb::handle target_bytes_L1) {
    return locked(self, [&]() -> nb::object {
        fs::Path index = path_field(self, key::index_fspath);
        fs::Path data = path_field(self, key::data_fspath);
        Payloads payloads;
        Entries entries;
        long long data_at = 0, count = 0, running = 0;
        Py_ssize_t n = 0;
        bool payload_refused = false;
        try {
            nb::object total = array_fields.get(self, key::total_bytes);
            data_at = position(total);
            count = position(array_fields.get(self, key::item_count));
            if (count < 0 || count > INT64_MAX / 16)
                host::raise(PyExc_OverflowError, "item_count out of range");
            host::Seq seq(target_bytes_L1);
            n = seq.size();
            // Only a list's or tuple's length counts items that exist; any
            // other sequence may claim a length it cannot honour, so the
            // buffers grow as its elements arrive and its own error (an
            // IndexError past its real end, say) reaches the caller.
            PyObject* raw = target_bytes_L1.ptr();
            if (PyList_CheckExact(raw) || PyTuple_CheckExact(raw)) {
                payloads.reserve(static_cast<size_t>(n));
                entries.reserve(static_cast<size_t>(n));
            }
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object item = seq.at(i);
                long long size;
                try {
                    size = payloads.add(item);
                } catch (nb::python_error&) {
                    payload_refused = true;
                    throw;
                }
                Entries::Encoded size_bytes = entries.encode(size);
                long long offset;
                Entries::Encoded offset_bytes;
                if (__builtin_add_overflow(data_at, running, &offset)) {
                    nb::object ran = nb::int_(running);
                    offset_bytes = entries.encode(host::add(total, ran));
                } else {
                    offset_bytes = entries.encode(offset);
                }
                entries.add(offset_bytes, size_bytes);
                if (__builtin_add_overflow(running, size, &running))
                    host::raise(PyExc_OverflowError, "int too big to convert");
            }
        } catch (nb::python_error&) {
            // A payload that is not bytes-like is refused before any file is
            // touched. Otherwise the list itself failed (no length, no indexing)
            // or number_codec refused a number: the files are opened before
            // those steps, so they exist afterwards, still unwritten.
            if (!payload_refused) create_files(index, data);
            throw;
        }

        append_files(index, data, payloads, entries, 16 * count, data_at);

        array_fields.set_int(self, key::total_bytes, data_at + running);
        array_fields.set_int(self, key::item_count, count + n);
        return nb::int_(count + n - 1);
    });
}

// ---- reading ---------------------------------------------------------------------------

// An index entry's two numbers, read through number_codec.deserialize_int:
// in place while it is our own function, else by calling what is found there
// with the entry's two byte slices (shorter, or empty, where the entry is cut).
class EntryCodec {
public:
    EntryCodec()
        : deserialize_int_native_(
              c_deserialize_int.is_native(ns.attr(g_number_codec, c_deserialize_int).ptr())) {}
    bool decode_fast_applies() const { return deserialize_int_native_; }

    // Offset and size from the `got` bytes read of a 16-byte entry, in place.
    static void decode_fast(const unsigned char* e, size_t got, long long& offset,
                            long long& size) {
        offset = le_value(e, std::min<size_t>(got, 8));
        size = le_value(e + 8, got > 8 ? std::min<size_t>(got - 8, 8) : 0);
    }

    // The same through the host, with a (patched) function found anew for each
    // call; its answers are used as file positions.
    static void decode(const unsigned char* e, size_t got, long long& offset, long long& size) {
        offset = call(e, std::min<size_t>(got, 8));
        size = call(e + 8, got > 8 ? std::min<size_t>(got - 8, 8) : 0);
    }

private:
    static long long call(const unsigned char* p, size_t n) {
        nb::bytes arg(p, n);
        return position(
            host::call_late(ns, g_number_codec, c_deserialize_int, num::deserialize_int, arg));
    }

    bool deserialize_int_native_;
};

// Reads up to 16 bytes of the entry at `at` (-1: beyond any file, nothing).
bool read_entry(const fs::File& ix, long long at, unsigned char* e, size_t& got, fs::Failure& f) {
    got = 0;
    return at < 0 || ix.pread(e, 16, at, got, f);
}

// Reads the byte ranges that entries name from the data file into one
// buffer, each range capped by what the file holds (see clamp_span).
struct Ranges {
    std::vector<std::pair<long long, long long>> wanted;  // offset, size as the entries say
    std::vector<Span> spans;                              // start in `out`, length read
    Bytes out;
};

// Ranges that ask for this much in all are read without asking the file's
// length first: reading at most that much allocates no more.
constexpr long long kSmallReads = 1 << 20;

bool read_ranges(const fs::Path& data, Ranges& r, fs::Failure& f) {
    fs::File dt;
    if (!dt.open(data, O_RDONLY, f)) return false;
    bool small = true;
    long long asked = 0;
    for (auto [offset, size] : r.wanted) {
        small = small && size >= 0 && size <= kSmallReads - asked;
        if (!small) break;
        asked += size;
    }
    long long file_size = 0;
    if (!small && !dt.size(file_size, f)) return false;
    // First the ranges to read (file offset, length), then, in their place,
    // where each landed in `out` and how much of it the file held.
    std::vector<Span>& spans = r.spans;
    spans.resize(r.wanted.size());
    size_t total = 0;
    for (size_t i = 0; i < r.wanted.size(); ++i) {
        auto [offset, size] = r.wanted[i];
        if (small) {
            // No need to know the length: pread stops at the end of the file.
            if (offset < 0) {
                f.set(EINVAL, data.text());
                return false;
            }
            // No file reaches past the largest offset.
            spans[i] = {offset, static_cast<size_t>(offset > INT64_MAX - size ? 0 : size)};
        } else if (!clamp_span(offset, size, file_size, spans[i], f, data.text())) {
            return false;
        }
        total += spans[i].length;
    }
    char* p = r.out.reset(total);
    size_t at = 0;
    for (Span& span : spans) {
        const size_t length = span.length;
        size_t got = 0;
        if (length && !dt.pread(p + at, length, span.offset, got, f)) return false;
        span = {static_cast<long long>(at), got};
        at += length;
    }
    return dt.close(&f);
}

// The payload of the record whose entry lies at `entry_at`.
nb::object read_record(nb::handle self, long long entry_at) {
    fs::Path index = path_field(self, key::index_fspath);
    fs::Path data = path_field(self, key::data_fspath);
    EntryCodec codec;
    unsigned char e[16];
    size_t got = 0;
    Ranges r;
    r.wanted.resize(1);
    fs::Failure f;
    bool done = false;
    host::without_gil([&] {
        fs::File ix;
        if (ix.open(index, O_RDONLY, f) && read_entry(ix, entry_at, e, got, f) && ix.close(&f) &&
            codec.decode_fast_applies()) {
            EntryCodec::decode_fast(e, got, r.wanted[0].first, r.wanted[0].second);
            done = read_ranges(data, r, f);
        }
    });
    fs::raise_if(f);
    if (!done) {
        EntryCodec::decode(e, got, r.wanted[0].first, r.wanted[0].second);
        host::without_gil([&] {
            read_ranges(data, r, f);
        });
        fs::raise_if(f);
    }
    return r.out.object(0, r.spans[0].length);
}

nb::object select_id(nb::handle self, nb::handle item_id) {
    return locked(self, [&]() -> nb::object {
        nb::object result;
        HostInt id(item_id);
        if (!id.negative()) {
            HostInt count(array_fields.get(self, key::item_count));
            if (less(id, count)) result = read_record(self, entry_position(id));
        }
        if (!result) result = nb::borrow(key::empty.handle());
        return result;
    });
}

// The payloads of records lo .. hi - 1 (0 <= lo < hi).
nb::object read_records(nb::handle self, const HostInt& lo, const HostInt& hi) {
    if (!hi.fits() || hi.value - lo.value > PY_SSIZE_T_MAX / 16) {
        PyErr_NoMemory();
        host::raise_pending();
    }
    const size_t n = static_cast<size_t>(hi.value - lo.value);
    const long long entries_at = entry_position(lo);
    fs::Path index = path_field(self, key::index_fspath);
    fs::Path data = path_field(self, key::data_fspath);
    EntryCodec codec;
    Bytes block;
    size_t got = 0;
    Ranges r;
    fs::Failure f;
    bool done = false;
    host::without_gil([&] {
        fs::File ix;
        long long index_size = 0;
        if (ix.open(index, O_RDONLY, f) && ix.size(index_size, f)) {
            // Never more than the file holds, whatever the count says.
            size_t want = entries_at < 0 ? 0
                                         : static_cast<size_t>(std::clamp<long long>(
                                               index_size - entries_at, 0, 16 * (long long)n));
            auto* p = reinterpret_cast<unsigned char*>(block.reset(want));
            if ((want == 0 || ix.pread(p, want, entries_at, got, f)) && ix.close(&f) &&
                codec.decode_fast_applies()) {
                r.wanted.resize(n);
                for (size_t i = 0; i < n; ++i) {
                    size_t at = 16 * i;
                    EntryCodec::decode_fast(p + std::min(at, got), at < got ? got - at : 0,
                                            r.wanted[i].first, r.wanted[i].second);
                }
                done = read_ranges(data, r, f);
            }
        }
    });
    fs::raise_if(f);
    if (!done) {
        auto* p = reinterpret_cast<const unsigned char*>(block.data());
        r.wanted.resize(n);
        for (size_t i = 0; i < n; ++i) {
            size_t at = 16 * i;
            EntryCodec::decode(p + std::min(at, got), at < got ? got - at : 0, r.wanted[i].first,
                               r.wanted[i].second);
        }
        host::without_gil([&] {
            read_ranges(data, r, f);
        });
        fs::raise_if(f);
    }
    nb::object list = host::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) {
        nb::object item = r.out.object(static_cast<size_t>(r.spans[i].offset), r.spans[i].length);
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return list;
}

nb::object select_id_range(nb::handle self, nb::handle id_lower_bound, nb::handle id_upper_bound) {
    return locked(self, [&]() -> nb::object {
        nb::object result;
        HostInt lo(id_lower_bound);
        if (!lo.negative()) {
            HostInt hi(id_upper_bound);
            HostInt count(array_fields.get(self, key::item_count));
            if (!less(count, hi) && less(lo, hi)) result = read_records(self, lo, hi);
        }
        if (!result) result = nb::list();
        return result;
    });
}

// Cuts the array back to its first `keep` records (0 <= keep < item_count).
// Returns whether it did: a short entry, or an offset outside 0 .. total_bytes,
// is refused with nothing changed. Once the index is cut, item_count follows
// even if cutting the data file then fails.
bool cut(nb::handle self, const HostInt& keep) {
    const long long total = position(array_fields.get(self, key::total_bytes));
    const long long entry_at = entry_position(keep);
    fs::Path index = path_field(self, key::index_fspath);
    fs::Path data = path_field(self, key::data_fspath);
    EntryCodec codec;
    unsigned char e[16];
    size_t got = 0;
    long long offset = 0, size = 0;
    fs::Failure f;
    fs::File ix;
    bool decoded = false, refused = false, index_cut = false, data_cut = false;
    auto truncate_both = [&] {
        refused = got < 16 || offset < 0 || offset > total;
        if (refused) return;
        index_cut = ix.truncate(entry_at, f) && ix.close(&f);
        if (!index_cut) return;
        fs::File dt;
        data_cut = dt.open(data, O_RDWR, f) && dt.truncate(offset, f) && dt.close(&f);
    };
    host::without_gil([&] {
        if (ix.open(index, O_RDWR, f) && read_entry(ix, entry_at, e, got, f) &&
            codec.decode_fast_applies()) {
            EntryCodec::decode_fast(e, got, offset, size);
            decoded = true;
            truncate_both();
        }
    });
    if (!f && !decoded) {
        if (got == 16) EntryCodec::decode(e, got, offset, size);
        host::without_gil(truncate_both);
    }
    if (index_cut) array_fields.set_int(self, key::item_count, keep.value);
    if (data_cut) array_fields.set_int(self, key::total_bytes, offset);
    fs::raise_if(f);
    return !refused;
}

nb::object remove_last_k(nb::handle self, nb::handle k) {
    return locked(self, [&]() -> nb::object {
        long long result = 0;
        HostInt drop(k);
        if (!drop.negative() && !(drop.fits() && drop.value == 0)) {
            HostInt count(array_fields.get(self, key::item_count));
            if (!less(count, drop)) {
                HostInt keep(count.object() - drop.object());
                if (cut(self, keep)) result = keep.value;
            }
        }
        return nb::int_(result);
    });
}

// The bytes of a file from `offset` on, at most `limit` of them (a negative
// limit: to the end); a negative offset is the host's EINVAL.
nb::object read_file_bytes(nb::handle self, host::Key& path_key, nb::handle offset,
                           nb::handle limit) {
    return locked(self, [&]() -> nb::object {
        HostInt from(offset);
        HostInt most(limit);
        fs::Path path = path_field(self, path_key);
        Ranges r;
        // Beyond 64 bits the offset lies past every file, and the limit is no limit.
        long long at = from.fits() ? from.value : (from.overflow > 0 ? INT64_MAX : -1);
        r.wanted.push_back({at, most.negative() || !most.fits() ? -1 : most.value});
        fs::Failure f;
        host::without_gil([&] {
            read_ranges(path, r, f);
        });
        fs::raise_if(f);
        return r.out.object(0, r.spans[0].length);
    });
}

nb::object read_index_bytes(nb::handle self, nb::handle offset, nb::handle limit) {
    return read_file_bytes(self, key::index_fspath, offset, limit);
}

nb::object read_data_bytes(nb::handle self, nb::handle offset, nb::handle limit) {
    return read_file_bytes(self, key::data_fspath, offset, limit);
}

}  // namespace

ZRV_MODULE(ZRV_LEDGER_NAME, m) {
    m.attr("os") = host::import("os");
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    m.attr("threading") = host::import("threading");
    ns.bind(m);

    m.doc() = doc::module;
    host::def(m, doc::make_vba, &make_vba, arg("base_path"));

    namespace a = doc::variable_bytes_array;
    nb::class_<Array> array(m, "variable_bytes_array", a::doc, nb::dynamic_attr());
    array_fields.names({key::index_fspath, key::data_fspath, key::item_count, key::total_bytes,
                        key::size_fxn, key::mutex});
    host::def(array, a::dunder_init, &init, arg("index_fspath"), arg("data_fspath"),
              arg("clear_fspath"));
    host::def(array, a::index_size, &index_size);
    host::def(array, a::data_size, &data_size);
    host::def(array, a::insert_bytes, &insert_bytes, arg("target_bytes"));
    host::def(array, a::batch_insert_bytes, &batch_insert_bytes, arg("target_bytes_L1"));
    host::def(array, a::read_index_bytes, &read_index_bytes, arg("offset"), arg("limit"));
    host::def(array, a::read_data_bytes, &read_data_bytes, arg("offset"), arg("limit"));
    host::def(array, a::select_id, &select_id, arg("item_id"));
    host::def(array, a::select_id_range, &select_id_range, arg("id_lower_bound"),
              arg("id_upper_bound"));
    host::def(array, a::remove_last_k, &remove_last_k, arg("k"));
}
