#include "host/keys.hpp"

namespace zrv::host::lookup_memo {

Set g_sets[kSets];

PyObject* look_up(Set& set, PyObject* dict, PyObject* key, uint64_t tag) {
    // The tag read before the lookup: should the lookup itself change the
    // dict (a key's __eq__ may run host code), the entry never matches.
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (!value && PyErr_Occurred()) raise_pending();
    set.older = set.recent;
    set.recent = {dict, key, tag, value};
    return value;
}

}  // namespace zrv::host::lookup_memo
