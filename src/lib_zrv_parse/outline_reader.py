"""lib_zrv_parse.outline_reader is lib_py_parse.outline_reader under a second name.

Both names resolve to one module object, so a patch made through either is
seen by every caller.
"""
import sys

from lib_py_parse import outline_reader as _outline_reader

sys.modules[__name__] = _outline_reader
