"""Pure-Python stand-ins for the front-end's error and constants services.

`exceptions` and `constants` are module objects with the same functions as the
native services, so the text_scanner oracle can run before (or without) the
native build.  `ErrorRecorder` is a third error service for tests: it notes
every call and raises `ServiceCalled`, or returns when asked to, the way a
faulty service would.
"""

import types


class UserError(Exception):
    """Raised by every function of the stand-in error service; `args` are the call's."""


def raise_exception_msg(s, index, msg):
    raise UserError(s, index, msg)


def raise_exception_ST(symbol_table, msg_or_lines):
    raise UserError(symbol_table, msg_or_lines)


def raise_exception_ue(lines):
    raise UserError(lines)


def raise_exception_ue_cm(lines, module):
    raise UserError(lines, module)


def select_bracket_map():
    return {"(": ")", "[": "]", "{": "}"}


def select_primitives():
    return {"bool", "char", "int", "dbl", "str", "void"}


def select_item_prefix(key):
    return {"c_ext_type_prefix": "ce_"}[key]


def _module(name, *members):
    mod = types.ModuleType(name)
    for member in members:
        setattr(mod, member.__name__, member)
    return mod


exceptions = _module(
    __name__ + ".exceptions",
    UserError,
    raise_exception_msg,
    raise_exception_ST,
    raise_exception_ue,
    raise_exception_ue_cm,
)
constants = _module(
    __name__ + ".constants",
    select_bracket_map,
    select_primitives,
    select_item_prefix,
)


class ServiceCalled(Exception):
    """What ErrorRecorder raises; args are (method name, call args)."""


class ErrorRecorder:
    """Error service that records each call as (method name, args tuple).

    It raises ServiceCalled after recording, or returns None when built with
    returns=True, so a caller that carries on after a report can be caught.
    """

    def __init__(self, returns=False):
        self.calls = []
        self.returns = returns

    def _report(self, name, *args):
        self.calls.append((name, args))
        if not self.returns:
            raise ServiceCalled(name, args)

    def raise_exception_msg(self, s, index, msg):
        return self._report("raise_exception_msg", s, index, msg)

    def raise_exception_ST(self, symbol_table, msg_or_lines):
        return self._report("raise_exception_ST", symbol_table, msg_or_lines)

    def raise_exception_ue(self, lines):
        return self._report("raise_exception_ue", lines)

    def raise_exception_ue_cm(self, lines, module):
        return self._report("raise_exception_ue_cm", lines, module)
