"""Plain-Python transcription of link_store, over the pair_store transcription."""
import os

from lib_compute import number_codec
from oracles import pair_store_oracle as pair_store

edge_repr = b"\x01"


def _encode(obj, encoding):
    return obj.encode(encoding) if isinstance(obj, str) else obj


class graph_edge_iterator:
    def __init__(self, gs_ref, src_node_bytes):
        self.gs_ref = gs_ref
        self.src_node_bytes = src_node_bytes
        self.edge_it = gs_ref.edge_store.iterator(prefix=src_node_bytes, include_key=True,
                                                  include_value=True, reverse=False)
        self.tgt_node_bytes = b""
        self.val_set = False

    def has_next(self):
        if self.val_set:
            return True
        while self.edge_it.has_next():
            potential_edge, evalue = self.edge_it.get_next()
            src_len = number_codec.deserialize_int32(potential_edge[len(potential_edge) - 4:])
            pt_src = potential_edge[0:src_len]
            if pt_src == self.src_node_bytes:
                self.tgt_node_bytes = potential_edge[src_len:len(potential_edge) - 4]
                self.val_set = True
                return True
        return False

    def get_next(self):
        if self.has_next():
            self.val_set = False
            return self.tgt_node_bytes
        return b""


class graph_store:
    def __init__(self, db_base, vba_engine=False):
        if not os.path.isdir(db_base):
            os.mkdir(db_base)
        node_table = db_base + "/n"
        edge_table = db_base + "/e"
        self.node_store = pair_store.kv_store(node_table, vba_engine=vba_engine)
        self.edge_store = pair_store.kv_store(edge_table, vba_engine=False)

    def node_batch_write(self, op_args_L1, transaction=False):
        return self.node_store.batch_write(op_args_L1, transaction=transaction)

    def set_node(self, node_key, node_value, key_encoding="latin-1", value_encoding="latin-1"):
        return self.node_store.set(node_key, node_value, key_encoding=key_encoding,
                                   value_encoding=value_encoding)

    def get_node(self, node_key, key_encoding="latin-1"):
        return self.node_store.get(node_key, key_encoding=key_encoding)

    def remove_node(self, node_key, key_encoding="latin-1"):
        return self.node_store.remove(node_key, key_encoding=key_encoding)

    def _edge_key(self, src_node, tgt_node, src_encoding, tgt_encoding):
        src_enc = _encode(src_node, src_encoding)
        tgt_enc = _encode(tgt_node, tgt_encoding)
        src_len_enc = number_codec.serialize_int32(len(src_enc))
        return src_enc + tgt_enc + src_len_enc

    def set_edge(self, src_node, tgt_node, src_encoding="latin-1", tgt_encoding="latin-1"):
        edge_key = self._edge_key(src_node, tgt_node, src_encoding, tgt_encoding)
        return self.edge_store.set(edge_key, edge_repr)

    def remove_edge(self, src_node, tgt_node, src_encoding="latin-1", tgt_encoding="latin-1"):
        edge_key = self._edge_key(src_node, tgt_node, src_encoding, tgt_encoding)
        return self.edge_store.remove(edge_key)

    def edge_iterator(self, src_node, src_encoding="latin-1"):
        return graph_edge_iterator(self, _encode(src_node, src_encoding))

    def iterate_edges(self, src_node, src_encoding="latin-1"):
        src_node_bytes = _encode(src_node, src_encoding)
        result = []
        edge_it = graph_edge_iterator(self, src_node_bytes)
        while edge_it.has_next():
            result.append(edge_it.get_next())
        return result
