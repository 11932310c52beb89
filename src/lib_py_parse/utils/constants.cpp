// The front-end's constants service: the bracket map, the primitive type
// names and the native-extension prefix. Every value is built anew on each
// call, so a caller may change what it gets without affecting anyone else.
#include "constants_doc.hpp"
#include "core/frontend_constants.hpp"
#include "host/bind.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"

namespace nb = nanobind;
using namespace zrv;

namespace {

nb::object select_bracket_map() {
    nb::dict map;
    for (const core::BracketPair& p : core::kBrackets)
        map[host::char_str(p.open)] = host::char_str(p.close);
    return map;
}

nb::object select_primitives() {
    nb::set set;
    for (std::string_view name : core::kPrimitives) set.add(nb::str(name.data(), name.size()));
    return set;
}

nb::object select_item_prefix(nb::handle key) {
    // The text itself decides, as a str key of the host's dict would (no __eq__).
    int same = PyUnicode_Check(key.ptr())
                   ? PyUnicode_CompareWithASCIIString(key.ptr(), core::kExtPrefixKey.data())
                   : 1;
    if (same != 0) host::raise_with(PyExc_KeyError, key.ptr());
    return nb::str(core::kExtPrefix.data(), core::kExtPrefix.size());
}

}  // namespace

ZRV_MODULE(constants, m) {
    m.doc() = doc::module;
    host::def(m, doc::select_bracket_map, &select_bracket_map);
    host::def(m, doc::select_primitives, &select_primitives);
    host::def(m, doc::select_item_prefix, &select_item_prefix, host::arg("item_key"));
}
