from lib_py_parse.helper.signature_reader import *
from lib_py_parse.helper.signature_reader import constants as constants, exceptions as exceptions, text_scanner as text_scanner, kind_relator as kind_relator
