from typing import Any, Iterable, Sequence

import plyvel as plyvel
from lib_compute import number_codec as number_codec
from lib_dsa import blob_ledger as blob_ledger

class kv_iterator_vba:
    lvl_db_iter: Any
    kvs_ref: kv_store
    cur_kv: Any
    iter_finish: bool
    include_key: Any
    include_value: Any
    def __init__(self, lvl_db_iter: Any, kvs_ref: kv_store, include_key: Any, include_value: Any) -> None: ...
    def has_next(self) -> bool: ...
    def get_next(self) -> list[bytes | str] | None: ...

class kv_iterator_no_vba:
    lvl_db_iter: Any
    kvs_ref: kv_store
    cur_kv: Any
    iter_finish: bool
    def __init__(self, lvl_db_iter: Any, kvs_ref: kv_store) -> None: ...
    def has_next(self) -> bool: ...
    def get_next(self) -> tuple[bytes, bytes] | bytes | None: ...

class kv_store:
    db_path: str
    db: plyvel.DB
    vba_engine: Any
    vba: blob_ledger.variable_bytes_array
    def __init__(self, db_path: str, vba_engine: Any = False) -> None: ...
    def engine_get(self, key: bytes) -> bytes | str | None: ...
    def engine_set(self, key: bytes, value: bytes) -> None | list[Any]: ...
    def engine_remove(self, key: bytes) -> None: ...
    def get(self, key: str | bytes, key_encoding: str = "latin-1") -> bytes | str | None: ...
    def set(
        self, key: str | bytes, value: str | bytes, key_encoding: str = "latin-1", value_encoding: str = "latin-1"
    ) -> None | list[Any]: ...
    def remove(self, key: str | bytes, key_encoding: str = "latin-1") -> None: ...
    def batch_write(self, op_args_L1: Iterable[Sequence[Any]], transaction: Any = False) -> None | list[Any]: ...
    def iterator(
        self,
        start: bytes | None = None,
        stop: bytes | None = None,
        prefix: bytes | None = None,
        include_start: bool = True,
        include_stop: bool = False,
        include_key: bool = True,
        include_value: bool = True,
        reverse: bool = False,
    ) -> kv_iterator_vba | kv_iterator_no_vba: ...
