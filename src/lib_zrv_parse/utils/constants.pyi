"""The front-end's constants service: the bracket map, the primitive type names
and the native-extension prefix.

Both front-end packages carry this service, as `lib_py_parse.utils.constants`
and `lib_zrv_parse.utils.constants`: two modules with the same functions and
values. Each call builds its value anew, so a caller may change what it gets
without affecting anyone else.
"""

def select_bracket_map() -> dict[str, str]:
    """A new dict from each opening bracket to its closer: {"(": ")", "[": "]", "{": "}"}."""
def select_primitives() -> set[str]:
    """A new set of the primitive type names: bool, char, int, dbl, str and void."""
def select_item_prefix(item_key: str) -> str:
    """The value stored under `item_key`: "ce_", the native-extension prefix, under
    "c_ext_type_prefix". Any other key raises KeyError(item_key).
    """
