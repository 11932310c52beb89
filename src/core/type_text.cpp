#include "core/type_text.hpp"

#include <vector>

#include "core/frontend_constants.hpp"
#include "host/errors.hpp"
#include "host/seq.hpp"

namespace zrv::core {

// ---- the constants service --------------------------------------------------

TypeConstants TypeConstants::fetch(const host::Namespace& ns, Sites& sites) {
    TypeConstants values;
    // Each value is fetched through the module's binding as it stands now: a
    // patched prefix function may rebind `constants` before the second fetch.
    {
        PyObject* service = ns.lookup(sites.constants);
        nb::object fn = module_attr(service, sites.select_item_prefix.key());
        if (!sites.select_item_prefix.is_native(fn.ptr())) {
            nb::object key = ascii(kExtPrefixKey);
            values.prefix_ = host::call(fn.ptr(), {key.ptr()});
        }
    }
    {
        PyObject* service = ns.lookup(sites.constants);
        nb::object fn = module_attr(service, sites.select_primitives.key());
        if (!sites.select_primitives.is_native(fn.ptr())) values.primitives_ = host::call(fn.ptr(), {});
    }
    return values;
}

bool TypeConstants::is_primitive(const host::Text& s1) const {
    if (primitives_)
        return host::check(PySequence_Contains(primitives_.ptr(), s1.object().ptr())) == 1;
    for (std::string_view name : kPrimitives)
        if (s1.slice_equals(0, s1.size(), name)) return true;
    return false;
}

bool TypeConstants::has_ext_prefix(const host::Text& s1) const {
    if (!prefix_) return s1.slice_equals(0, 3, kExtPrefix);
    nb::object head = s1.slice(0, 3);
    if (PyUnicode_CheckExact(prefix_.ptr())) return host::text_equals(head.ptr(), prefix_.ptr());
    nb::object r = host::steal(PyObject_RichCompare(head.ptr(), prefix_.ptr(), Py_EQ));
    return host::check(PyObject_IsTrue(r.ptr())) == 1;
}

// ---- host semantics ---------------------------------------------------------------

nb::object concat(std::initializer_list<Piece> pieces) {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 127;
    bool exact = true;
    for (const Piece& p : pieces) {
        if (!p.value) {
            length += static_cast<Py_ssize_t>(p.literal.size());
            continue;
        }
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
            acc = acc ? host::steal(PyNumber_Add(acc.ptr(), operand.ptr())) : operand;
        }
        return acc;
    }
    nb::object out = host::steal(PyUnicode_New(length, maxchar));
    const int kind = PyUnicode_KIND(out.ptr());
    void* data = PyUnicode_DATA(out.ptr());
    Py_ssize_t at = 0;
    for (const Piece& p : pieces) {
        if (p.value) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(p.value.ptr());
            host::check(static_cast<int>(PyUnicode_CopyCharacters(out.ptr(), at, p.value.ptr(), 0, n)));
            at += n;
        } else {
            for (char c : p.literal) PyUnicode_WRITE(kind, data, at++, static_cast<unsigned char>(c));
        }
    }
    return out;
}

nb::object replace(nb::handle text, const char* old_text, const char* new_text) {
    // The texts are always the same few: keep them for the process lifetime.
    static PyObject* cache[4][2] = {};
    static const char* cached[4] = {};
    PyObject** pair = nullptr;
    for (int k = 0; k < 4 && !pair; ++k) {
        if (cached[k] == old_text) pair = cache[k];
        else if (!cached[k]) {
            cache[k][0] = host::intern(old_text);
            cache[k][1] = host::intern(new_text);
            cached[k] = old_text;
            pair = cache[k];
        }
    }
    nb::object a_holder, b_holder;
    if (!pair) {
        a_holder = host::steal(PyUnicode_FromString(old_text));
        b_holder = host::steal(PyUnicode_FromString(new_text));
    }
    PyObject* a = pair ? pair[0] : a_holder.ptr();
    PyObject* b = pair ? pair[1] : b_holder.ptr();
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_GET_LENGTH(a) == 1) {
        // Nothing to replace: str.replace hands back the text itself.
        Py_UCS4 c = PyUnicode_READ_CHAR(a, 0);
        if (PyUnicode_FindChar(text.ptr(), c, 0, PyUnicode_GET_LENGTH(text.ptr()), 1) == -1)
            return nb::borrow(text);
    }
    if (PyUnicode_Check(text.ptr())) return host::steal(PyUnicode_Replace(text.ptr(), a, b, -1));
    return host::steal(PyObject_CallMethod(text.ptr(), "replace", "OO", a, b));
}

nb::object strip(const host::Text& text) {
    Py_ssize_t begin = 0, end = text.size();
    while (begin < end && host::is_space(text.cp(begin))) ++begin;
    while (end > begin && host::is_space(text.cp(end - 1))) --end;
    if (begin == 0 && end == text.size() && PyUnicode_CheckExact(text.object().ptr()))
        return nb::borrow(text.object());
    return host::steal(PyUnicode_Substring(text.object().ptr(), begin, end));
}

nb::object join(const char* sep, nb::handle items) {
    nb::object s = host::steal(PyUnicode_FromString(sep));
    return host::steal(PyUnicode_Join(s.ptr(), items.ptr()));
}

bool not_equal(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return !host::text_equals(a.ptr(), b.ptr());
    nb::object r = host::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    return host::check(PyObject_IsTrue(r.ptr())) == 1;
}

void raise_user_error(const host::Namespace& ns, PyObject* exceptions_key, nb::handle error_msgs) {
    static PyObject* name = host::intern("raise_exception_ue");
    PyObject* service = ns.lookup(exceptions_key);
    nb::object fn = module_attr(service, name);
    host::call_error_service(fn.ptr(), {error_msgs.ptr()});
}

nb::object text_list(std::initializer_list<nb::handle> items) {
    nb::object list = host::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    for (nb::handle item : items) PyList_SET_ITEM(list.ptr(), k++, nb::borrow(item).release().ptr());
    return list;
}

}  // namespace zrv::core
