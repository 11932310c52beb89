"""Plain-Python version of lib_zrv_parse.helper.signature_service.

A straightforward reference for the tests and the benchmarks. It binds
`signature_reader` and `exceptions` as module attributes and finds them, and
its own functions, through the module globals on every call. By default it
runs on the plain-Python signature_reader and services.
"""

from . import signature_reader_oracle as signature_reader  # bound in this order, like the native module
from .services import exceptions


def resolve_func_type_from_arguments(arguments):
    L1 = [x.strip() for x in arguments.split("->")]
    if len(L1) != 2:
        error_msgs = [
            "invalid fxn statement",
            "fxn statement must be formatted as:",
            "fxn ({arguments}) -> {return_type}:",
            "input: " + arguments,
        ]
        exceptions.raise_exception_ue(error_msgs)
    fparam_ids, arg_types_zorva = signature_reader.read_fxn_params(L1[0])
    return_type_zorva = L1[1]
    return fparam_ids, arg_types_zorva, return_type_zorva


def resolve_args_only_func_type(arguments):
    L1 = [x.strip() for x in arguments.split("->")]
    if len(L1) != 1:
        error_msgs = [
            "invalid fxn argument declaration",
            "arguments must be formatted as:",
            "({arg_1}: {type_1}, ..., {arg_i}: {type_i}, ..., {arg_n}: {type_n})",
            "input: " + arguments,
        ]
        exceptions.raise_exception_ue(error_msgs)
    fparam_ids, arg_types_zorva = signature_reader.read_fxn_params(L1[0])
    return fparam_ids, arg_types_zorva


def resolve_func_type_from_arguments_msa(arguments, module_L0_skeleton, current_module):
    fparam_ids, arg_types_zorva, return_type_zorva = resolve_func_type_from_arguments(arguments)
    arg_types_zorva_msa = []
    for arg_type in arg_types_zorva:
        arg_types_zorva_msa.append(
            signature_reader.fmt_type_module_space_aware_module_L0_skeleton(arg_type, current_module, module_L0_skeleton)
        )
    return_type_zorva_msa = signature_reader.fmt_type_module_space_aware_module_L0_skeleton(
        return_type_zorva, current_module, module_L0_skeleton
    )
    return fparam_ids, arg_types_zorva_msa, return_type_zorva_msa


def resolve_args_only_func_type_msa(arguments, module_L0_skeleton, current_module):
    fparam_ids, arg_types_zorva = resolve_args_only_func_type(arguments)
    arg_types_zorva_msa = []
    for arg_type in arg_types_zorva:
        arg_types_zorva_msa.append(
            signature_reader.fmt_type_module_space_aware_module_L0_skeleton(arg_type, current_module, module_L0_skeleton)
        )
    return fparam_ids, arg_types_zorva_msa


def is_valid_var_name(var_name):
    for c in var_name:
        if not (c.isalnum() or c == "_"):
            return False
    return True
