from lib_py_parse.outline_reader import *
from lib_py_parse.outline_reader import (
    traceback as traceback,
    parser as parser,
    source_locator as source_locator,
    exceptions as exceptions,
    signature_reader as signature_reader,
    signature_service as signature_service,
)
