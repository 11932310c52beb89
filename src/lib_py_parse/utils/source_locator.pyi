from lib_zrv_parse.utils.source_locator import *
from lib_zrv_parse.utils.source_locator import os as os, json as json, exceptions as exceptions
