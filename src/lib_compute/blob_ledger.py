"""lib_compute.blob_ledger is lib_dsa.blob_ledger under a second name.

Both names resolve to one module object, so a patch made through either is
seen by every caller.
"""
import sys

from lib_dsa import blob_ledger as _blob_ledger

sys.modules[__name__] = _blob_ledger
