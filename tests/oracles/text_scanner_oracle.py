"""Plain-Python version of lib_py_parse.utils.text_scanner.

A straightforward, unoptimised reference: the tests compare the native module
against it on random input, and the benchmarks time it as the plain-Python peer.
It keeps the native module's names, parameters and module bindings:

* `exceptions` and `constants` are module attributes, looked up on every call,
  so a test can swap them (for instance for the native services:
  ``oracle.exceptions = lib_py_parse.utils.exceptions``);
* calls between the functions go through the module globals too, so
  monkeypatching a function here is seen by its callers, as in the native module.

Assertions are plain `assert` statements and vanish under ``python -O``.
"""

from .services import exceptions, constants  # bound in this order, like the native module


def indent_multiline_str(indent_str, multiline_str):
    lines = multiline_str.splitlines()
    indented = []
    for line in lines:
        indented.append(f"{indent_str}{line}")
    return "\n".join(indented)


def get_fmt_str_expr_closure(target_substr, open_index, symbol_table):
    assert target_substr[open_index - 1] == "{"
    op_count = 1
    index = open_index
    while op_count > 0 and index < len(target_substr):
        c = target_substr[index]
        if c == "}":
            op_count -= 1
        if c == "{":
            op_count += 1
        if c == "'" or c == '"':
            # A literal inside the field is stepped over whole: its braces don't count.
            index = get_quote_closure(target_substr, index)
            continue
        index += 1
    if op_count > 0:
        err_message = "str literal cannot be parsed: " + target_substr
        exceptions.raise_exception_ST(symbol_table, err_message)
    return index


def get_char_closure(s, index):
    t_mapper = constants.select_bracket_map()
    open_token = s[index - 1]
    close_token = t_mapper[open_token]
    scope = 1
    i = index
    while i < len(s) and scope > 0:
        if s[i] == open_token:
            scope += 1
        if s[i] == close_token:
            scope -= 1
        i += 1
    if scope > 0:
        exceptions.raise_exception_msg(s, index, "Unclosed: " + open_token)
    return i


def get_unescaped_quote(s, index, quote):
    assert s[index] == quote
    i1 = index
    while True:
        i1 = s.find(quote, i1 + 1)
        if i1 == -1:
            exceptions.raise_exception_msg(s, index, "unclosed quote")
        esc_count = 0
        while esc_count < i1 and s[i1 - esc_count - 1] == "\\":
            esc_count += 1
        if esc_count % 2 == 0:
            return i1


def close_triple_quote(s, index, trq):
    i1 = index - 1
    while True:
        i1 = s.find(trq, i1 + 1)
        if i1 == -1:
            raise Exception("unclosed triple quote")
        esc_count = 0
        while esc_count < i1 and s[i1 - esc_count - 1] == "\\":
            esc_count += 1
        if esc_count % 2 == 0:
            return i1


def get_quote_closure(s, index):
    trq1 = "'''"
    trq2 = '"""'
    opening = s[index:index + 3]
    if opening == trq1:
        return close_triple_quote(s, index + 3, trq1) + 3
    if opening == trq2:
        return close_triple_quote(s, index + 3, trq2) + 3
    return get_unescaped_quote(s, index, s[index]) + 1


def is_escaped_quote(s, index):
    result = 0
    while index > result and s[index - result - 1] == "\\":
        result += 1
    return result % 2 == 1


def get_cleared_char_closure(s, index):
    t_mapper = constants.select_bracket_map()
    i = index
    open_token = s[index - 1]
    close_token = t_mapper[open_token]
    scope = 1
    while i < len(s) and scope > 0:
        if s[i] == "'" and not is_escaped_quote(s, i):
            i = get_quote_closure(s, i)
            continue
        if s[i] == '"' and not is_escaped_quote(s, i):
            i = get_quote_closure(s, i)
            continue
        if s[i] == open_token:
            scope += 1
        if s[i] == close_token:
            scope -= 1
        i += 1
    if scope > 0:
        exceptions.raise_exception_msg(s, index, "Unclosed: " + open_token)
    return i


def read_next_cleared_char(s, index, target_char):
    t_mapper = constants.select_bracket_map()
    while index < len(s):
        if s[index] == target_char:
            break
        elif s[index] in t_mapper:
            index = get_cleared_char_closure(s, index + 1)
        elif s[index] == "'" and not is_escaped_quote(s, index):
            index = get_quote_closure(s, index)
        elif s[index] == '"' and not is_escaped_quote(s, index):
            index = get_quote_closure(s, index)
        else:
            index += 1
    if index == len(s):
        return -1
    return index


def parse_current_scope(source_code, scope_start_index):
    scope_divide_factor_router = {"\t": 1, " ": 4}
    current_scope = 0
    index = scope_start_index
    if not source_code[index].isspace():
        return (0, index)
    scope_divide_factor = scope_divide_factor_router[source_code[index]]
    while index < len(source_code) and source_code[index].isspace():
        index += 1
        current_scope += 1
    current_scope = current_scope // scope_divide_factor
    return (current_scope, index)


def read_init_token(source_code, index, scope):
    while index < len(source_code) and (source_code[index] == "\r" or source_code[index] == "\n"):
        index += 1
    if index == len(source_code):
        return ("EOF", index)
    line_begin = index
    current_scope, index = parse_current_scope(source_code, index)
    if index == len(source_code):
        return ("EOF", index)
    if source_code[index] == "#":
        return (source_code[index], index + 1)
    if scope > current_scope:
        return ("EOS", line_begin)
    i_start = index
    while index < len(source_code):
        if source_code[index].isspace() or source_code[index] == ":":
            break
        index += 1
    result = source_code[i_start:index]
    return (result, index)


def select_token_index(tok_stream, target_token):
    for i in range(len(tok_stream)):
        if tok_stream[i] == target_token:
            return i
    return -1


def get_token_stream_closure(tok_stream, i_start):
    t_mapper = constants.select_bracket_map()
    index = -1
    bound = 0
    # The bracket kind comes from the last token, not from the token at i_start.
    open_token = tok_stream[-1]
    close_token = t_mapper[open_token]
    for i in range(i_start, len(tok_stream)):
        if tok_stream[i] == close_token:
            bound -= 1
        if tok_stream[i] == open_token:
            bound += 1
        if bound == 0:
            index = i
            break
    return index


def get_expr_aware_closure(tok_stream, index, symbol_table):
    mapper = {"t[": "]", "[": "]", "(": ")", "{": "}", "s{": "}"}
    assert tok_stream[index] in mapper
    target_token = mapper[tok_stream[index]]
    i1 = index + 1
    closed = False
    while i1 < len(tok_stream):
        if tok_stream[i1] == target_token:
            i1 += 1
            closed = True
            break
        elif tok_stream[i1] in mapper:
            i1 = get_expr_aware_closure(tok_stream, i1, symbol_table)
        else:
            i1 += 1
    if not closed:
        err_message = "could not resolve expr_aware_closure: " + str(tok_stream) + " " + str(index)
        exceptions.raise_exception_ST(symbol_table, err_message)
    return i1


def find_all_expr_aware(tok_stream, index, symbol_table, target_token):
    mapper = {"t[": "]", "[": "]", "(": ")", "{": "}", "s{": "}"}
    result = []
    i1 = index
    while i1 < len(tok_stream):
        if tok_stream[i1] == target_token:
            result.append(i1)
        if tok_stream[i1] in mapper:
            i1 = get_expr_aware_closure(tok_stream, i1, symbol_table)
        else:
            i1 += 1
    return result


def split_expr_aware(tok_stream, symbol_table, target_token):
    indices = find_all_expr_aware(tok_stream, 0, symbol_table, target_token)
    last_index = -1
    result = []
    for p in indices:
        result.append(tok_stream[last_index + 1:p])
        last_index = p
    result.append(tok_stream[last_index + 1:])
    return result


def split_arg_typle(s, index):
    result = []
    i = index
    i0 = index
    while i < len(s):
        if s[i] == "[":
            # One past the closure: the character after "]" is never looked at.
            i = get_char_closure(s, i + 1) + 1
            continue
        elif s[i] == ",":
            result.append(s[i0:i])
            i0 = i
        i += 1
    if i0 < len(s):
        result.append(s[i0:])
    return result


def read_delimited_types(type_str):
    result = []
    index = 0
    i1 = 0
    while index < len(type_str):
        c = type_str[index]
        if c == ",":
            result.append(type_str[i1:index])
            index += 1
            while index < len(type_str) and type_str[index].isspace():
                index += 1
            i1 = index
            continue
        elif c == "[":
            index = get_char_closure(type_str, index + 1)
        else:
            index += 1
    if index > i1:
        result.append(type_str[i1:index])
    return result


def parse_fxn_type(function_type, symbol_table):
    ws_removed_zorva_fxn_type = function_type.replace(" ", "")
    interior_fxn_type = ws_removed_zorva_fxn_type[4:-1]
    if interior_fxn_type == "":
        error_msgs = [
            "invalid type declaration",
            "empty fxn not allowed: " + ws_removed_zorva_fxn_type,
        ]
        exceptions.raise_exception_ST(symbol_table, error_msgs)
    arg_closure_index = get_char_closure(interior_fxn_type, 1)
    zorva_fxn_arg_str = interior_fxn_type[1:arg_closure_index - 1]
    arg_types_zorva = read_delimited_types(zorva_fxn_arg_str)
    return_type_zorva = interior_fxn_type[arg_closure_index + 1:]
    return (arg_types_zorva, return_type_zorva)
