// The front-end's fixed constants, shared by the constants service and by the
// fast paths that stand in for a call to it while it is unpatched.
#pragma once

#include <array>
#include <string_view>

namespace zrv::core {

struct BracketPair {
    char open;
    char close;
};

// Opening bracket -> closing bracket, in the order the service's dict lists them.
inline constexpr std::array<BracketPair, 3> kBrackets{{{'(', ')'}, {'[', ']'}, {'{', '}'}}};

// The primitive type names.
inline constexpr std::array<std::string_view, 6> kPrimitives{"bool", "char", "int",
                                                             "dbl",  "str",  "void"};

// The key under which the native-extension prefix is asked for, and the prefix.
inline constexpr std::string_view kExtPrefixKey = "c_ext_type_prefix";
inline constexpr std::string_view kExtPrefix = "ce_";

// The closer of a bracket of the fixed map, or 0 when `c` opens none.
constexpr char closer_of(unsigned c) {
    for (const BracketPair& p : kBrackets)
        if (static_cast<unsigned>(p.open) == c) return p.close;
    return 0;
}

}  // namespace zrv::core
