from lib_py_parse.utils.text_scanner import *
