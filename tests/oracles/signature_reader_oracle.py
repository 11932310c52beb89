"""Plain-Python version of lib_py_parse.helper.signature_reader.

A straightforward reference for the tests and the benchmarks. It binds
`constants`, `exceptions`, `text_scanner` and `kind_relator` as module
attributes, in the native module's order, and finds them, and its own
functions, through the module globals on every call. By default it runs on
the plain-Python text_scanner, kind_relator and services.
"""

from .services import constants, exceptions
from . import text_scanner_oracle as text_scanner
from . import kind_relator_oracle as kind_relator


def extract_id_var_tuple(S2):
    L1 = [x.strip() for x in S2.split(":")]
    if len(L1) != 2:
        error_msgs = [
            "invalid fxn argument declaration",
            "arguments must be formatted as:",
            "({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})",
            "input: " + S2,
        ]
        exceptions.raise_exception_ue(error_msgs)
    return L1


def read_fxn_params(arg_str):
    interior = arg_str[1:-1]
    fparam_ids = []
    arg_types_zorva = []
    if interior == "":
        return fparam_ids, arg_types_zorva
    i1 = 0
    index = 0
    while index < len(interior):
        if interior[index] == "[":
            index = text_scanner.get_char_closure(interior, index + 1)
            continue
        if interior[index] == ",":
            name, type_text = extract_id_var_tuple(interior[i1:index])
            fparam_ids.append(name)
            arg_types_zorva.append(type_text)
            i1 = index + 1
        index += 1
    if i1 < index:
        name, type_text = extract_id_var_tuple(interior[i1:])
        fparam_ids.append(name)
        arg_types_zorva.append(type_text)
    return fparam_ids, arg_types_zorva


def fmt_type_module_space_aware_module_L0_skeleton(input_zorva_type, current_module, module_L0_skeleton):
    S1 = input_zorva_type.replace(" ", "")
    c_ext_type_prefix = constants.select_item_prefix("c_ext_type_prefix")
    primitives_map = constants.select_primitives()
    if S1 in primitives_map:
        return S1
    if S1[0:3] == c_ext_type_prefix:
        return S1
    if S1[0:4] == "vec[":
        item_type = S1[4:-1]
        return "vec[" + fmt_type_module_space_aware_module_L0_skeleton(item_type, current_module, module_L0_skeleton) + "]"
    if S1[0:5] == "hmap[" or S1[0:5] == "smap[":
        key_type, value_type = kind_relator.resolve_map_type_L0_skeleton(S1, module_L0_skeleton)
        key_type_msa = fmt_type_module_space_aware_module_L0_skeleton(key_type, current_module, module_L0_skeleton)
        value_type_msa = fmt_type_module_space_aware_module_L0_skeleton(value_type, current_module, module_L0_skeleton)
        return S1[0:5] + key_type_msa + ", " + value_type_msa + "]"
    if S1[0:5] == "tupl[":
        members = kind_relator.read_tuple_types_zorva_L0_skeleton(S1, module_L0_skeleton)
        L1 = []
        for member in members:
            L1.append(fmt_type_module_space_aware_module_L0_skeleton(member, current_module, module_L0_skeleton))
        S2 = ", ".join(L1)
        return "tupl[" + S2 + "]"
    if S1[0:4] == "fxn[":
        arg_types_zorva, return_type_zorva = kind_relator.read_args_ret_from_fxn_zorva_type(S1)
        L1 = []
        for arg_type in arg_types_zorva:
            L1.append(fmt_type_module_space_aware_module_L0_skeleton(arg_type, current_module, module_L0_skeleton))
        return_type_zorva_msa = fmt_type_module_space_aware_module_L0_skeleton(return_type_zorva, current_module, module_L0_skeleton)
        S2 = ", ".join(L1)
        return "fxn[[" + S2 + "], " + return_type_zorva_msa + "]"
    if "|" in S1:
        return S1
    if "." not in S1:
        return current_module + "|" + S1
    L1 = S1.split(".")
    assert len(L1) == 2
    module_alias, class_name = L1
    fully_qualified_module_name = module_L0_skeleton["imports"]["alias_map"][module_alias]
    return fully_qualified_module_name + "|" + class_name
