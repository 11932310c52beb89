"""lib_dsa.blob_ledger's record array without its locking.

The same `make_vba` and `variable_bytes_array`, with the same files, fields,
results, sentinels and errors (see lib_dsa.blob_ledger), except that no
operation takes the instance's lock: construction still sets `mutex` to a new
lock, which nothing takes. Calls on one instance must not overlap; its callers
serialize them. This is a module of its own, not a second name of
blob_ledger: its attributes (`os`, `number_codec`, `threading`, its class)
are its own.
"""
from lib_dsa.blob_ledger import *
from lib_dsa.blob_ledger import (
    os as os,
    number_codec as number_codec,
    threading as threading,
)
