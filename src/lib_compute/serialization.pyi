from typing import Any, Mapping

from lib_compute import number_codec as number_codec
from lib_py_parse.utils import text_scanner as text_scanner

def serialize_data(target_value: Any, target_type: str, classes: Mapping[str, Mapping[str, str]] | None) -> bytes: ...
