"""Plain-Python transcription of pair_store, used as an oracle and as a peer.

It runs on the real plyvel, number_codec and (by default) blob_ledger, found
through this module's globals at call time, exactly as the extension module
finds them; `blob_ledger` may be rebound to another record array module. Record
mode checks a write's keys, appends its values, and only then writes the keys,
each naming the id that the append returned.
"""
import plyvel
from lib_compute import number_codec
from lib_dsa import blob_ledger


class kv_iterator_vba:
    def __init__(self, lvl_db_iter, kvs_ref, include_key, include_value):
        self.lvl_db_iter = lvl_db_iter
        self.kvs_ref = kvs_ref
        self.cur_kv = None
        self.iter_finish = False
        self.include_key = include_key
        self.include_value = include_value

    def has_next(self):
        if self.iter_finish:
            return False
        if self.cur_kv is not None:
            return True
        self.cur_kv = next(self.lvl_db_iter, None)
        if self.cur_kv is None:
            self.lvl_db_iter.close()
            self.iter_finish = True
            return False
        return True

    def get_next(self):
        if not self.has_next():
            return None
        kv = self.cur_kv
        self.cur_kv = None
        key, stored = kv
        item = []
        if self.include_key:
            item.append(key)
        if self.include_value:
            item_id = number_codec.deserialize_int(stored)
            item.append(self.kvs_ref.vba.select_id(item_id))
        return item


class kv_iterator_no_vba:
    def __init__(self, lvl_db_iter, kvs_ref):
        self.lvl_db_iter = lvl_db_iter
        self.kvs_ref = kvs_ref
        self.cur_kv = None
        self.iter_finish = False

    has_next = kv_iterator_vba.has_next

    def get_next(self):
        if not self.has_next():
            return None
        kv = self.cur_kv
        self.cur_kv = None
        return kv


def _encode(obj, encoding):
    return obj.encode(encoding) if isinstance(obj, str) else obj


def _check_record_key(key):
    """Refuses, in plyvel's words, a key that plyvel would refuse after the append."""
    if type(key) is not bytes:
        raise TypeError(f"Argument 'key' has incorrect type (expected bytes, got {type(key).__name__})")


class kv_store:
    def __init__(self, db_path, vba_engine=False):
        self.db_path = db_path
        self.db = plyvel.DB(db_path, create_if_missing=True)
        self.vba_engine = vba_engine
        if vba_engine:
            self.vba = blob_ledger.make_vba(db_path)

    def engine_get(self, key):
        if self.vba_engine:
            stored = self.db.get(key)
            if stored is None:
                return None
            item_id = number_codec.deserialize_int(stored)
            return self.vba.select_id(item_id)
        return self.db.get(key)

    def engine_set(self, key, value):
        if not self.vba_engine:
            return self.db.put(key, value)
        _check_record_key(key)
        memoryview(value)  # bytes-like, or the TypeError before anything is written
        item_id = self.vba.insert_bytes(value)
        db = self.db
        return [db.put(key, number_codec.serialize_int(item_id)), item_id]

    def engine_remove(self, key):
        return self.db.delete(key)

    def get(self, key, key_encoding="latin-1"):
        return self.engine_get(_encode(key, key_encoding))

    def set(self, key, value, key_encoding="latin-1", value_encoding="latin-1"):
        key = _encode(key, key_encoding)
        return self.engine_set(key, _encode(value, value_encoding))

    def remove(self, key, key_encoding="latin-1"):
        return self.engine_remove(_encode(key, key_encoding))

    def batch_write(self, op_args_L1, transaction=False):
        record = self.vba_engine
        wb = self.db.write_batch(transaction=transaction)
        if not record:
            for op_args in op_args_L1:
                code = op_args[0]
                if code == "set":
                    wb.put(op_args[1], op_args[2])
                elif code == "remove":
                    wb.delete(op_args[1])
            return wb.write()
        values, ops = [], []
        for op_args in op_args_L1:
            code = op_args[0]
            if code == "set":
                key, value = op_args[1], op_args[2]
                _check_record_key(key)
                values.append(value)
                ops.append((True, key))
            elif code == "remove":
                key = op_args[1]
                _check_record_key(key)
                ops.append((False, key))
        n = len(values)
        last_id = self.vba.batch_insert_bytes(values)
        k = 0
        for is_set, key in ops:
            if is_set:
                wb.put(key, number_codec.serialize_int(last_id - n + 1 + k))
                k += 1
            else:
                wb.delete(key)
        return [wb.write(), last_id]

    def iterator(self, start=None, stop=None, prefix=None, include_start=True, include_stop=False,
                 include_key=True, include_value=True, reverse=False):
        if self.vba_engine:
            cls = kv_iterator_vba
            it = self.db.iterator(start=start, stop=stop, prefix=prefix, include_start=include_start,
                                  include_stop=include_stop, include_key=True, include_value=True,
                                  reverse=reverse)
            return cls(it, self, include_key, include_value)
        cls = kv_iterator_no_vba
        it = self.db.iterator(start=start, stop=stop, prefix=prefix, include_start=include_start,
                              include_stop=include_stop, include_key=include_key,
                              include_value=include_value, reverse=reverse)
        return cls(it, self)
