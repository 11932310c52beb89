"""Plain-Python version of lib_zrv_parse.helper.kind_relator.

A straightforward reference for the tests and the benchmarks. Like the native
module it binds `text_scanner`, `exceptions` and `constants` as module
attributes and finds them, and its own functions, through the module globals
on every call, so any of them can be swapped. By default it runs on the
plain-Python text_scanner and the plain-Python services.
"""

from . import text_scanner_oracle as text_scanner  # bound in this order, like the native module
from .services import exceptions, constants


def reduce_rel_type(target_module, current_module, rel_type, reverse_imports_map):
    if target_module != current_module:
        import_alias = reverse_imports_map[current_module][target_module]
        return f"{import_alias}.{rel_type}"
    return rel_type


def compute_relative_type(abs_type, current_module, reverse_imports_map):
    S1 = abs_type.replace(" ", "")
    c_ext_type_prefix = constants.select_item_prefix("c_ext_type_prefix")
    primitives_map = constants.select_primitives()
    if S1 in primitives_map:
        return current_module, S1
    if S1[0:3] == c_ext_type_prefix:
        return current_module, S1
    if S1[0:4] == "vec[":
        item_type = S1[4:-1]
        target_module, type_name = compute_relative_type(item_type, current_module, reverse_imports_map)
        item = reduce_rel_type(target_module, current_module, type_name, reverse_imports_map)
        return current_module, "vec[" + item + "]"
    if S1[0:5] == "hmap[" or S1[0:5] == "smap[":
        key_type, value_type = resolve_map_type_L0_skeleton(S1, reverse_imports_map)
        key_module, key_name = compute_relative_type(key_type, current_module, reverse_imports_map)
        value_module, value_name = compute_relative_type(value_type, current_module, reverse_imports_map)
        key = reduce_rel_type(key_module, current_module, key_name, reverse_imports_map)
        value = reduce_rel_type(value_module, current_module, value_name, reverse_imports_map)
        return current_module, S1[0:5] + key + ", " + value + "]"
    if S1[0:5] == "tupl[":
        members = read_tuple_types_zorva_L0_skeleton(S1, reverse_imports_map)
        L1 = []
        for member in members:
            target_module, type_name = compute_relative_type(member, current_module, reverse_imports_map)
            L1.append(reduce_rel_type(target_module, current_module, type_name, reverse_imports_map))
        return current_module, "tupl[" + ", ".join(L1) + "]"
    if S1[0:4] == "fxn[":
        arg_types, return_type = read_args_ret_from_fxn_zorva_type(S1)
        L1 = []
        for arg_type in arg_types:
            target_module, type_name = compute_relative_type(arg_type, current_module, reverse_imports_map)
            L1.append(reduce_rel_type(target_module, current_module, type_name, reverse_imports_map))
        target_module, type_name = compute_relative_type(return_type, current_module, reverse_imports_map)
        ret = reduce_rel_type(target_module, current_module, type_name, reverse_imports_map)
        return current_module, "fxn[[" + ", ".join(L1) + "], " + ret + "]"
    if "|" in S1:
        target_module, type_name = S1.split("|")
        return target_module, type_name
    if "." not in S1:
        return current_module, S1
    raise Exception("could not parse type: " + abs_type)


def resolve_map_type_L0_skeleton(zorva_map_type, L0_skeleton):
    assert zorva_map_type[0:5] == "hmap[" or zorva_map_type[0:5] == "smap["
    S1 = zorva_map_type.replace(" ", "")
    type_str = S1[5:-1]
    zorva_typle = text_scanner.read_delimited_types(type_str)
    assert len(zorva_typle) == 2
    map_key_type, map_value_type = zorva_typle
    return map_key_type, map_value_type


def read_tuple_types_zorva_L0_skeleton(ws_removed_zorva_tuple_type, L0_skeleton):
    ws_removed_zorva_tuple_type = ws_removed_zorva_tuple_type.replace(" ", "")
    interior_tuple_type_str = ws_removed_zorva_tuple_type[5:-1]
    if interior_tuple_type_str == "":
        error_msgs = ["invalid type declaration", "empty tuple not allowed: " + ws_removed_zorva_tuple_type]
        exceptions.raise_exception_ue(error_msgs)
    zorva_tuple_zorva_type_list = text_scanner.read_delimited_types(interior_tuple_type_str)
    return zorva_tuple_zorva_type_list


def read_args_ret_from_fxn_zorva_type(ws_removed_zorva_fxn_type):
    interior_fxn_type = ws_removed_zorva_fxn_type[4:-1]
    if interior_fxn_type == "":
        error_msgs = ["invalid type declaration", "empty fxn not allowed: " + ws_removed_zorva_fxn_type]
        exceptions.raise_exception_ue(error_msgs)
    arg_closure_index = text_scanner.get_char_closure(interior_fxn_type, 1)
    zorva_fxn_arg_str = interior_fxn_type[1 : arg_closure_index - 1]
    arg_types_zorva = text_scanner.read_delimited_types(zorva_fxn_arg_str)
    return_type_zorva = interior_fxn_type[arg_closure_index + 1 :]
    return arg_types_zorva, return_type_zorva
