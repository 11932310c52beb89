"""Plain-Python version of lib_py_parse.outline_reader.

A straightforward reference for the tests and the benchmarks. It binds its
modules as module attributes and finds them, and its own functions, through
the module globals on every call. By default it runs on the plain-Python
parser, signature modules and services; `source_locator` is a small stand-in
with the one function the walk uses.
"""

import os
import traceback  # bound in this order, like the native module
import types

from . import parser_oracle as parser
from .services import exceptions
from . import signature_reader_oracle as signature_reader
from . import signature_service_oracle as signature_service


def _select_module_src_dir(module_dir, target_module):
    result = f"{module_dir}/{target_module.replace('.', '/')}.zrv"
    if not os.path.exists(result):
        exceptions.raise_exception_ue(["module does not exist:", "module: " + target_module])
    return result


source_locator = types.SimpleNamespace(select_module_src_dir=_select_module_src_dir)


def assert_code_topology(current_module, item_skeleton):
    priority_map = {"S": -1, "include": 0, "import": 1, "class": 3, "fxn": 4}
    current_stage = "S"
    for item in item_skeleton:
        t = item["type"]
        if t not in priority_map:
            line = item["expression"]
            error_msgs = ["code structure error", "item " + t + " in global scope is not allowed.",
                          "line: " + line]
            exceptions.raise_exception_ue_cm(error_msgs, current_module)
        if priority_map[current_stage] > priority_map[t]:
            error_msgs = ["code structure error in module: " + current_module,
                          "statement type: " + t + " must precede statement type: " + current_stage]
            exceptions.raise_exception_ue_cm(error_msgs, current_module)
        current_stage = t


def assert_single_main(item_skeletons):
    count = 0
    for item_skeleton in item_skeletons:
        for item in item_skeleton:
            if item["type"] == "fxn" and item["name"] == "main":
                count += 1
    if count > 1:
        exceptions.raise_exception_ue(["code structure error", "module contains multiple main methods",
                                       "one only main method is allowed"])


def select_modules_to_read(item_skeleton):
    modules = []
    for item in item_skeleton:
        if item["type"] == "import":
            parts = [x.strip() for x in item["expression"][6:].split(" as ")]
            if len(parts) != 2:
                exceptions.raise_exception_ue(["invalid import statement", "import statement must be formatted as:",
                                               "import {module_name} as {module_alias}"])
            modules.append(parts[0])
    return modules


def read_import_to_skeleton(item, module_L0_skeleton, current_module):
    parts = [x.strip() for x in item["expression"][6:].split(" as ")]
    assert len(parts) == 2
    module_name, module_alias = parts
    module_L0_skeleton["imports"]["alias_map"][module_alias] = module_name


def read_include_to_skeleton(item, module_L0_skeleton, current_module):
    c_ext_module = item["expression"][7:].strip()
    module_L0_skeleton["includes"][c_ext_module] = 1


def read_fxn_to_skeleton(item, module_L0_skeleton, current_module):
    arguments = item["arguments"]
    name = item["name"]
    fparam_ids, arg_types, return_type = signature_service.resolve_func_type_from_arguments_msa(
        arguments, module_L0_skeleton, current_module)
    module_L0_skeleton["functions"][name] = {"fparam_ids": fparam_ids, "arguments": arg_types,
                                             "return_type": return_type}


def read_class_members_to_skeleton(class_name, statement, module_L0_skeleton, current_module):
    statements = statement["statements"]
    module_L0_skeleton["classes"][class_name]["members"] = {}
    for member in statements:
        assert member["type"] == "instruction"
        parts = [x.strip() for x in member["expression"].split(":")]
        if len(parts) != 2:
            exceptions.raise_exception_ue(["invalid class member statement",
                                           "class member statement must be formatted as:",
                                           "{member_name}: {member_type}"])
        member_name, member_type = parts
        module_L0_skeleton["classes"][class_name]["members"][member_name] = {
            "type": signature_reader.fmt_type_module_space_aware_module_L0_skeleton(
                member_type, current_module, module_L0_skeleton)}


def _read_special(class_name, statement, module_L0_skeleton, current_module, key, kind):
    arguments = statement["arguments"]
    fparam_ids, arg_types = signature_service.resolve_args_only_func_type_msa(
        arguments, module_L0_skeleton, current_module)
    entries = module_L0_skeleton["classes"][class_name][key]
    for entry in entries:
        if len(entry) != len(arg_types):
            continue
        if all(not (entry[i][1] != arg_types[i]) for i in range(len(arg_types))):
            joined = ", ".join(arg_types)
            exceptions.raise_exception_ue([f"class {class_name} has a duplicate {kind}",
                                           f"duplicate {kind} of form: {class_name}({joined})"])
    entries.append([[fparam_ids[i], arg_types[i]] for i in range(len(arg_types))])


def read_constructor_to_skeleton(class_name, statement, module_L0_skeleton, current_module):
    _read_special(class_name, statement, module_L0_skeleton, current_module, "constructors", "constructor")


def read_destructor_to_skeleton(class_name, statement, module_L0_skeleton, current_module):
    _read_special(class_name, statement, module_L0_skeleton, current_module, "destructors", "destructor")


def read_class_fxn_to_skeleton(class_name, statement, module_L0_skeleton, current_module):
    arguments = statement["arguments"]
    name = statement["name"]
    fparam_ids, arg_types, return_type = signature_service.resolve_func_type_from_arguments_msa(
        arguments, module_L0_skeleton, current_module)
    module_L0_skeleton["classes"][class_name]["functions"][name] = {
        "fparam_ids": fparam_ids, "arguments": arg_types, "return_type": return_type}


def read_class_to_skeleton(item, module_L0_skeleton, current_module):
    statements = item["statements"]
    class_name = item["name"]
    module_L0_skeleton["classes"][class_name] = {"inherits": item["inherits"].strip(), "functions": {},
                                                 "members": {}, "constructors": [], "destructors": []}
    for statement in statements:
        name = statement["name"]
        if name == "__members__":
            read_class_members_to_skeleton(class_name, statement, module_L0_skeleton, current_module)
        elif name == "__init__":
            read_constructor_to_skeleton(class_name, statement, module_L0_skeleton, current_module)
        elif name == "__deinit__":
            read_destructor_to_skeleton(class_name, statement, module_L0_skeleton, current_module)
        else:
            read_class_fxn_to_skeleton(class_name, statement, module_L0_skeleton, current_module)


def read_instruction_to_skeleton(item, module_L0_skeleton, current_module):
    expression = item["expression"]
    at = expression.find("=")
    if at < 0:
        return
    parts = [x.strip() for x in expression[:at].split(":")]
    if len(parts) != 2:
        return
    if not signature_service.is_valid_var_name(parts[0]):
        return
    module_L0_skeleton["variables"][parts[0]] = parts[1]


def read_ordered_L0_statements(item_skeleton):
    for i in range(len(item_skeleton)):
        t = item_skeleton[i]["type"]
        if t == "class" or t == "fxn":
            return item_skeleton[i:]
    return []


def format_L0_skeleton(item_skeleton, current_module):
    module_L0_skeleton = {"includes": {}, "imports": {"alias_map": {}},
                          "ordered_L0_statements": read_ordered_L0_statements(item_skeleton),
                          "classes": {}, "functions": {}, "variables": {}}
    parsing_router = {"fxn": read_fxn_to_skeleton, "class": read_class_to_skeleton,
                      "import": read_import_to_skeleton, "include": read_include_to_skeleton,
                      "instruction": read_instruction_to_skeleton}
    for i in range(len(item_skeleton)):
        item = item_skeleton[i]
        parsing_router[item["type"]](item, module_L0_skeleton, current_module)
    return module_L0_skeleton


def read_L0_skeleton(current_module, item_skeleton):
    try:
        assert_code_topology(current_module, item_skeleton)
        modules_to_read = select_modules_to_read(item_skeleton)
        module_L0_skeleton = format_L0_skeleton(item_skeleton, current_module)
    except Exception:
        traceback.print_exc()
        exit(1)
    return modules_to_read, module_L0_skeleton


def fmt_code(src_dir):
    with open(src_dir, "r") as f:
        code = f.read()
    out = []
    for line in code.splitlines():
        rest = line.lstrip()
        out.append("" if len(rest) == 0 or rest[0] == "#" else line)
    out.append("")
    return "\n".join(out)


def select_code_skeletons(target_module, module_dir):
    q = [target_module]
    L0_skeleton = {}
    visited_modules = {}
    included_c_exts_map = {}
    while len(q) > 0:
        current_module = q.pop()
        if current_module in visited_modules:
            continue
        src_dir = source_locator.select_module_src_dir(module_dir, current_module)
        code = fmt_code(src_dir)
        try:
            item_skeleton, end_index = parser.read_scope(code, 0, 0)
        except Exception:
            traceback.print_exc()
            print(src_dir)
            exit(1)
        modules_to_read, module_L0_skeleton = read_L0_skeleton(current_module, item_skeleton)
        visited_modules[current_module] = 1
        for name in modules_to_read:
            if name not in visited_modules:
                q.append(name)
        L0_skeleton[current_module] = module_L0_skeleton
        for item in item_skeleton:
            if item["type"] == "include":
                included_c_exts_map[item["expression"][7:].strip()] = 1
    L0_skeleton["#namespace_mapping"] = {}
    L0_skeleton["#namespace_mapping"]["included_c_exts"] = list(included_c_exts_map)
    return L0_skeleton
