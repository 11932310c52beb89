"""lib_py_parse.helper.kind_relator is lib_zrv_parse.helper.kind_relator under a second name.

Both names resolve to one module object, so a patch made through either is
seen by every caller.
"""
import sys

from lib_zrv_parse.helper import kind_relator as _kind_relator

sys.modules[__name__] = _kind_relator
