// Type texts of the typed value codecs, read into plans.
//
// The encoder and the decoder both steer by a type text: spaces removed, then
// tested against the five scalar names, the constructor prefixes and the class
// table. A `Plan` is one type text so read, with the parameter texts of its
// constructor and, built as they are first needed, the plans of its parts.
// The parameter texts are read in place, as ranges of the space-free text of
// the outermost type: a type nested n deep costs one text, not n copies of
// what lies inside each level.
//
// The codecs call back into the host (class constructors, attribute hooks,
// patched callees, user containers), and host code may change anything a plan
// was read from. So a `Run` counts every point where host code may have run
// (its `host_code`), and a plan (or a resolved callee) is reused for the next
// element of a loop only while nothing has run since it was built, or the
// dicts it was read from are confirmed unchanged since. Building a plan
// itself never leaves a reusable plan behind when it ran host code (a patched
// splitter, a class table that is not a plain dict), so such a type text is
// read anew for every value, exactly as often as the host would read it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/host_code.hpp"
#include "host/late_binding.hpp"
#include "host/protocol.hpp"

namespace zrv::core::typed_values {

namespace nb = nanobind;

enum class Kind : uint8_t { Bool, Char, Int, Dbl, Str, Vec, Map, Tupl, Class };

inline constexpr uint64_t kNever = UINT64_MAX;

// A callee found as `<module attribute>.<name>` in the codec's namespace, and
// the era it was found in. Whether it is our own unpatched function is kept
// beside it by its owner, named for the callee (`serialize_int_native`).
struct Binding {
    nb::object fn;
    uint64_t era = kNever;
};

// The dicts that plans and bindings are read from (the codec's namespace,
// number_codec's, struct's, text_scanner's and its constants service's, the
// class table), each with its version tag as last confirmed. A dict's version
// tag changes with every change of the dict, so equal tags after host code
// ran mean every lookup made in it would find the same objects again. Every
// dict a plan depends on is entered: the list grows as needed, so no change
// can go unseen.
struct World {
    struct Entry {
        nb::object dict;
        uint64_t tag = 0;
        nb::object owner;            // the module the dict belongs to, if any
        PyTypeObject* owner_type = nullptr;
    };
    std::vector<Entry> entries;
};

// The state of one codec call.
struct Run {
    host::Module* ns = nullptr;          // the codec module's namespace
    const char* unknown_prefix = "";     // the message prefix of an unrecognised type
    PyObject* classes = nullptr;         // the class table, as given
    host::HostCode host_code;            // counts the points where host code may have run
    host::HostCode::Stamp checked = host::HostCode::kNever;  // when the world was last confirmed
    bool made_since_checked = false;     // a container object was made since
    uint64_t era = 0;                    // moves when the world has changed
    World world;
    Binding read_delimited_types;              // text_scanner.read_delimited_types
    bool read_delimited_types_native = false;  // ... is our own and runs no host code

    // The era in which plans and bindings are current: after host code ran,
    // the world is confirmed unchanged (same era) or found changed (a new one).
    uint64_t current() {
        const bool holds = made_since_checked ? host_code.still_past_allocations(checked)
                                              : host_code.still(checked);
        if (!holds) confirm();
        return era;
    }

    // Called after making an object the cyclic collector tracks (a list, a
    // dict, an iterator): the collector, and any finalizer it calls, may
    // have run inside the allocation.
    void made_container() { made_since_checked = true; }

private:
    void confirm();
};

// A type text: an object as given (a str, or anything with a `replace`), or
// the characters [begin, end) of a space-free str, read in place. A range
// becomes a str of its own only where one is needed: a class name to look
// up, an error message, a patched callee's argument.
class TypeText {
public:
    TypeText() = default;
    // The object itself.
    static TypeText whole(PyObject* obj) {
        TypeText t;
        t.obj_ = nb::borrow(obj);
        return t;
    }
    // s[begin:end] of the str `s`.
    static TypeText range(nb::object s, Py_ssize_t begin, Py_ssize_t end) {
        TypeText t;
        t.obj_ = std::move(s);
        t.begin_ = begin;
        t.end_ = end;
        return t;
    }

    explicit operator bool() const { return obj_.is_valid(); }
    bool is_whole() const { return end_ == kWhole; }
    // Whether this is the object `obj` itself.
    bool is(PyObject* obj) const { return is_whole() && obj_.ptr() == obj; }
    bool same(const TypeText& o) const {
        return obj_.ptr() == o.obj_.ptr() && begin_ == o.begin_ && end_ == o.end_;
    }

    // A range: where it lies in `str_obj()`.
    PyObject* str_obj() const { return obj_.ptr(); }
    Py_ssize_t begin() const { return begin_; }
    Py_ssize_t end() const { return end_; }
    Py_ssize_t size() const { return end_ - begin_; }
    // A range: text[k:-1] of it, as the host slices it (empty when k passes the end).
    TypeText inner(Py_ssize_t k) const {
        const Py_ssize_t from = begin_ + k;
        return range(obj_, from, end_ - 1 < from ? from : end_ - 1);
    }

    // The text as a host object: the object itself (a range of all of it
    // included), or a str of the range, made once, then kept.
    PyObject* object() {
        if (is_whole() || (begin_ == 0 && end_ == PyUnicode_GET_LENGTH(obj_.ptr())))
            return obj_.ptr();
        if (!made_) made_ = make();
        return made_.ptr();
    }

private:
    static constexpr Py_ssize_t kWhole = -1;
    nb::object make() const;

    nb::object obj_;
    Py_ssize_t begin_ = 0;
    Py_ssize_t end_ = kWhole;
    nb::object made_;
};

struct Plan {
    Kind kind = Kind::Bool;
    TypeText source;                        // the type text as given
    TypeText text;                          // the space-free type text, a range
    uint64_t era = kNever;                  // reusable while the run is still in this era
    bool split = false;                     // parts of a map or tuple are read
    bool split_native = false;              // ... by our own splitter, without host code
    std::vector<TypeText> parts;            // vec: item; map: key, value; tupl: members;
                                            // class: the attribute types last seen
    std::vector<std::unique_ptr<Plan>> subs;  // plans of the parts, built on first use
    nb::object class_items;                 // class: the entry of the class table
};

// Whether a part's plan, built before, may be reused as it is: it was
// built in the run's current era.
inline bool plan_is_current(Run& run, const Plan* p) {
    return p && p->era == run.current();
}

// Whether a callee resolved before is still the one a lookup would find:
// it was resolved in the run's current era.
inline bool binding_is_current(Run& run, const Binding& b) {
    return b.era == run.current();
}

// `<module_key>.<callee>` as the codec's namespace binds it, found again
// unless the world is unchanged since it was last found. `native` is set to
// whether it is the callee's own function and `also()` (if given) holds.
PyObject* resolve_again(Run& run, Binding& b, bool& native, host::Key& module_key,
                        host::Callee& callee, bool (*also)());
inline PyObject* resolve(Run& run, Binding& b, bool& native, host::Key& module_key,
                         host::Callee& callee, bool (*also)() = nullptr) {
    if (binding_is_current(run, b)) return b.fn.ptr();
    return resolve_again(run, b, native, module_key, callee, also);
}

// The same for a function bound directly in the codec's namespace.
PyObject* resolve_global_again(Run& run, Binding& b, bool& native, host::Callee& callee);
inline PyObject* resolve_global(Run& run, Binding& b, bool& native, host::Callee& callee) {
    if (binding_is_current(run, b)) return b.fn.ptr();
    return resolve_global_again(run, b, native, callee);
}

// `items[name]`, the type of one attribute in a class table entry. A plain
// dict with a str key is read without host code; anything else may run it.
inline nb::object attribute_type(Run& run, PyObject* items, bool plain, PyObject* name) {
    if (plain && PyUnicode_CheckExact(name)) {
        PyObject* found = PyDict_GetItemWithError(items, name);
        if (!found) {
            if (!PyErr_Occurred()) host::raise_with(PyExc_KeyError, name);
            host::raise_pending();
        }
        return nb::borrow(found);
    }
    run.host_code.may_have_run();
    return host::getitem(items, name);
}

// Reads a type text: removes its spaces and finds its form. An unrecognised
// text raises the host's Exception with the run's message prefix.
std::unique_ptr<Plan> read_plan(Run& run, const TypeText& type);
inline std::unique_ptr<Plan> read_plan(Run& run, PyObject* type_obj) {
    return read_plan(run, TypeText::whole(type_obj));
}

// Reads a type text again into an existing plan. The same text as before
// (the same range, or the same str object) keeps its space-free text, form
// and parts (they follow from the text alone); a class name is looked up in
// the class table again.
void reread(Run& run, Plan& plan, const TypeText& type);

// Splits the parameter text of a map or tuple with text_scanner's
// read_delimited_types (found through `text_scanner` in the run's namespace);
// a map must get exactly two parts (else the host's ValueError of unpacking).
// A split made by our own splitter holds for as long as it is still ours.
void split_again(Run& run, Plan& plan);
inline bool split_holds(Run& run, const Plan& plan) {
    return plan.split && plan.split_native && binding_is_current(run, run.read_delimited_types) &&
           run.read_delimited_types_native;
}
inline void split_parts(Run& run, Plan& plan) {
    if (!split_holds(run, plan)) split_again(run, plan);
}

// The plan of parts[i], reused while fresh.
Plan& part_plan_again(Run& run, Plan& plan, size_t i);
inline Plan& part_plan(Run& run, Plan& plan, size_t i) {
    Plan* sub = plan.subs[i].get();
    if (plan_is_current(run, sub)) return *sub;
    return part_plan_again(run, plan, i);
}

// The plan of the i-th attribute of a class, whose type is `attr_type`.
Plan& attr_plan(Run& run, Plan& plan, size_t i, PyObject* attr_type);

// Whether values of this type occupy no bytes at all: a tuple type all of
// whose members occupy none (no members included), or a class all of whose
// attributes occupy none.
bool occupies_no_bytes(Run& run, const TypeText& type);

// Whether the host's truth test, length or item access on `v` runs no host
// code: true for the built-in containers and scalars.
bool plain_builtin(PyObject* v);

// Whether `v` hashes and compares without host code.
bool plain_key(PyObject* v);

}  // namespace zrv::core::typed_values
