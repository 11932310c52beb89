"""A cycle through a bound method of one of our classes is freed by the collector."""
import gc
import importlib

import pytest

CLASSES = [
    ("lib_dsa.guarded_boxes", "threadable_queue", "push"),
    ("lib_dsa.blob_ledger", "variable_bytes_array", "select_id"),
    ("lib_dsa.chunk_stream", "forward_reader", "get_next"),
    ("lib_dsa.pair_store", "kv_store", "engine_get"),
]


@pytest.mark.parametrize("module, name, method", CLASSES)
def test_cycle_through_a_bound_method_is_collected(module, name, method):
    cls = getattr(importlib.import_module(module), name)
    freed = []

    class Sub(cls):
        def __init__(self, *a):
            pass

        def __del__(self):
            freed.append(True)

    obj = Sub()
    bound = getattr(obj, method)
    assert gc.is_tracked(bound)
    obj.callback = bound  # obj -> __dict__ -> bound method -> obj
    del obj, bound
    gc.collect()
    assert freed == [True]
