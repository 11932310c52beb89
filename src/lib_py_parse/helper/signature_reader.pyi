from types import ModuleType
from typing import Any

constants: ModuleType
exceptions: ModuleType
text_scanner: ModuleType
kind_relator: ModuleType

def extract_id_var_tuple(S2: str) -> list[str]: ...
def read_fxn_params(arg_str: str) -> tuple[list[str], list[str]]: ...
def fmt_type_module_space_aware_module_L0_skeleton(input_zorva_type: str, current_module: str, module_L0_skeleton: Any) -> str: ...
