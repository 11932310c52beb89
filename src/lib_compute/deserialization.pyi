from typing import Any, Mapping

from lib_compute import number_codec as number_codec
from lib_py_parse.utils import text_scanner as text_scanner

def deserialize_data(target_buffer: bytes, target_type: str, buffer_index: int, classes: Mapping[str, Mapping[str, str]] | None) -> list[Any]: ...
