"""lib_py_parse.helper.signature_service is lib_zrv_parse.helper.signature_service under a second name.

Both names resolve to one module object, so a patch made through either is
seen by every caller.
"""
import sys

from lib_zrv_parse.helper import signature_service as _signature_service

sys.modules[__name__] = _signature_service
