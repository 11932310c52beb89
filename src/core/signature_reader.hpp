// The bodies of signature_reader's functions.
//
// They run inside signature_reader's namespace wherever they are called from:
// calls between them, and calls into text_scanner, kind_relator and the error
// and constants services, are resolved through that module's globals at call
// time. Other modules that find one of these functions still unpatched behind
// their own late-bound name call the body here directly, through host::call_late.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/late_binding.hpp"
#include "host/short_list.hpp"

namespace zrv::core::signature_reader {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "lib_py_parse.helper.signature_reader";

// Attaches the bodies to signature_reader's namespace. The module's own init
// calls `bind`; any other image that runs them binds it at its own init
// (host/bound_at_init.hpp).
void bind(nb::handle module);

// [name, type] of one declaration, as a host list.
nb::object extract_id_var_tuple(nb::handle S2);
// (fparam_ids, arg_types_zorva), the two new host lists.
host::Pair read_fxn_params(nb::handle arg_str);
nb::object fmt_type_module_space_aware_module_L0_skeleton(nb::handle input_zorva_type,
                                                          nb::handle current_module,
                                                          nb::handle module_L0_skeleton);

// ---- the fast road --------------------------------------------------------------------
//
// While the type rewriter and every callee it reaches (through this module's
// namespace, kind_relator's and text_scanner's) are our own unpatched
// functions behind plain module bindings, rewriting a type runs no host code
// but the outline's lookups: it is then done on the text in place, and only
// the final text is built. Texts are read as Latin-1 bytes (a str of the
// one-byte kind); anything else, and anything that would raise, leaves the
// road, and the caller runs the ordinary road, which does it all again as the
// host would. On the road only texts are made (a str is no object the
// garbage collector tracks, so making one runs no finalizer): the lists and
// dicts of a result are made once every type is read.

// Whether fmt_type_module_space_aware_module_L0_skeleton's callees are all
// our own, as described above; every name is read now.
bool fmt_type_module_space_aware_module_L0_skeleton_fast_applies();
// The same, and read_fxn_params's callees too (extract_id_var_tuple).
bool read_fxn_params_fast_applies();

// The characters of an exact str of the one-byte kind, or false.
bool latin1_view(nb::handle text, std::string_view& out);
// A new str of Latin-1 bytes.
nb::object latin1_str(std::string_view text);
// `text.strip()` on Latin-1 bytes.
std::string_view strip_view(std::string_view text);

// One rewriting on the fast road: the module, the outline, and the aliases
// found so far.
class TypeRewriter {
public:
    TypeRewriter(nb::handle current_module, nb::handle module_L0_skeleton)
        : current_module_(current_module), module_L0_skeleton_(module_L0_skeleton) {}

    // Appends the absolute type text of `type` (as the module wrote it) to
    // `out`; false when the road must be left. Every level enters the host's
    // recursion guard as one call of the rewriter does, so input nested too
    // deeply raises the same RecursionError.
    bool nested(std::string_view type, std::string& out);

private:
    bool rewrite_at(std::string_view type, std::string& out);
    // A part of a space-free text, one level down (entering the guard).
    bool part(std::string_view type, std::string& out);
    bool rewrite_spaceless(std::string_view s1, std::string& out);
    bool rewrite_all(std::string_view types, std::string& out);
    bool module_of(std::string_view alias, std::string_view& module);
    bool current(std::string_view& module);

    nb::handle current_module_, module_L0_skeleton_;
    int current_state_ = 0;  // 0 not read, 1 usable, -1 not
    std::string_view current_;
    // The alias map, borrowed from the outline once found.
    static constexpr Py_ssize_t kScannedAliases = 32;
    PyObject* alias_map_ = nullptr;
    bool alias_map_read_ = false;
    std::string spaceless_;  // a type as written, without its spaces
};

// fmt_type_module_space_aware_module_L0_skeleton(type, ...) on the fast
// road, its guard checked first, entering the recursion guard as the
// rewriter does: false when the road must be left (its callees are not all
// our own, or it would raise).
bool fmt_type_module_space_aware_module_L0_skeleton_fast(std::string_view type,
                                                         nb::handle current_module,
                                                         nb::handle module_L0_skeleton,
                                                         nb::object& out);

// The pieces of a parenthesised parameter list, each declaration's name and
// type stripped, as read_fxn_params cuts them; false when it would raise.
// For a caller that knows read_fxn_params_fast_applies().
bool read_fxn_params_fast(std::string_view arg_str,
                          host::ShortList<std::pair<std::string_view, std::string_view>>& out);

}  // namespace zrv::core::signature_reader
