#include "core/type_text.hpp"

#include <algorithm>
#include <utility>

#include "core/frontend_constants.hpp"
#include "host/compare.hpp"
#include "host/late_binding.hpp"
#include "host/objects.hpp"
#include "host/text.hpp"

namespace zrv::core::type_text {

// ---- the constants service --------------------------------------------------

TypeConstants TypeConstants::fetch(host::Module& module, Sites& sites) {
    TypeConstants values;
    // Each value is fetched through the module's binding as it stands now: a
    // patched prefix function may rebind `constants` before the second fetch.
    // Our own functions' answers are the fixed values (held as null).
    auto fixed = [] { return nb::object(); };
    auto prefix = [](nb::handle fn) {
        return host::call(fn.ptr(), {host::ascii(kExtPrefixKey).ptr()});
    };
    auto primitives = [](nb::handle fn) { return host::call(fn.ptr(), {}); };
    values.prefix_ = host::call_late(module, sites.g_constants, sites.c_select_item_prefix,
                                     host::roads(fixed, prefix));
    values.primitives_ = host::call_late(module, sites.g_constants, sites.c_select_primitives,
                                         host::roads(fixed, primitives));
    return values;
}

bool TypeConstants::is_primitive(const host::Text& s1) const {
    if (primitives_) return host::contains(primitives_, s1.object());
    // No text of another length can be one of the names.
    constexpr auto kLengths = [] {
        size_t lo = kPrimitives[0].size(), hi = lo;
        for (std::string_view name : kPrimitives) {
            lo = std::min(lo, name.size());
            hi = std::max(hi, name.size());
        }
        return std::pair{static_cast<Py_ssize_t>(lo), static_cast<Py_ssize_t>(hi)};
    }();
    if (s1.size() < kLengths.first || s1.size() > kLengths.second) return false;
    for (std::string_view name : kPrimitives)
        if (s1.slice_equals(0, s1.size(), name)) return true;
    return false;
}

bool TypeConstants::has_ext_prefix(const host::Text& s1) const {
    if (!prefix_) return s1.slice_equals(0, 3, kExtPrefix);
    nb::object head = s1.slice(0, 3);
    if (PyUnicode_CheckExact(prefix_.ptr())) return host::text_equals(head.ptr(), prefix_.ptr());
    return host::equal(head, prefix_);
}

}  // namespace zrv::core::type_text
