// Readings of a type text on its characters, with the fixed bracket map: what
// text_scanner's get_char_closure and read_delimited_types answer, for the
// native roads that read a type in place (a one-byte text as chars, or its
// code points) instead of through host strs.
#pragma once

#include <string_view>
#include <type_traits>

#include "core/frontend_constants.hpp"
#include "host/text.hpp"

namespace zrv::core::bracket_text {

template <class Ch>
using View = std::basic_string_view<Ch>;

inline constexpr size_t npos = static_cast<size_t>(-1);

template <class Ch>
constexpr Py_UCS4 code_of(Ch c) {
    return static_cast<Py_UCS4>(static_cast<std::make_unsigned_t<Ch>>(c));
}

// Python's s[begin:end] for 0 <= begin and 0 <= end (already resolved).
template <class Ch>
View<Ch> sub(View<Ch> s, size_t begin, size_t end) {
    if (end > s.size()) end = s.size();
    if (begin >= end) return {};
    return s.substr(begin, end - begin);
}

// s[begin:-1].
template <class Ch>
View<Ch> interior(View<Ch> s, size_t begin) {
    return s.empty() ? View<Ch>() : sub(s, begin, s.size() - 1);
}

// get_char_closure(s, index): the position just past the bracket that closes
// s[index - 1]; npos where the host's call raises.
template <class Ch>
size_t closure(View<Ch> s, size_t index) {
    if (index == 0 || index > s.size()) return npos;
    const Ch open = s[index - 1];
    const Py_UCS4 close = static_cast<unsigned char>(closer_of(code_of(open)));
    if (!close) return npos;
    size_t depth = 1, i = index;
    for (; i < s.size() && depth > 0; ++i) {
        if (s[i] == open) ++depth;
        if (code_of(s[i]) == close) --depth;
    }
    return depth > 0 ? npos : i;
}

// read_delimited_types(s): the items at top-level commas, into `items` (any
// list with push_back); false where the host's call raises.
template <class Ch, class Items>
bool delimited(View<Ch> s, Items& items) {
    size_t index = 0, item = 0;
    const size_t n = s.size();
    while (index < n) {
        const Ch c = s[index];
        if (c == ',') {
            items.push_back(sub(s, item, index));
            ++index;
            while (index < n && host::is_space(code_of(s[index]))) ++index;
            item = index;
        } else if (c == '[') {
            index = closure(s, index + 1);
            if (index == npos) return false;
        } else {
            ++index;
        }
    }
    if (index > item) items.push_back(sub(s, item, index));
    return true;
}

}  // namespace zrv::core::bracket_text
