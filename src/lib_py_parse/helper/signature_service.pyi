from lib_zrv_parse.helper.signature_service import *
from lib_zrv_parse.helper.signature_service import signature_reader as signature_reader, exceptions as exceptions
