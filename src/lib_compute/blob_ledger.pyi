from lib_dsa.blob_ledger import *
from lib_dsa.blob_ledger import (
    os as os,
    number_codec as number_codec,
    threading as threading,
)
