"""lib_zrv_parse.helper.signature_reader is lib_py_parse.helper.signature_reader under a second name.

Both names resolve to one module object, so a patch made through either is
seen by every caller.
"""
import sys

from lib_py_parse.helper import signature_reader as _signature_reader

sys.modules[__name__] = _signature_reader
