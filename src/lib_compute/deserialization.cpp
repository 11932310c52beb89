// deserialization: the reader of the typed value encoding.
//
// The module binds number_codec and text_scanner. Every part of a compound
// value is read by `deserialize_data` as found in this namespace at call time,
// every integer and double through `number_codec`, every map or tuple
// parameter list through `text_scanner.read_delimited_types`. Class values are
// rebuilt by the constructor bound under the class name in this namespace
// (host programs bind their classes here), then among the host's built-ins.
// The buffer is untrusted: every count and length is checked against the
// bytes that remain before anything is read or allocated for it.
#include <algorithm>
#include <vector>

#include "core/number_codec.hpp"
#include "core/typed_values.hpp"
#include "deserialization_doc.hpp"
#include "host/bind.hpp"
#include "host/compat.hpp"
#include "host/ints.hpp"
#include "host/keys.hpp"
#include "host/late_binding.hpp"
#include "host/protocol.hpp"
#include "host/recursion.hpp"
#include "host/unpack.hpp"

namespace nb = nanobind;
using namespace zrv;
using host::arg;

namespace {

namespace num = zrv::core::number_codec;
using core::typed_values::Binding;
using core::typed_values::Kind;
using core::typed_values::Plan;
using core::typed_values::Run;
using core::typed_values::TypeText;

inline constexpr const char* kModuleName = "lib_compute.deserialization";

// Elements that occupy no bytes cost no input, so one decoding makes at most
// this many of them, over all its vectors and maps and at every depth (with
// the tuples and objects nested in them); past that it answers as for a
// short buffer. A count that alone exceeds what is left is refused before
// any element is made.
inline constexpr int64_t kMaxEmptyElements = 1 << 20;

// What one decoding may still make. The outermost deserialize_data call on a
// thread owns it, and every call made while that one runs charges the same
// budget, however it is reached: through a patched deserialize_data that
// calls ours for each part, or from a constructor or other callback that
// decodes something of its own. Otherwise each part decoded through the
// host would start afresh, and a few bytes could ask for a budget per part.
struct Budget {
    int64_t empty_left = kMaxEmptyElements;  // zero-width elements it may still make
    int64_t empty_made = 0;                  // tuples and objects made that read no bytes
};

// The budget of the decoding running on this thread, if any.
constinit thread_local Budget* t_budget = nullptr;

// Starts a decoding unless one is running on this thread already; the owner
// ends it on its way out, however it leaves.
class Decoding {
public:
    Decoding() : outer_(t_budget) {
        if (!outer_) t_budget = &own_;
    }
    ~Decoding() { t_budget = outer_; }
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    Budget& budget() { return outer_ ? *outer_ : own_; }

private:
    Budget* outer_;
    Budget own_;
};

host::Module ns{kModuleName};
host::Key g_number_codec{"number_codec"};
host::Callee c_deserialize_int{num::kModuleName, "deserialize_int"};
host::Callee c_deserialize_dbl{num::kModuleName, "deserialize_dbl"};
host::Callee c_deserialize_data{kModuleName, "deserialize_data"};

// A decoded part: its value and the index after it, or next == -1 when the
// buffer ran short.
struct Part {
    nb::object value;
    Py_ssize_t next = -1;
    bool ok() const { return next != -1; }
};

// The buffer as bytes: read in place for a host byte string, through the
// buffer protocol for other byte buffers (held for the whole call).
class Buffer {
public:
    explicit Buffer(PyObject* obj) : obj_(obj) {
        if (PyBytes_Check(obj)) {
            data_ = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj));
            size_ = PyBytes_GET_SIZE(obj);
            return;
        }
        host::len(obj);  // the host's TypeError for no length
        host::get_buffer(obj, view_);
        held_ = true;
        data_ = static_cast<const unsigned char*>(view_.buf);
        size_ = view_.len;
    }
    ~Buffer() {
        if (held_) host::release_buffer(view_);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    PyObject* object() const { return obj_; }
    const unsigned char* at(Py_ssize_t i) const { return data_ + i; }
    Py_ssize_t size() const { return size_; }
    // buffer[begin:end] as the host slices it: bytes for bytes, the buffer's own type otherwise.
    nb::object slice(Py_ssize_t begin, Py_ssize_t end) const {
        if (PyBytes_CheckExact(obj_))
            return host::steal(PyBytes_FromStringAndSize(
                reinterpret_cast<const char*>(data_ + begin), end - begin));
        return host::slice(obj_, begin, end);
    }

private:
    PyObject* obj_;
    Py_buffer view_{};
    bool held_ = false;
    const unsigned char* data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// The constructor's positional arguments, held without a host list: the
// first few in place, more in a vector.
class Args {
public:
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args() {
        PyObject* const* v = argv();
        for (size_t i = 0; i < n_; ++i) Py_DECREF(v[i]);
    }

    void push(nb::object value) {
        PyObject* p = value.release().ptr();
        if (n_ < kInline) {
            inline_[n_] = p;
        } else {
            if (n_ == kInline) spill_.assign(inline_, inline_ + kInline);
            spill_.push_back(p);
        }
        ++n_;
    }
    PyObject* const* argv() const { return n_ <= kInline ? inline_ : spill_.data(); }
    size_t size() const { return n_; }

private:
    static constexpr size_t kInline = 8;
    PyObject* inline_[kInline] = {};
    std::vector<PyObject*> spill_;
    size_t n_ = 0;
};

class Decoder {
public:
    Decoder(const Buffer& buf, PyObject* classes, Budget& budget)
        : buf_(buf), plain_slices_(PyBytes_CheckExact(buf.object())), budget_(budget) {
        run_.ns = &ns;
        run_.unknown_prefix = "unverified type in fxn deserialize_data: ";
        run_.classes = classes;
    }

    Run& run() { return run_; }

    // One value at `index`, where the entry check has passed.
    Part value(Plan& plan, Py_ssize_t index) {
        switch (plan.kind) {
            case Kind::Bool: return {nb::bool_(*buf_.at(index) == 1), index + 1};
            case Kind::Char: return {host::steal(PyLong_FromLong(*buf_.at(index))), index + 1};
            case Kind::Int: return integer(index);
            case Kind::Dbl: return dbl(index);
            case Kind::Str: return text(index);
            case Kind::Vec: return vec(plan, index);
            case Kind::Map: return map(plan, index);
            case Kind::Tupl: return tupl(plan, index);
            case Kind::Class: return object(plan, index);
        }
        return {};  // not reached: every kind is handled above
    }

private:
    bool fits(Py_ssize_t index, Py_ssize_t n) const {
        return index >= 0 && n <= buf_.size() - index;
    }

    // number_codec.deserialize_int and deserialize_dbl, and deserialize_data
    // in this namespace, as found now, each with its guard: whether it is our
    // own, so that its body may read the bytes in place.
    PyObject* deserialize_int_fn() {
        return core::typed_values::resolve(run_, deserialize_int_, deserialize_int_native_,
                                           g_number_codec, c_deserialize_int);
    }
    PyObject* deserialize_dbl_fn() {
        return core::typed_values::resolve(run_, deserialize_dbl_, deserialize_dbl_native_,
                                           g_number_codec, c_deserialize_dbl,
                                           num::struct_unpack_is_native);
    }
    PyObject* deserialize_data_fn() {
        return core::typed_values::resolve_global(run_, deserialize_data_, deserialize_data_native_,
                                                  c_deserialize_data);
    }

    // number_codec.deserialize_int of the 8 bytes at index, as a host int.
    nb::object read_int(Py_ssize_t index) {
        PyObject* fn = deserialize_int_fn();
        if (deserialize_int_native_)
            return host::steal(PyLong_FromLongLong(num::get_i64(buf_.at(index))));
        run_.host_code.may_have_run();
        return host::call(fn, {buf_.slice(index, index + 8).ptr()});
    }

    // The same, as a count or length: values beyond the machine word are
    // clamped far outside any buffer.
    Py_ssize_t read_count(Py_ssize_t index) {
        PyObject* fn = deserialize_int_fn();
        if (deserialize_int_native_) {
            int64_t v = num::get_i64(buf_.at(index));
            if (v > host::kFar) return host::kFar;
            if (v < -host::kFar) return -host::kFar;
            return static_cast<Py_ssize_t>(v);
        }
        run_.host_code.may_have_run();
        return host::to_position(host::call(fn, {buf_.slice(index, index + 8).ptr()}));
    }

    Part integer(Py_ssize_t index) {
        if (!fits(index, 8)) return {};
        return {read_int(index), index + 8};
    }

    Part dbl(Py_ssize_t index) {
        if (!fits(index, 8)) return {};
        PyObject* fn = deserialize_dbl_fn();
        if (deserialize_dbl_native_)
            return {host::steal(PyFloat_FromDouble(num::get_f64(buf_.at(index)))), index + 8};
        run_.host_code.may_have_run();
        return {host::call(fn, {buf_.slice(index, index + 8).ptr()}), index + 8};
    }

    [[gnu::noinline]] Part text(Py_ssize_t index) {
        if (!fits(index, 8)) return {};
        Py_ssize_t n = read_count(index);
        // A negative length would reach back before the payload: a short buffer.
        if (n < 0 || !fits(index + 8, n)) return {};
        // A buffer other than bytes is sliced by its own type: a memoryview
        // makes a container, a subclass may run its own __getitem__.
        if (!plain_slices_) run_.host_code.may_have_run();
        return {buf_.slice(index + 8, index + 8 + n), index + 8 + n};
    }

    // One part at `index` through `deserialize_data` as this namespace binds it:
    // parent.parts[i], or with Attr the class attribute of type `attr_type`.
    template <bool Attr>
    Part part(Plan& parent, size_t i, PyObject* attr_type, Py_ssize_t index) {
        PyObject* fn = deserialize_data_fn();
        if (deserialize_data_native_) {
            if (index < 0 || index >= buf_.size()) return {};
            Plan& sub = Attr ? core::typed_values::attr_plan(run_, parent, i, attr_type)
                             : core::typed_values::part_plan(run_, parent, i);
            return value(sub, index);
        }
        run_.host_code.may_have_run();
        nb::object held = nb::borrow(fn);
        // A patched function is handed the part's type text as a str of its own.
        nb::object type = nb::borrow(Attr ? attr_type : parent.parts[i].object());
        return unpack(host::call(
            held.ptr(), {buf_.object(), type.ptr(), host::int_obj(index).ptr(), run_.classes}));
    }

    // The [value, index] answer of a patched deserialize_data, taken apart.
    Part unpack(nb::object r) {
        auto [value, next] = host::unpack<2>(r);
        return {std::move(value), host::to_position(next)};
    }

    // Whether a count is too large for elements that read no bytes.
    bool hostile_empty_count(Py_ssize_t count, std::initializer_list<const TypeText*> types) {
        if (count <= budget_.empty_left) return false;
        for (const TypeText* t : types) {
            TypeText held = *t;
            if (!core::typed_values::occupies_no_bytes(run_, held)) return false;
        }
        return true;
    }

    // Kept out of line so that the scalar reads in `value` stay lean.
    [[gnu::noinline]] Part vec(Plan& plan, Py_ssize_t index) {
        host::RecursionGuard guard(" while decoding a value");
        if (!fits(index, 8)) return {};
        const Py_ssize_t count = read_count(index);
        Py_ssize_t at = index + 8;
        if (count > 0 && at < buf_.size()) {
            if (hostile_empty_count(count, {&plan.parts[0]})) return {};
            if (vec_fast_applies(plan)) {
                // Every element takes at least 8 bytes: a larger count runs short.
                if (count > (buf_.size() - at) / 8) return {};
                nb::object list = host::steal(PyList_New(count));
                run_.made_container();
                // A finalizer run while the list was made may have patched a callee.
                if (vec_fast_applies(plan)) return vec_fast(plan, list, count, at);
            }
        }
        nb::object list = host::steal(PyList_New(0));
        run_.made_container();
        for (Py_ssize_t k = 0; k < count; ++k) {
            const int64_t made = budget_.empty_made;
            Part p = part<false>(plan, 0, nullptr, at);
            if (!p.ok() || !charge_empty(at, p.next, made)) return {};
            host::check(PyList_Append(list.ptr(), p.value.ptr()));
            at = p.next;
        }
        return {list, at};
    }

    // Whether vec_fast may read the elements: vec[int], vec[dbl], or vec[str]
    // from bytes (whose slices run nothing), while deserialize_data and the
    // number reader it would call are our own.
    bool vec_fast_applies(Plan& plan) {
        deserialize_data_fn();
        if (!deserialize_data_native_) return false;
        const Kind kind = core::typed_values::part_plan(run_, plan, 0).kind;
        if (kind == Kind::Str && !plain_slices_) return false;
        if (kind == Kind::Int || kind == Kind::Str) {
            deserialize_int_fn();
            return deserialize_int_native_;
        }
        if (kind == Kind::Dbl) {
            deserialize_dbl_fn();
            return deserialize_dbl_native_;
        }
        return false;
    }

    // The `count` elements from `at` into `list`, made at that size, which
    // the remaining bytes can hold at 8 bytes an element.
    Part vec_fast(Plan& plan, nb::object list, Py_ssize_t count, Py_ssize_t at) {
        const Kind kind = core::typed_values::part_plan(run_, plan, 0).kind;
        if (kind == Kind::Str) {
            for (Py_ssize_t k = 0; k < count; ++k) {
                Part p = text(at);
                if (!p.ok()) return {};
                PyList_SET_ITEM(list.ptr(), k, p.value.release().ptr());
                at = p.next;
            }
            return {list, at};
        }
        const bool ints = kind == Kind::Int;
        for (Py_ssize_t k = 0; k < count; ++k, at += 8) {
            const unsigned char* p = buf_.at(at);
            PyObject* v =
                ints ? PyLong_FromLongLong(num::get_i64(p)) : PyFloat_FromDouble(num::get_f64(p));
            if (!v) host::raise_pending();
            PyList_SET_ITEM(list.ptr(), k, v);
        }
        return {list, at};
    }

    [[gnu::noinline]] Part map(Plan& plan, Py_ssize_t index) {
        host::RecursionGuard guard(" while decoding a value");
        if (!fits(index, 8)) return {};
        core::typed_values::split_parts(run_, plan);
        const Py_ssize_t count = read_count(index);
        Py_ssize_t at = index + 8;
        if (count > 0 && at < buf_.size() &&
            hostile_empty_count(count, {&plan.parts[0], &plan.parts[1]}))
            return {};
        // Made at its size when the count is at most one entry for every 16
        // bytes left (what an entry of two 8-byte scalars takes), so that the
        // room it reserves stays within a few times the buffer; otherwise it
        // grows as the entries come.
        const bool sized = count > 0 && count <= (buf_.size() - at) / 16;
        nb::object dict = host::steal(sized ? host::dict_presized(count) : PyDict_New());
        run_.made_container();
        for (Py_ssize_t k = 0; k < count; ++k) {
            const int64_t made = budget_.empty_made;
            Part key = part<false>(plan, 0, nullptr, at);
            if (!key.ok()) return {};
            Part entry = part<false>(plan, 1, nullptr, key.next);
            if (!entry.ok() || !charge_empty(at, entry.next, made)) return {};
            if (!core::typed_values::plain_key(key.value.ptr())) run_.host_code.may_have_run();
            host::setitem(dict, key.value, entry.value);
            at = entry.next;
        }
        return {dict, at};
    }

    // Kept out of line so that the scalar reads in `value` stay lean.
    [[gnu::noinline]] Part tupl(Plan& plan, Py_ssize_t index) {
        host::RecursionGuard guard(" while decoding a value");
        core::typed_values::split_parts(run_, plan);
        // The member count comes from the type text: the list is made at its size
        // (a list with unfilled slots is safe to drop on failure).
        const size_t n = plan.parts.size();
        nb::object list = host::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        run_.made_container();
        Py_ssize_t at = index;
        for (size_t i = 0; i < n; ++i) {
            Part p = part<false>(plan, i, nullptr, at);
            if (!p.ok()) return {};
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), p.value.release().ptr());
            at = p.next;
        }
        if (at == index) ++budget_.empty_made;
        return {list, at};
    }

    // Kept out of line so that the scalar reads in `value` stay lean.
    [[gnu::noinline]] Part object(Plan& plan, Py_ssize_t index) {
        host::RecursionGuard guard(" while decoding a value");
        nb::object items = plan.class_items;
        nb::object name_text = nb::borrow(plan.text.object());
        const bool plain = PyDict_CheckExact(items.ptr());
        if (!plain) run_.host_code.may_have_run();
        Args args;
        Py_ssize_t at = index;
        nb::object it = host::iter(items);
        run_.made_container();
        size_t i = 0;
        while (nb::object name = host::next(it)) {
            nb::object type = attribute_type(run_, items.ptr(), plain, name.ptr());
            Part p = part<true>(plan, i++, type.ptr(), at);
            if (!p.ok()) return {};
            args.push(std::move(p.value));
            at = p.next;
        }
        nb::object ctor = constructor(name_text.ptr());
        if (at == index) ++budget_.empty_made;
        run_.host_code.may_have_run();
        return {host::steal(host::vectorcall(ctor.ptr(), args.argv(), args.size(), nullptr)), at};
    }

    // The class's constructor: bound in this namespace, else a built-in name.
    nb::object constructor(PyObject* name) { return nb::borrow(ns.lookup(name)); }

    // An element of a vector or map that read no bytes (it began at `at`,
    // ended at `next`) is charged to the decoding's budget: the tuples and
    // objects it made, at least one. False once the budget is spent.
    bool charge_empty(Py_ssize_t at, Py_ssize_t next, int64_t made_before) {
        if (next > at) [[likely]] return true;
        budget_.empty_left -= std::max<int64_t>(1, budget_.empty_made - made_before);
        return budget_.empty_left >= 0;
    }

    const Buffer& buf_;
    const bool plain_slices_;  // the buffer is bytes: its slices run nothing and make no container
    Budget& budget_;
    Run run_;
    Binding deserialize_int_;               // number_codec.deserialize_int as last found
    bool deserialize_int_native_ = false;   // ... is our own
    Binding deserialize_dbl_;               // number_codec.deserialize_dbl as last found
    bool deserialize_dbl_native_ = false;   // ... is our own, and so is struct.unpack
    Binding deserialize_data_;              // deserialize_data in this namespace as last found
    bool deserialize_data_native_ = false;  // ... is our own
};

nb::object failure() {
    nb::list answer;
    answer.append(nb::none());
    answer.append(-1);
    return answer;
}

nb::object deserialize_data(nb::handle target_buffer, nb::handle target_type,
                            nb::handle buffer_index, nb::handle classes) {
    // The entry check comes before the type text is looked at: one byte must
    // remain at the index. A negative index never reads before the buffer.
    Py_ssize_t index = host::to_position(buffer_index);
    Buffer buf(target_buffer.ptr());
    if (index < 0 || index >= buf.size()) return failure();
    Decoding decoding;
    Decoder dec(buf, classes.ptr(), decoding.budget());
    std::unique_ptr<Plan> plan = core::typed_values::read_plan(dec.run(), target_type.ptr());
    Part p = dec.value(*plan, index);
    if (!p.ok()) return failure();
    nb::list answer;
    answer.append(p.value);
    answer.append(p.next);
    return answer;
}

}  // namespace

ZRV_MODULE(deserialization, m) {
    m.attr("number_codec") = host::import("lib_compute.number_codec");
    m.attr("text_scanner") = host::import("lib_py_parse.utils.text_scanner");
    ns.bind(m);

    m.doc() = doc::module;
    host::def(m, doc::deserialize_data, &deserialize_data, arg("target_buffer"), arg("target_type"),
              arg("buffer_index"), arg("classes"));
}
