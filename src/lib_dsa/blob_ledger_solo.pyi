# The same interface as blob_ledger; its operations take no lock (`mutex` is
# created but never taken), so one thread at a time may use an instance.
from lib_dsa.blob_ledger import *
from lib_dsa.blob_ledger import (
    os as os,
    number_codec as number_codec,
    threading as threading,
)
