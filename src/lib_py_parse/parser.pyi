from types import ModuleType
from typing import Any

text_scanner: ModuleType

class ParseError(Exception): ...

def read_scope(code: str, index: int, scope: int) -> tuple[list[dict[str, Any]], int]: ...
