from lib_zrv_parse.helper.kind_relator import *
from lib_zrv_parse.helper.kind_relator import text_scanner as text_scanner, exceptions as exceptions, constants as constants
