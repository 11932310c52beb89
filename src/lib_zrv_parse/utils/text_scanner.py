"""lib_zrv_parse.utils.text_scanner is lib_py_parse.utils.text_scanner under a second name.

Both names resolve to one module object, so a patch made through either is
seen by every caller.
"""
import sys

from lib_py_parse.utils import text_scanner as _text_scanner

sys.modules[__name__] = _text_scanner
