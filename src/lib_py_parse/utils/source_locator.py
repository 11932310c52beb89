"""lib_py_parse.utils.source_locator is lib_zrv_parse.utils.source_locator under a second name.

Both names resolve to one module object, so a patch made through either is
seen by every caller.
"""
import sys

from lib_zrv_parse.utils import source_locator as _source_locator

sys.modules[__name__] = _source_locator
