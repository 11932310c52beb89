from typing import Any

from lib_compute import number_codec as number_codec

def read_bytes(fp: Any, num_bytes: int, buffer_size: int) -> bytes: ...

class forward_reader:
    """Reads a file of entries (an 8-byte little-endian length, then the payload) forward."""

    file_name: Any
    buffer_size: int
    buffer_index: int
    entry_size: int
    fp: Any
    buffer: bytes
    iter_complete: bool
    def __init__(self, file_name: Any, buffer_size: int) -> None: ...
    def has_next(self) -> bool: ...
    def get_next(self) -> list[int]: ...
    def get_next_str(self) -> bytes: ...
