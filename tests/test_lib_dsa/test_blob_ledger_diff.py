"""Random operation sequences on the record array against the plain-Python transcription."""
import pathlib

import pytest
from hypothesis import given
from hypothesis import strategies as st

from lib_dsa import blob_ledger, blob_ledger_solo
from oracles import records_oracle
from support import property_settings

payloads = st.binary(max_size=40)
ids = st.integers(-3, 12) | st.sampled_from([2**70, -(2**70)])
ops = st.one_of(
    st.tuples(st.just("append"), payloads),
    st.tuples(st.just("batch"), st.lists(payloads, max_size=6)),
    st.tuples(st.just("select"), ids),
    st.tuples(st.just("range"), ids, ids),
    st.tuples(st.just("cut"), ids),
    st.tuples(st.just("reopen")),
    st.tuples(st.just("read_index"), st.integers(0, 200), st.integers(-1, 64)),
    st.tuples(st.just("read_data"), st.integers(0, 200), st.integers(-1, 64)),
)

PAIRS = [
    (blob_ledger, records_oracle.variable_bytes_array),
    (blob_ledger_solo, records_oracle.variable_bytes_array_solo),
]


def run(arr, op):
    name, *args = op
    method = {
        "append": "insert_bytes",
        "batch": "batch_insert_bytes",
        "select": "select_id",
        "range": "select_id_range",
        "cut": "remove_last_k",
        "read_index": "read_index_bytes",
        "read_data": "read_data_bytes",
    }[name]
    try:
        result = getattr(arr, method)(*args)
        return type(result), result
    except Exception as e:  # the same class of error on both sides
        return type(e), None


def state(arr):
    return (
        arr.item_count,
        arr.total_bytes,
        pathlib.Path(arr.index_fspath).read_bytes(),
        pathlib.Path(arr.data_fspath).read_bytes(),
    )


@pytest.mark.parametrize("mod, oracle_cls", PAIRS, ids=["locked", "solo"])
@property_settings(150, 2000)
@given(sequence=st.lists(ops, max_size=25))
def test_same_answers_and_files(tmp_path_factory, mod, oracle_cls, sequence):
    root = tmp_path_factory.mktemp("diff")
    ours_base, theirs_base = str(root / "ours"), str(root / "theirs")
    ours = mod.make_vba(ours_base)
    theirs = records_oracle.make_vba(theirs_base, oracle_cls)
    for op in sequence:
        if op[0] == "reopen":
            ours = mod.make_vba(ours_base)
            theirs = records_oracle.make_vba(theirs_base, oracle_cls)
            continue
        assert run(ours, op) == run(theirs, op), op
        assert state(ours) == state(theirs), op
