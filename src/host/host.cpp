/*
 * Wraps the CPython API for generated module code. It reads str objects in place and clamps host
 * ints to positions, so that slicing and indexing behave as Python's do. It resolves late-bound
 * names through a bound module's globals and then builtins. It also unpacks iterables, calls and
 * imports, and rebuilds `with` and exception chaining with Python's own wording. A module's `bind`
 * has to run before any lookup, because `find` and `lookup` read the dicts that `bind` stores.
 */
#include <algorithm>
#include <cstring>
#include <functional>

#include "host/compat.hpp"
#include "host/errors.hpp"
#include "host/index.hpp"
#include "host/module_state.hpp"
#include "host/seq.hpp"
#include "host/text.hpp"

namespace zrv::host {

// ---- errors --------------------------------------------------------------

bool assertions_disabled() {
    // sys.flags.optimize is fixed at start-up, so one reading serves for good.
    static int optimize = -1;
    // -1 means unread, and the cache is filled on the first call. If reading raises, the cache
    // stays -1, so the next call tries again.
    if (optimize < 0) {
        PyObject* flags = PySys_GetObject("flags");  // borrowed
        if (!flags) raise(PyExc_RuntimeError, "sys.flags is missing");
        nb::object level = steal(PyObject_GetAttrString(flags, "optimize"));
        // Any nonzero level counts: -O gives 1 and -OO gives 2, and both disable assertions.
        optimize = PyObject_IsTrue(level.ptr()) ? 1 : 0;
    }
    return optimize == 1;
}

void call_error_service(PyObject* fn, std::initializer_list<PyObject*> args) {
    call(fn, args);
    // The service is expected to raise and never return, so a normal return is turned into a
    // RuntimeError here.
    raise(PyExc_RuntimeError, "the error service returned instead of raising");
}

// ---- text ----------------------------------------------------------------

Text::Text(nb::handle obj, const char* what) : obj_(obj) {
    // Subclasses of str pass this check. The message names the caller's label, for example
    // "pattern must be str, not int".
    if (!PyUnicode_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what,
                     Py_TYPE(obj.ptr())->tp_name);
        raise_pending();
    }
    // The kind, data pointer and length are read once, so that later code-point reads run no host
    // code.
    kind_ = PyUnicode_KIND(obj.ptr());
    data_ = PyUnicode_DATA(obj.ptr());
    size_ = PyUnicode_GET_LENGTH(obj.ptr());
}

std::pair<Py_ssize_t, Py_ssize_t> Text::slice_bounds(Py_ssize_t begin, Py_ssize_t end) const {
    // Python slice rules: with size 5, begin -2 becomes 3, begin -10 becomes max(-5, 0) = 0, and
    // end 10 is cut to 5.
    if (begin < 0) begin = std::max<Py_ssize_t>(begin + size_, 0);
    if (end < 0) end = std::max<Py_ssize_t>(end + size_, 0);
    begin = std::min(begin, size_);
    end = std::min(end, size_);
    // An end before the begin gives an empty range: (4, 2) becomes (4, 4).
    return {begin, std::max(begin, end)};
}

nb::object Text::slice(Py_ssize_t begin, Py_ssize_t end) const {
    auto [b, e] = slice_bounds(begin, end);
    return steal(PyUnicode_Substring(obj_.ptr(), b, e));
}

// Each byte of `lit` is compared as one code point, after the lengths are checked so that a
// mismatch in size returns early.
bool Text::slice_equals_slow(Py_ssize_t begin, Py_ssize_t end, std::string_view lit) const {
    auto [b, e] = slice_bounds(begin, end);
    if (static_cast<size_t>(e - b) != lit.size()) return false;
    for (size_t k = 0; k < lit.size(); ++k)
        if (cp(b + static_cast<Py_ssize_t>(k)) != static_cast<unsigned char>(lit[k])) return false;
    return true;
}

Py_ssize_t Text::find(nb::handle needle, Py_ssize_t start) const {
    // PyUnicode_Find adjusts a negative start as str.find does.
    Py_ssize_t r = PyUnicode_Find(obj_.ptr(), needle.ptr(), start, PY_SSIZE_T_MAX, 1);
    // -1 means not found and is returned. -2 means the host set an error.
    if (r == -2) raise_pending();
    return r;
}

nb::object char_str(cp_t c) {
    return steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
}

// A str subclass of length one also counts. Anything else gives the kNoChar sentinel.
cp_t single_char(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) == 1) return PyUnicode_READ_CHAR(o, 0);
    return kNoChar;
}

// ---- positions -----------------------------------------------------------

Py_ssize_t to_position(nb::handle obj) {
    // An exact int or bool is used as it is. Any other value goes through its __index__, and the
    // host raises TypeError when it has none.
    nb::object index = PyLong_Check(obj.ptr()) ? nb::borrow(obj) : steal(PyNumber_Index(obj.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is also a valid value, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) raise_pending();
    // For example, 2**100 overflows upward and becomes kFar, and -2**70 becomes -kFar, so later
    // comparisons cannot overflow.
    if (overflow > 0 || v > kFar) return kFar;
    if (overflow < 0 || v < -kFar) return -kFar;
    return static_cast<Py_ssize_t>(v);
}

Pos::Pos(nb::handle obj) : obj_(obj), value_(to_position(obj)) {}

// ---- late binding --------------------------------------------------------

bool Callee::remember(PyObject* fn) {
    // The verdict is true only for a nanobind function whose __module__ and __name__ match this
    // callee's `module_` and `name_`. That means the function is the module's own, not a patched
    // one.
    bool verdict = false;
    if (std::strcmp(Py_TYPE(fn)->tp_name, "nanobind.nb_func") == 0) {
        nb::object mod = nb::steal(PyObject_GetAttrString(fn, "__module__"));
        nb::object name = nb::steal(PyObject_GetAttrString(fn, "__name__"));
        // A missing attribute only means "not ours", so its error is dropped rather than raised.
        PyErr_Clear();
        verdict = mod && name && PyUnicode_Check(mod.ptr()) && PyUnicode_Check(name.ptr()) &&
                  PyUnicode_CompareWithASCIIString(mod.ptr(), module_) == 0 &&
                  PyUnicode_CompareWithASCIIString(name.ptr(), name_.text()) == 0;
    }
#ifdef ZRV_ORDINARY_ROADS
    // A build that tests the ordinary roads: every callee counts as patched,
    // so every call goes through the host and no fast road is taken.
    verdict = false;
#endif
    // Once the module has let go of its references (while the interpreter
    // finalizes), nothing is held any more and every call decides anew.
    if (!holding()) return verdict;
    // Both are in place before the old object is dropped (last, in reset):
    // that may run arbitrary code that re-enters this call site.
    verdict_ = verdict;
    seen_.reset(nb::borrow(fn));
    return verdict;
}

// The globals dict is replaced on every bind. The builtins dict is taken only once and then kept.
void Module::bind(nb::handle module) {
    dict_.reset(nb::borrow(check(PyModule_GetDict(module.ptr()))));
    if (!builtins_) {
        nb::object builtins = host::import("builtins");
        builtins_.reset(nb::borrow(check(PyModule_GetDict(builtins.ptr()))));
    }
}

nb::object Module::import() const { return host::import(name_); }

// Globals are searched first and builtins second, as LOAD_GLOBAL does. The result is borrowed, and
// null means the name is in neither dict.
PyObject* Module::find(PyObject* name) {
    for (PyObject* dict : {this->dict(), builtins_.get()}) {
        if (PyObject* found = PyDict_GetItemWithError(dict, name)) return found;
        if (PyErr_Occurred()) raise_pending();
    }
    return nullptr;
}

PyObject* Module::find(Key& name) {
    // Only the module dict goes through the key's lookup memo. The builtins lookup is made
    // directly every time.
    if (PyObject* found = name.in(dict())) return found;
    if (PyObject* found = PyDict_GetItemWithError(builtins_, name)) return found;
    if (PyErr_Occurred()) raise_pending();
    return nullptr;
}

[[noreturn]] static void not_defined(PyObject* name) {
    // Uses Python's own NameError wording.
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_pending();
}

PyObject* Module::lookup(PyObject* name) {
    if (PyObject* found = find(name)) return found;
    not_defined(name);
}

// Skips the module's globals, so a global of the same name does not hide the builtin.
PyObject* Module::lookup_builtin(PyObject* name) {
    if (PyObject* found = PyDict_GetItemWithError(builtins_, name)) return found;
    if (PyErr_Occurred()) raise_pending();
    not_defined(name);
}

// First resolves the bound name, for example an imported module held in globals, and then reads
// `name` from it.
nb::object Module::attr(Key& binding, Key& name) { return module_attr(lookup(binding), name); }

nb::object module_attr(PyObject* owner, PyObject* name) {
    // For an exact module, the attribute is read from its dict directly. Only a miss falls through
    // to getattr, which may reach the module's __getattr__ or raise AttributeError.
    if (PyModule_CheckExact(owner)) {
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(owner), name);
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) raise_pending();
    }
    return steal(PyObject_GetAttr(owner, name));
}

nb::object module_attr(PyObject* owner, Key& name) {
    if (PyModule_CheckExact(owner))
        if (PyObject* found = name.in(PyModule_GetDict(owner))) return nb::borrow(found);
    return steal(PyObject_GetAttr(owner, name));
}

void raise_too_many_values(Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    raise_pending();
}

// Acts like `a, b = obj`. Exact tuples and lists are checked by size up front, so (1, 2, 3) with n
// = 2 raises "too many values" before anything is stored.
void unpack_into(nb::handle obj, nb::object* out, Py_ssize_t n) {
    PyObject* o = obj.ptr();
    auto too_many = [n] { raise_too_many_values(n); };
    auto not_enough = [n](Py_ssize_t got) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
        raise_pending();
    };
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
        if (size > n) too_many();
        if (size < n) not_enough(size);
        for (Py_ssize_t k = 0; k < n; ++k) out[k] = nb::borrow(PySequence_Fast_GET_ITEM(o, k));
        return;
    }
    PyObject* it = PyObject_GetIter(o);
    if (!it) {
        // The unpack wording replaces the error only when the type has no iteration support at
        // all. An error raised inside a real __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter && !PySequence_Check(o)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
        }
        raise_pending();
    }
    nb::object iter = nb::steal(it);
    for (Py_ssize_t k = 0; k < n; ++k) {
        out[k] = nb::steal(PyIter_Next(it));
        // A null result with no pending error means the iterator is exhausted after k items.
        if (!out[k]) {
            if (PyErr_Occurred()) raise_pending();
            not_enough(k);
        }
    }
    // One more item is pulled, as Python does, to find surplus values. The iterator is left one
    // step further along.
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        too_many();
    }
    // The extra pull itself may have failed rather than ended.
    if (PyErr_Occurred()) raise_pending();
}

// A result from a patched callee is clamped just like a position argument.
template <>
Py_ssize_t from_host<Py_ssize_t>(nb::object result) { return to_position(result); }

nb::object to_host(Py_ssize_t v) { return int_obj(v); }

nb::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
    // vectorcall takes a non-const array. The initializer_list storage lives until the call
    // returns.
    return steal(vectorcall(fn, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

nb::object import(const char* dotted_name) { return steal(PyImport_ImportModule(dotted_name)); }

nb::object take_exception(nb::python_error& error) {
    // Puts the error back as the pending exception, and then takes it out as an owned object.
    error.restore();
    return nb::steal(fetch_exception());
}

void raise_exception(nb::handle exception) {
    // restore takes over a reference, so a new one is handed over.
    restore_exception(nb::borrow(exception).release().ptr());
    raise_pending();
}

void raise_chained(nb::python_error& later, nb::handle context) {
    nb::object error = take_exception(later);
    // PyException_SetContext takes over the reference it is given, so the context is given a new
    // one.
    PyException_SetContext(error.ptr(), nb::borrow(context).release().ptr());
    raise_exception(error);
}

nb::object with_open(nb::handle open_fn, nb::handle path, nb::handle mode,
                     const std::function<nb::object(nb::handle)>& body) {
    // The with-statement order: __exit__ is fetched before __enter__ is called.
    nb::object manager = open_fn(path, mode);
    nb::object exit = manager.attr("__exit__");
    nb::object file = manager.attr("__enter__")();
    nb::object result;
    try {
        result = body(file);
    } catch (nb::python_error& error) {
        nb::object exception = take_exception(error);
        nb::object traceback = nb::steal(PyException_GetTraceback(exception.ptr()));
        nb::object swallowed;
        try {
            // The arguments are the exception's type, the exception itself and its traceback, or
            // None when it has none.
            swallowed = exit(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))),
                             exception, traceback ? traceback : nb::none());
        } catch (nb::python_error& replaced) {
            // Raised while the body's error was being handled: that one is its context.
            raise_chained(replaced, exception);
        }
        // A falsy result from __exit__ re-raises the body's original exception.
        if (check(PyObject_IsTrue(swallowed.ptr())) == 0) raise_exception(exception);
        return nb::none();  // a manager that swallows the error: the function falls off its end
    }
    // On success, __exit__ gets three Nones and its result is ignored. Anything it raises
    // propagates.
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

nb::object read_text(nb::handle open_fn, nb::handle path) {
    // Equivalent to `with open(path, "r") as f: return f.read()`.
    return with_open(open_fn, path, nb::str("r"), [](nb::handle file) { return file.attr("read")(); });
}

}  // namespace zrv::host

// ---- sequences -----------------------------------------------------------

namespace zrv::host {

bool equals(PyObject* a, PyObject* b) {
    // Two exact strs are compared directly. Other pairs use the host's ==, and the truthiness of
    // its result decides.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return text_equals(a, b);
    nb::object r = steal(PyObject_RichCompare(a, b, Py_EQ));
    return check(PyObject_IsTrue(r.ptr())) == 1;
}

// ---- values ------------------------------------------------------------------

nb::object concat(std::initializer_list<Piece> pieces) {
    // The first pass totals the length and widest code point. It starts at 127, so ASCII literals
    // always fit.
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 127;
    bool exact = true;
    for (const Piece& p : pieces) {
        if (!p.value) {
            length += static_cast<Py_ssize_t>(p.literal.size());
            continue;
        }
        // A single non-exact-str piece sends the whole concatenation through the host's `+`, so a
        // subclass's __add__ is honoured.
        if (!PyUnicode_CheckExact(p.value.ptr())) {
            exact = false;
            break;
        }
        length += PyUnicode_GET_LENGTH(p.value.ptr());
        maxchar = std::max<Py_UCS4>(maxchar, PyUnicode_MAX_CHAR_VALUE(p.value.ptr()));
    }
    if (!exact) {
        // The host's own `+`, one operand at a time.
        nb::object acc;
        for (const Piece& p : pieces) {
            nb::object operand = p.value ? nb::borrow(p.value) : ascii(p.literal);
            // The operands are added left to right: ((p0 + p1) + p2).
            acc = acc ? steal(PyNumber_Add(acc.ptr(), operand.ptr())) : operand;
        }
        return acc;
    }
    // The string is allocated at its final length and width, so each piece is copied into place
    // without being resized.
    nb::object out = steal(PyUnicode_New(length, maxchar));
    const int kind = PyUnicode_KIND(out.ptr());
    void* data = PyUnicode_DATA(out.ptr());
    Py_ssize_t at = 0;
    for (const Piece& p : pieces) {
        if (p.value) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(p.value.ptr());
            check(static_cast<int>(PyUnicode_CopyCharacters(out.ptr(), at, p.value.ptr(), 0, n)));
            at += n;
        } else {
            // Literal bytes are written as code points.
            for (char c : p.literal) PyUnicode_WRITE(kind, data, at++, static_cast<unsigned char>(c));
        }
    }
    return out;
}

nb::object replace(nb::handle text, PyObject* a, PyObject* b) {
    // An exact str whose one-character target does not occur is returned as the same object.
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_GET_LENGTH(a) == 1) {
        // Nothing to replace: str.replace hands back the text itself.
        Py_UCS4 c = PyUnicode_READ_CHAR(a, 0);
        if (PyUnicode_FindChar(text.ptr(), c, 0, PyUnicode_GET_LENGTH(text.ptr()), 1) == -1)
            return nb::borrow(text);
    }
    // A str subclass still uses the C replace, which returns an exact str. Any other object has
    // its own replace method called.
    if (PyUnicode_Check(text.ptr())) return steal(PyUnicode_Replace(text.ptr(), a, b, -1));
    return steal(PyObject_CallMethod(text.ptr(), "replace", "OO", a, b));
}

nb::object strip(const Text& text) {
    Py_ssize_t begin = 0, end = text.size();
    while (begin < end && is_space(text.cp(begin))) ++begin;
    while (end > begin && is_space(text.cp(end - 1))) --end;
    // Nothing was stripped: an exact str is returned as itself, while a subclass still gets a new
    // exact str.
    if (begin == 0 && end == text.size() && PyUnicode_CheckExact(text.object().ptr()))
        return nb::borrow(text.object());
    return steal(PyUnicode_Substring(text.object().ptr(), begin, end));
}

nb::object join(const char* sep, nb::handle items) {
    nb::object s = steal(PyUnicode_FromString(sep));
    return steal(PyUnicode_Join(s.ptr(), items.ptr()));
}

// Uses Py_NE rather than negating ==, so a custom __ne__ is honoured.
bool not_equal(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return !text_equals(a.ptr(), b.ptr());
    nb::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    return check(PyObject_IsTrue(r.ptr())) == 1;
}

void raise_user_error(Module& module, nb::handle error_msgs) {
    static Key exceptions{"exceptions"};
    static Key raise_exception_ue{"raise_exception_ue"};
    // Reads `exceptions` from the module's globals, then its `raise_exception_ue` attribute.
    nb::object fn = module.attr(exceptions, raise_exception_ue);
    call_error_service(fn.ptr(), {error_msgs.ptr()});
}

nb::object text_list(std::initializer_list<nb::handle> items) {
    nb::object list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    // PyList_SET_ITEM takes over the reference it is given, so each item gets a new reference.
    for (nb::handle item : items) PyList_SET_ITEM(list.ptr(), k++, nb::borrow(item).release().ptr());
    return list;
}

}  // namespace zrv::host
