"""Plain-Python transcription of lib_py_parse.parser.

It reads text the same way, through the same text_scanner functions, and
raises the same errors with the same messages, so the native parser can be
compared with it on random input and timed against it.
"""

import operator

from lib_py_parse.utils import text_scanner


class ParseError(Exception):
    """Text that read_scope cannot read; the message names the line."""


MODULE, CLASS_BODY, BODY = range(3)


class _TooDeep(Exception):
    def __init__(self, at):
        super().__init__(at)
        self.at = at


def _is_line_end(c):
    return c == "\n" or c == "\r"


def _is_blank(c):
    return c.isspace() and not _is_line_end(c)


def _is_name_char(c):
    return c == "_" or c.isalnum()


_CLOSERS = {"(": ")", "[": "]", "{": "}"}


def _checked(pos, lo, hi, fn):
    if pos < lo or pos > hi:
        raise RuntimeError(f"text_scanner.{fn} returned the position {pos}, outside {lo}..{hi}")
    return pos


def _bad_indentation():
    return "bad indentation: expected spaces or tabs"


class _Line:
    def __init__(self, begin):
        self.begin = begin
        self.start = self.end = self.code_end = self.last = begin
        self.groups = {}

    def group_end(self, at):
        return self.groups.get(at, -1)


class _Reader:
    def __init__(self, code):
        self.code = code
        self.n = len(code)

    # ---- failures

    def line_number(self, at):
        code, number = self.code, 1
        for i in range(min(at, self.n)):
            c = code[i]
            if c == "\n" or (c == "\r" and not (i + 1 < self.n and code[i + 1] == "\n")):
                number += 1
        return number

    def fail(self, at, what, cause=None):
        at = min(max(at, 0), self.n)
        begin = at
        while begin > 0 and not _is_line_end(self.code[begin - 1]):
            begin -= 1
        shown = self.code[begin:min(self.line_end(begin), begin + 200)]
        error = ParseError(f"line {self.line_number(at)}: {what}: {shown!r}")
        if cause is None:
            raise error
        raise error from cause

    def guarded(self, at, call, describe):
        try:
            return call()
        except RecursionError:
            raise _TooDeep(at) from None
        except Exception as exc:
            self.fail(at, describe(), exc)

    # ---- calls into text_scanner

    def read_init_token(self, index, scope):
        fn = text_scanner.read_init_token
        return self.guarded(index, lambda: fn(self.code, index, scope), _bad_indentation)

    def parse_current_scope(self, index):
        fn = text_scanner.parse_current_scope
        return self.guarded(index, lambda: fn(self.code, index), _bad_indentation)

    def is_escaped_quote(self, line, rel, at):
        fn = text_scanner.is_escaped_quote
        return bool(self.guarded(at, lambda: fn(line, rel),
                                 lambda: "could not tell whether a quote is escaped"))

    def get_quote_closure(self, line, rel, at):
        fn = text_scanner.get_quote_closure
        describe = lambda: ("unclosed string literal: expected a closing "
                            f"{line[rel]} before the end of the line")
        return operator.index(self.guarded(at, lambda: fn(line, rel), describe))

    # ---- lines

    def line_end(self, index):
        while index < self.n and not _is_line_end(self.code[index]):
            index += 1
        return index

    def skip_blanks(self, index, limit):
        while index < limit and _is_blank(self.code[index]):
            index += 1
        return index

    def skip_blank_lines(self, index):
        while True:
            i = self.skip_blanks(index, self.n)
            if i == self.n:
                return self.n
            if not _is_line_end(self.code[i]):
                return index
            index = i + 1

    def check_indentation(self, begin, start):
        if begin == start:
            return
        first = self.code[begin]
        for c in self.code[begin:start]:
            if c not in " \t":
                self.fail(start, f"bad indentation: expected spaces or tabs, found {c!r}")
            if c != first:
                self.fail(start, "bad indentation: expected tabs only or spaces only, found both")
        if first == " " and (start - begin) % 4:
            self.fail(start, f"bad indentation: expected a multiple of 4 spaces, found {start - begin}")

    def read_line(self, begin, scope):
        line = _Line(begin)
        depth, start = self.parse_current_scope(begin)
        line.start = _checked(operator.index(start), begin, self.n, "parse_current_scope")
        line.end = self.line_end(begin)
        if line.start > line.end:
            _checked(line.start, begin, line.end, "parse_current_scope")
        self.check_indentation(begin, line.start)
        depth = operator.index(depth)
        if depth > scope:
            self.fail(line.start, f"unexpected indentation: expected depth {scope}, found depth {depth}")
        self.scan_code(line)
        return line

    def scan_code(self, line):
        code = self.code
        text = None
        opened = []
        line.code_end = line.end
        i = line.start
        while i < line.end:
            c, rel = code[i], i - line.start
            if c == "#" and not opened:
                line.code_end = i
                break
            if c in "'\"":
                if text is None:
                    text = code[line.start:line.end]
                if not self.is_escaped_quote(text, rel, i):
                    past = self.get_quote_closure(text, rel, i)
                    i = line.start + _checked(past, rel + 1, len(text), "get_quote_closure")
                    continue
            elif c in _CLOSERS:
                opened.append(i)
            elif c in ")]}":
                if not opened:
                    self.fail(i, f"unmatched '{c}'")
                opener = code[opened[-1]]
                if _CLOSERS[opener] != c:
                    self.fail(opened[-1], f"unclosed '{opener}': expected '{_CLOSERS[opener]}' before '{c}'")
                if len(opened) == 1:
                    line.groups[opened[-1]] = i + 1
                opened.pop()
            i += 1
        if opened:
            opener = code[opened[-1]]
            self.fail(opened[-1], f"unclosed '{opener}': expected '{_CLOSERS[opener]}' before the end of the line")
        line.last = line.code_end
        for k in range(line.code_end, line.start, -1):
            if not code[k - 1].isspace():
                line.last = k - 1
                break

    def opens_block(self, line):
        return line.last < line.code_end and self.code[line.last] == ":"

    # ---- blocks

    def block(self, index, scope, grammar, class_name):
        items = []
        while True:
            index = self.skip_blank_lines(index)
            if index == self.n:
                return items, index
            begin = index
            token, pos = self.read_init_token(begin, scope)
            if not isinstance(token, str):
                raise TypeError("text_scanner.read_init_token returned a token that is not str")
            pos = operator.index(pos)
            if token == "EOS" and pos == begin:
                return items, index
            if token == "#":
                index = self.line_end(_checked(pos, begin, self.n, "read_init_token"))
                continue
            line = self.read_line(begin, scope)
            if self.code[line.start:line.start + len(token)] != token or line.end - line.start < len(token):
                raise RuntimeError(
                    "text_scanner.read_init_token returned a token that does not begin the line")
            if line.start + len(token) > line.code_end:
                token = self.code[line.start:line.code_end]
            item, index = self.statement(line, token, scope, grammar, class_name)
            items.append(item)

    def statement(self, line, token, scope, grammar, class_name):
        if grammar == MODULE:
            if token == "class":
                return self.class_item(line, scope)
            if token == "fxn":
                return self.fxn_item(line, scope, False)
            if token in ("include", "import"):
                if self.opens_block(line):
                    self.fail(line.last, f"unexpected ':' at the end of an {token} statement, "
                                         "which opens no block")
                return self.simple(line, token), line.end
            if self.opens_block(line):
                self.fail(line.start, f"unknown statement {token!r}: expected include, import, class or fxn")
            return self.simple(line, "instruction"), line.end
        if grammar == CLASS_BODY:
            if token != "fxn":
                self.fail(line.start, f"expected a fxn declaration in the body of class {class_name!r}")
            return self.fxn_item(line, scope, True)
        return self.instruction(line, scope)

    # ---- statements

    def simple(self, line, kind):
        return {"type": kind, "expression": self.code[line.start:line.code_end]}

    def require_colon(self, line, what):
        if not self.opens_block(line):
            self.fail(line.last, f"expected ':' at the end of the {what} header")

    def header_name(self, line, keyword):
        after_keyword = line.start + len(keyword)
        begin = self.skip_blanks(after_keyword, line.last)
        end = begin
        while begin > after_keyword and end < line.last and _is_name_char(self.code[end]):
            end += 1
        if end == begin:
            self.fail(begin, f"expected a name after '{keyword}'")
        return begin, end

    def class_item(self, line, scope):
        code = self.code
        self.require_colon(line, "class")
        name_begin, name_end = self.header_name(line, "class")
        at = self.skip_blanks(name_end, line.last)
        if at < line.last:
            if code[at] != "(":
                self.fail(at, "expected '(' and a base class, or ':', after the class name")
            past = line.group_end(at)
            if past < 0:
                self.fail(at, "expected '(' and a base class, or ':', after the class name")
            colon = self.skip_blanks(past, line.last)
            if colon != line.last:
                self.fail(colon, "expected ':' after the base class")
            inherits = code[at + 1:past - 1]
        else:
            inherits = ""
        name = code[name_begin:name_end]
        body, index = self.block(line.end, scope + 1, CLASS_BODY, name)
        return {"type": "class", "expression": code[line.start:line.code_end], "name": name,
                "inherits": inherits, "statements": body}, index

    def fxn_item(self, line, scope, in_class):
        code = self.code
        self.require_colon(line, "fxn")
        name_begin, name_end = self.header_name(line, "fxn")
        name = code[name_begin:name_end]
        at = self.skip_blanks(name_end, line.last)
        if not (in_class and at == line.last and name == "__members__"):
            if at == line.last or code[at] != "(":
                self.fail(at, "expected '(' and the parameter list after the function name")
            past = line.group_end(at)
            if past < 0:
                self.fail(at, "expected '(' and the parameter list after the function name")
            rest = self.skip_blanks(past, line.last)
            if rest != line.last:
                if not (code[rest] == "-" and rest + 1 < line.last and code[rest + 1] == ">"):
                    self.fail(rest, "expected '->' and the return type, or ':', after the parameter list")
                if self.skip_blanks(rest + 2, line.last) == line.last:
                    self.fail(rest, "expected the return type after '->'")
        arguments = code[name_end:line.last]
        body, index = self.block(line.end, scope + 1, BODY, None)
        return {"type": "fxn", "expression": code[line.start:line.code_end], "name": name,
                "arguments": arguments, "statements": body}, index

    def instruction(self, line, scope):
        item = self.simple(line, "instruction")
        if self.opens_block(line):
            item["statements"], index = self.block(line.end, scope + 1, BODY, None)
            return item, index
        return item, line.end


def read_scope(code, index, scope):
    if not isinstance(code, str):
        raise TypeError(f"code must be str, not {type(code).__name__}")
    index = operator.index(index)
    scope = operator.index(scope)
    if index < 0 or index > len(code):
        raise IndexError("read_scope index out of range")
    if scope < 0:
        raise ValueError("read_scope scope must not be negative")
    reader = _Reader(code)
    try:
        items, end = reader.block(index, scope, MODULE, None)
    except _TooDeep as e:
        reader.fail(e.at, "blocks nested too deeply")
    return items, end
